/* The FPGA's XADC through its IIO sysfs files: CPU temperature, supply rails
 * and the analogue input AI4. Each call opens and closes its own files. */
#ifndef TR_SENSORS_H
#define TR_SENSORS_H

#include <stdint.h>

#include "tr_hw_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TR_XADC_DIR "/sys/devices/soc0/axi/83c00000.xadc_wiz/iio:device1/"

/* °C, *raw the raw reading; -1.0 on any failure. */
TR_HW_API float sens_GetCPUTemp(uint32_t* raw);
/* Rails in volts: 0 on success (*raw and *value set), -1 on failure. */
TR_HW_API int sens_GetPowerVCCINT(uint32_t* raw, float* value);
TR_HW_API int sens_GetPowerVCCAUX(uint32_t* raw, float* value);
TR_HW_API int sens_GetPowerVCCBRAM(uint32_t* raw, float* value);
TR_HW_API int sens_GetPowerVCCPINT(uint32_t* raw, float* value);
TR_HW_API int sens_GetPowerVCCPAUX(uint32_t* raw, float* value);
TR_HW_API int sens_GetPowerVCCDDR(uint32_t* raw, float* value);
/* AI4 in volts: 0 success, 1 no number in the file, -1 not opened; *raw and
 * *value are always written (0 when nothing was read). */
TR_HW_API int sens_GetPowerI4(uint32_t* raw, float* value);

/* One "%u" or "%f" value of a file: 0 or -1. */
TR_HW_API int sens_GetValueFromFile(const char* path, uint32_t* value);
TR_HW_API int sens_GetFValueFromFile(const char* path, float* value);

#ifdef __cplusplus
}
#endif

#endif
