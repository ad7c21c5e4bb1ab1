/*
 * Exposes the calibration core with C linkage: each function hands its arguments to the core and
 * returns what comes back, so the result codes are mostly the core's own. The two size queries
 * return constants without asking the core. Fast ADC and DAC values come in two forms, a gain with
 * an offset or a uint_gain_calib_t record. One core function fills both forms, so each wrapper
 * passes a local variable for the form its caller has no parameter for. No state is kept here
 * between calls.
 */
#include "tr_hw_calib.h"

namespace {

// A null record gives the core a null offset too, never a pointer made
// from it.
int* offsetOf(uint_gain_calib_t* out)
{
    // The cast below lets the core store an int in this field. With a field of another size that
    // store would run past it or fill only part of it.
    static_assert(sizeof(out->offset) == sizeof(int), "offset is an int");
    return out ? reinterpret_cast<int*>(&out->offset) : nullptr;
}

} // namespace

extern "C" {

int tr_CalibInit()
{
    return calib_Init(false);
}

int tr_CalibInitSpecific(tr_HPeModels_t model)
{
    return calib_InitModel(model, false, false);
}

int tr_GetCalibrationVersion(unsigned char* version)
{
    return calib_GetVersion(version);
}

int tr_GetCalibrationErrorState(bool* error)
{
    return calib_GetIsError(error);
}

tr_calib_params_t tr_GetCalibrationSettings()
{
    return calib_GetParams();
}

tr_calib_params_t tr_GetDefaultCalibrationSettings()
{
    return calib_GetDefaultCalib(false);
}

tr_calib_params_t tr_GetDefaultUniCalibrationSettings()
{
    return calib_GetUniversalDefaultCalib(false, 6);
}

int tr_CalibrationReset(bool factoryZone, bool withFilter, tr_calib_filter_mode mode, unsigned char version)
{
    return calib_Reset(factoryZone, withFilter, mode, version);
}

int tr_CalibrationFactoryReset(bool convertToNew)
{
    return calib_LoadFromFactoryZone(convertToNew);
}

int tr_CalibrationWriteParams(tr_calib_params_t params, bool factoryZone)
{
    // The core gets the address of this call's own copy: changes it makes there don't reach the
    // caller, and the address is dead once the call returns. The Ex variant differs only in the
    // last flag.
    return calib_WriteDirectlyParams(&params, factoryZone, false);
}

int tr_CalibrationWriteParamsEx(tr_calib_params_t params, bool factoryZone)
{
    return calib_WriteDirectlyParams(&params, factoryZone, true);
}

int tr_CalibrationSetParams(tr_calib_params_t params)
{
    return calib_SetParams(&params);
}

int tr_CalibGetEEPROM(unsigned char** data, unsigned short* size, bool factoryZone)
{
    return calib_GetEEPROM(data, size, factoryZone);
}

int tr_CalibConvertEEPROM(unsigned char* data, unsigned short size, tr_calib_params_t* out)
{
    return calib_ConvertEEPROM(data, size, out);
}

int tr_CalibConvertToOld(tr_calib_params_t* params)
{
    return calib_ConvertToOld(params);
}

int tr_CalibPrint(tr_calib_params_t* params)
{
    return calib_Print(params);
}

int tr_CalibGetFastADCFilter(tr_channel_calib_t channel, channel_filter_t* out)
{
    return calib_GetFastADCFilter(channel, out);
}

int tr_CalibGetFastADCFilter_1_20(tr_channel_calib_t channel, channel_filter_t* out)
{
    return calib_GetFastADCFilter_1_20(channel, out);
}

int tr_CalibGetFastADCCalibValue(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode, double* gain,
                                 int* offset)
{
    // Takes the record form, so the core has a real address to write to although this caller wants
    // just gain and offset.
    uint_gain_calib_t discarded{};
    return calib_GetFastADCCalibValue(channel, mode, gain, offset, &discarded);
}

int tr_CalibGetFastADCCalibValue_1_20(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode,
                                      double* gain, int* offset)
{
    uint_gain_calib_t discarded{};
    return calib_GetFastADCCalibValue_1_20(channel, mode, gain, offset, &discarded);
}

int tr_CalibGetFastADCCalibValueI(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode,
                                  uint_gain_calib_t* out)
{
    double discarded = 0;
    // The offset pointer and out refer to the same storage, so if the core writes the offset
    // through both, the later write stays.
    return calib_GetFastADCCalibValue(channel, mode, &discarded, offsetOf(out), out);
}

int tr_CalibGetFastADCCalibValue_1_20I(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode,
                                       uint_gain_calib_t* out)
{
    double discarded = 0;
    return calib_GetFastADCCalibValue_1_20(channel, mode, &discarded, offsetOf(out), out);
}

int tr_CalibGetFastDACCalibValue(tr_channel_calib_t channel, tr_gen_gain_calib_t gain, double* value,
                                 int* offset)
{
    uint_gain_calib_t discarded{};
    return calib_GetFastDACCalibValue(channel, gain, value, offset, &discarded);
}

int tr_CalibGetFastDACCalibValueI(tr_channel_calib_t channel, tr_gen_gain_calib_t gain,
                                  uint_gain_calib_t* out)
{
    double discarded = 0;
    return calib_GetFastDACCalibValue(channel, gain, &discarded, offsetOf(out), out);
}

int tr_GetNameOfUniversalId(unsigned short id, std::string* name)
{
    if (!name)
        return 6;
    *name = getNameOfUniversalId(id);
    // An empty name gives the same 6 as a null pointer, but by now *name has been overwritten.
    return name->empty() ? 6 : 0;
}

int tr_CalibGetMaxSizeEepromData()
{
    return 408;
}

int tr_CalibGetMaxSizeEepromDataVeriv()
{
    return 3080;
}
}
