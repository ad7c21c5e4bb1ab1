// Shared by the calibration tests: records and the simulated core's log.
#ifndef TR_CALIB_TEST_SUPPORT_H
#define TR_CALIB_TEST_SUPPORT_H

#include <tr_calib_core.h>
#include <tr_calib_sim.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace calib_test {

inline COscilloscope::DataPassAutoFilter record(uint32_t aa, uint32_t bb, double vraw, double d,
                                                int channel = 0)
{
    COscilloscope::DataPassAutoFilter r;
    r.AA = aa;
    r.BB = bb;
    r.Vraw = vraw;
    r.D = d;
    r.V = vraw + d;
    // Any int, as an outside core may put there.
    std::memcpy(&r.channel, &channel, sizeof channel);
    r.valid = true;
    return r;
}

// The valid flag as the raw byte an outside core leaves there.
inline void setValidByte(COscilloscope::DataPassAutoFilter& r, unsigned char byte)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(COscilloscope::DataPassAutoFilter, valid),
                &byte, 1);
}

inline std::vector<std::string> writes(int channel, uint32_t aa, uint32_t bb)
{
    const std::string c = std::to_string(channel);
    return {"setCalibValue(" + c + ",4," + std::to_string(aa) + ")",
            "setCalibValue(" + c + ",5," + std::to_string(bb) + ")", "updateCalib(" + c + ")",
            "updateAcqFilter(" + c + ")"};
}

} // namespace calib_test

// Any int as a channel, the way a C caller passes one (calib_test_channel.c):
// no enumeration value is loaded on the way.
extern "C" tr_channel_t calib_test_channel(int value);

namespace calib_test {

inline tr_channel_t channel(int value)
{
    return calib_test_channel(value);
}

} // namespace calib_test

#endif
