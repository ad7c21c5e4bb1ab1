/* The LCR core: the measurement engine the lcrApp_* functions forward to.
 * It is not part of libtr-lcr: an application links the board's core (the
 * simulation installs tr-lcr-sim). Every function returns an lcr_error
 * code, 7 before lcr_Init. Pointers are outputs owned by the caller. */
#ifndef LCR_CORE_H
#define LCR_CORE_H

#include "lcr_types.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

int lcr_Init(void);
int lcr_Release(void);
int lcr_Reset(void);
int lcr_Run(void);
int lcr_Stop(void);
int lcr_SetPause(bool pause);
int lcr_GenRun(void);
int lcr_GenStop(void);
int lcr_GenSetSettings(void);
int lcr_CopyParams(data_e* data);
int lcr_SetFrequency(float frequency);
int lcr_GetFrequency(float* frequency);
int lcr_SetAmplitude(float amplitude);
int lcr_GetAmplitude(float* amplitude);
int lcr_SetOffset(float offset);
int lcr_GetOffset(float* offset);
int lcr_setRShunt(lcr_shunt shunt);
int lcr_getRShunt(lcr_shunt* shunt);
int lcr_setRShuntIsAuto(bool automatic);
int lcr_SetCalibMode(calibration mode);
int lcr_GetCalibMode(calibration* mode);
int lcr_SetMeasSeries(bool series);
int lcr_GetMeasSeries(bool* series);
int lcr_CheckModuleConnection(bool quiet);
int lcr_IsModuleConnected(bool* connected);
int lcr_SetCustomShunt(int shunt);
int lcr_GetCustomShunt(int* shunt);
int lcr_SetShuntMode(lcr_shunt_mode mode);
int lcr_GetShuntMode(lcr_shunt_mode* mode);

#ifdef __cplusplus
}
#endif

#endif
