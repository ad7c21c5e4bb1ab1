/*
 * Passes each lcrApp_ call straight to its counterpart in the LCR core (lcr_core.h) with the
 * arguments unchanged, and hands back the core's code as it came. The layer has no state, no lock
 * and no checks of its own, so range checks, null outputs and the need to call lcr_Init first are
 * the core's business. Only the lookup of error texts is answered here, without a call into the
 * core.
 */
#include "lcrApp.h"

#include "lcr_core.h"

int lcrApp_lcrInit(void)
{
    return lcr_Init();
}

int lcrApp_LcrRelease(void)
{
    return lcr_Release();
}

int lcrApp_LcrReset(void)
{
    return lcr_Reset();
}

int lcrApp_LcrRun(void)
{
    return lcr_Run();
}

int lcrApp_LcrStop(void)
{
    return lcr_Stop();
}

int lcrApp_LcrSetPause(bool pause)
{
    return lcr_SetPause(pause);
}

int lcrApp_GenRun(void)
{
    return lcr_GenRun();
}

int lcrApp_GenStop(void)
{
    return lcr_GenStop();
}

int lcrApp_GenSetSettings(void)
{
    return lcr_GenSetSettings();
}

int lcrApp_LcrCopyParams(data_e* data)
{
    return lcr_CopyParams(data);
}

int lcrApp_LcrSetFrequency(float frequency)
{
    return lcr_SetFrequency(frequency);
}

int lcrApp_LcrGetFrequency(float* frequency)
{
    return lcr_GetFrequency(frequency);
}

int lcrApp_LcrSetAmplitude(float amplitude)
{
    return lcr_SetAmplitude(amplitude);
}

int lcrApp_LcrGetAmplitude(float* amplitude)
{
    return lcr_GetAmplitude(amplitude);
}

int lcrApp_LcrSetOffset(float offset)
{
    return lcr_SetOffset(offset);
}

int lcrApp_LcrGetOffset(float* offset)
{
    return lcr_GetOffset(offset);
}

// The value is not checked here: a shunt such as 7 goes down as it is, and the refusal comes back
// as the return code.
int lcrApp_LcrSetShunt(lcr_shunt shunt)
{
    return lcr_setRShunt(shunt);
}

int lcrApp_LcrGetShunt(lcr_shunt* shunt)
{
    return lcr_getRShunt(shunt);
}

int lcrApp_LcrSetShuntIsAuto(bool automatic)
{
    return lcr_setRShuntIsAuto(automatic);
}

int lcrApp_LcrSetCalibMode(calibration mode)
{
    return lcr_SetCalibMode(mode);
}

int lcrApp_LcrGetCalibMode(calibration* mode)
{
    return lcr_GetCalibMode(mode);
}

int lcrApp_LcrSetMeasSeries(bool series)
{
    return lcr_SetMeasSeries(series);
}

int lcrApp_LcrGetMeasSeries(bool* series)
{
    return lcr_GetMeasSeries(series);
}

int lcrApp_LcrCheckExtensionModuleConnection(bool quiet)
{
    return lcr_CheckModuleConnection(quiet);
}

// The answer is in *connected; the return value only tells whether the question could be answered.
int lcrApp_LcrIsModuleConnected(bool* connected)
{
    return lcr_IsModuleConnected(connected);
}

int lcrApp_LcrSetCustomShunt(int shunt)
{
    return lcr_SetCustomShunt(shunt);
}

int lcrApp_LcrGetCustomShunt(int* shunt)
{
    return lcr_GetCustomShunt(shunt);
}

int lcrApp_LcrSetShuntMode(lcr_shunt_mode mode)
{
    return lcr_SetShuntMode(mode);
}

int lcrApp_LcrGetShuntMode(lcr_shunt_mode* mode)
{
    return lcr_GetShuntMode(mode);
}

// Returns string literals, so the result is never null, stays valid for the whole process and must
// not be freed. A value without a case of its own gets the default text.
const char* lcrApp_LcrGetError(lcr_error code)
{
    switch (static_cast<int>(code)) {
    case LCR_OK: return "OK";
    case LCR_ERR_I2C_OPEN: return "Can't open i2c device";
    case LCR_ERR_NOT_CONNECTED: return "LCR extension not connected";
    case LCR_ERR_HARDWARE: return "LCR undefined hardware error";
    case LCR_ERR_DETECTION: return "LCR extension detection error";
    case LCR_ERR_INVALID_VALUE: return "Invalid value";
    case LCR_ERR_UNDEFINED: return "LCR undefined error";
    case LCR_ERR_NOT_RUNNING: return "Api is not running";
    default: return "Undefined error";
    }
}
