/* Calibration facade of the board API: reads and writes the calibration
 * parameters of the fast ADC and DAC channels through the calibration core
 * (tr_calib_core.h), adding fixed arguments. Results are the core's codes,
 * unchanged (0 = success). Thread rules are the core's.
 */
#ifndef TR_HW_CALIB_H
#define TR_HW_CALIB_H

#include <tr_calib_core.h>

#include <string>

extern "C" {

int tr_CalibInit();
int tr_CalibInitSpecific(tr_HPeModels_t model);
int tr_GetCalibrationVersion(unsigned char* version);
int tr_GetCalibrationErrorState(bool* error);
tr_calib_params_t tr_GetCalibrationSettings();
tr_calib_params_t tr_GetDefaultCalibrationSettings();
tr_calib_params_t tr_GetDefaultUniCalibrationSettings();
int tr_CalibrationReset(bool factoryZone, bool withFilter, tr_calib_filter_mode mode, unsigned char version);
int tr_CalibrationFactoryReset(bool convertToNew);
int tr_CalibrationWriteParams(tr_calib_params_t params, bool factoryZone);
int tr_CalibrationWriteParamsEx(tr_calib_params_t params, bool factoryZone);
int tr_CalibrationSetParams(tr_calib_params_t params);
int tr_CalibGetEEPROM(unsigned char** data, unsigned short* size, bool factoryZone);
int tr_CalibConvertEEPROM(unsigned char* data, unsigned short size, tr_calib_params_t* out);
int tr_CalibConvertToOld(tr_calib_params_t* params);
int tr_CalibPrint(tr_calib_params_t* params);
int tr_CalibGetFastADCFilter(tr_channel_calib_t channel, channel_filter_t* out);
int tr_CalibGetFastADCFilter_1_20(tr_channel_calib_t channel, channel_filter_t* out);
int tr_CalibGetFastADCCalibValue(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode, double* gain,
                                 int* offset);
int tr_CalibGetFastADCCalibValue_1_20(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode,
                                      double* gain, int* offset);
/* The integer form: out's offset field gets the offset. */
int tr_CalibGetFastADCCalibValueI(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode,
                                  uint_gain_calib_t* out);
int tr_CalibGetFastADCCalibValue_1_20I(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode,
                                       uint_gain_calib_t* out);
int tr_CalibGetFastDACCalibValue(tr_channel_calib_t channel, tr_gen_gain_calib_t gain, double* value,
                                 int* offset);
int tr_CalibGetFastDACCalibValueI(tr_channel_calib_t channel, tr_gen_gain_calib_t gain,
                                  uint_gain_calib_t* out);
/* *name gets the parameter's name; 0, or 6 for an unknown identifier (name
 * empty) or a null name. */
int tr_GetNameOfUniversalId(unsigned short id, std::string* name);
/* Sizes of the EEPROM data and of its verification area; no core needed. */
int tr_CalibGetMaxSizeEepromData();
int tr_CalibGetMaxSizeEepromDataVeriv();
}

#endif
