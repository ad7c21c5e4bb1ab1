/* The LCR application's exported C interface. Each function forwards to
 * the LCR core (lcr_core.h) and returns its result unchanged; the core
 * decides about threads and state. lcrApp_LcrGetError needs no core. */
#ifndef LCR_APP_H
#define LCR_APP_H

#include "lcr_export.h"
#include "lcr_types.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

LCR_EXPORT int lcrApp_lcrInit(void);
LCR_EXPORT int lcrApp_LcrRelease(void);
LCR_EXPORT int lcrApp_LcrReset(void);
LCR_EXPORT int lcrApp_LcrRun(void);
LCR_EXPORT int lcrApp_LcrStop(void);
LCR_EXPORT int lcrApp_LcrSetPause(bool pause);
LCR_EXPORT int lcrApp_GenRun(void);
LCR_EXPORT int lcrApp_GenStop(void);
LCR_EXPORT int lcrApp_GenSetSettings(void);
LCR_EXPORT int lcrApp_LcrCopyParams(data_e* data);
LCR_EXPORT int lcrApp_LcrSetFrequency(float frequency);
LCR_EXPORT int lcrApp_LcrGetFrequency(float* frequency);
LCR_EXPORT int lcrApp_LcrSetAmplitude(float amplitude);
LCR_EXPORT int lcrApp_LcrGetAmplitude(float* amplitude);
LCR_EXPORT int lcrApp_LcrSetOffset(float offset);
LCR_EXPORT int lcrApp_LcrGetOffset(float* offset);
LCR_EXPORT int lcrApp_LcrSetShunt(lcr_shunt shunt);
LCR_EXPORT int lcrApp_LcrGetShunt(lcr_shunt* shunt);
LCR_EXPORT int lcrApp_LcrSetShuntIsAuto(bool automatic);
LCR_EXPORT int lcrApp_LcrSetCalibMode(calibration mode);
LCR_EXPORT int lcrApp_LcrGetCalibMode(calibration* mode);
LCR_EXPORT int lcrApp_LcrSetMeasSeries(bool series);
LCR_EXPORT int lcrApp_LcrGetMeasSeries(bool* series);
LCR_EXPORT int lcrApp_LcrCheckExtensionModuleConnection(bool quiet);
LCR_EXPORT int lcrApp_LcrIsModuleConnected(bool* connected);
LCR_EXPORT int lcrApp_LcrSetCustomShunt(int shunt);
LCR_EXPORT int lcrApp_LcrGetCustomShunt(int* shunt);
LCR_EXPORT int lcrApp_LcrSetShuntMode(lcr_shunt_mode mode);
LCR_EXPORT int lcrApp_LcrGetShuntMode(lcr_shunt_mode* mode);
/* The text of a code (a static string); "Undefined error" for any number
 * outside the table. */
LCR_EXPORT const char* lcrApp_LcrGetError(lcr_error code);

#ifdef __cplusplus
}
#endif

#endif
