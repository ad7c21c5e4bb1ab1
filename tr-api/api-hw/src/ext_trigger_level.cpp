// The external trigger level: a 10-bit DAC whose output times 3 is the level.
#include <mcp47x6.h>
#include <tr_hw.h>

#include <cmath>

using TR_MCP47X6::mcp47x6;

namespace {

const char* const trigger_dac_bus = "/dev/i2c-0";
constexpr uint8_t trigger_dac_address = 0x60;
constexpr float trigger_divider = 3.0f;
constexpr double dac_supply = 3.3;

} // namespace

extern "C" {

// Converts volts to a DAC code by magnitude, so -4.95 acts as 4.95. With a maximum of 1023, 4.95 V
// is 1.65 V at the DAC, and 1.65 / 3.3 * 1023 = 511.5 is cut to 511.
int tr_setExtTriggerLevel(float volts)
{
    mcp47x6 dac(TR_MCP47X6::MCP4716, trigger_dac_bus, trigger_dac_address);
    if (!dac.readConfig()) {
        return 2;
    }
    // fmin ignores a NaN operand, so without this check a NaN would select the maximum level.
    if (std::isnan(volts)) {
        return 3;
    }
    dac.setGain(0);
    dac.setPowerDown(0);
    dac.setVReference(0);
    const float at_dac = volts / trigger_divider;
    const double max = dac.getMaxLevel();
    // Clamped before the conversion: a large level would wrap in 16 bits.
    const double code = std::fmin(std::fabs(static_cast<double>(at_dac)) / dac_supply * max, max);
    dac.setOutputLevel(static_cast<uint16_t>(std::trunc(code)));
    return dac.writeConfig() ? 0 : 3;
}

int tr_getExtTriggerLevel(float* volts)
{
    if (!volts) {
        return TR_HW_NULL;
    }
    mcp47x6 dac(TR_MCP47X6::MCP4716, trigger_dac_bus, trigger_dac_address);
    if (!dac.readConfig()) {
        return 2;
    }
    // A powered-down output reports 0 whatever code the DAC holds.
    if (dac.getPowerDown() != 0) {
        *volts = 0;
        return 0;
    }
    // The float casts keep the fraction; integer division would drop it.
    const float fraction = static_cast<float>(dac.getOutputLevel()) / static_cast<float>(dac.getMaxLevel());
    const double gain = dac.getGain() ? 2.0 : 1.0;
    *volts = static_cast<float>(fraction * dac_supply / gain * trigger_divider);
    return 0;
}

} // extern "C"
