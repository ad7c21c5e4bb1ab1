/* Control of the simulated calibration core (tr-calib-sim), for tests and
 * for running the calibration without a board.
 *
 * Each fast ADC channel has a true coefficient set (A*, B*, P*, K*) and a
 * target level. acquire() synthesises a float step capture from the
 * coefficients in force (those of the last updateCalib then updateAcqFilter):
 * an edge overshoot scaled by (AA - A*)/A*, a tail droop scaled by
 * (BB - B*)/B* and a plateau at target * (1 + (PP - P*)/P*) * KK/K*, each in
 * its own window, and measures them back: Vraw (AA alone), D (BB alone),
 * level (rising with PP), V and mean from tr_calib::calculate.
 *
 * The core's state is process-wide behind one mutex; reset() restores it.
 */
#ifndef TR_CALIB_SIM_H
#define TR_CALIB_SIM_H

#include <tr_calib_core.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tr_calib_sim {

struct Truth {
    uint32_t A;
    uint32_t B;
    uint32_t P;
    uint32_t K;
    float target;
};

/* Samples of a capture and the windows it is measured in. */
constexpr int CAPTURE_SAMPLES = 256;

/* Everything back to defaults: 2 channels, mode 1, truth and coefficients
 * of model 0, empty log, nothing scripted, EEPROM images of the defaults. */
void reset();
void setChannels(int count);
void setModeLV_HV(int mode);
void setTruth(int channel, Truth truth);
Truth truth(int channel);
/* Coefficients set, staged by updateCalib, and in force. */
channel_filter_t pending(int channel);
channel_filter_t effective(int channel);
/* Puts coefficients in force at once (as a previous calibration would). */
void setEffective(int channel, channel_filter_t filter);

std::vector<float> capture(int channel);
COscilloscope::DataPassAutoFilter acquire(int channel);
/* Records of the channels 0 to getADCChannels() - 1 (valid), the rest clear. */
COscilloscope::DataPassAutoFilterSync acquireAll();
/* Captures taken per channel since reset(). */
int acquisitions(int channel);

/* Calls into the core, one line each: "setCalibValue(0,4,16900)",
 * "updateCalib(0)", "calib_InitModel(3,0,0)"; pointers show as p or 0. */
std::vector<std::string> calls();
void clearCalls();
/* The named calib_* function returns this code from now on (it still does
 * its work). */
void scriptResult(const std::string& function, int code);

/* The stored EEPROM images: version 1, 16-bit length, 8-bit sum, then
 * entries of a 16-bit identifier and a 32-bit value, at most 408 bytes. */
std::vector<uint8_t> eeprom(bool factoryZone);
void setEeprom(bool factoryZone, const std::vector<uint8_t>& image);
std::vector<uint8_t> encodeEeprom(const tr_calib_params_t& params);

} // namespace tr_calib_sim

#endif
