/*
 * Calls a few functions of the included libraries, from JSON, XML and array maths to a DAC object
 * and a simulated calibration, and prints the results on one line. Nothing is compared here: main
 * returns 0 whatever the values are.
 */
#include <filter_logic.h>
#include <mcp47x6.h>
#include <tr-xml.h>
#include <tr_calib_sim.h>
#include <tr_hw.h>
#include <tr_hw_calib.h>
#include <tr_json.h>
#include <tr_math.h>

#include <cstdio>
#include <memory>

int main()
{
    const JSONNode root = libjson::parse("{\"gain\":[1.5,2]}");
    float a[2] = {1.5f, 2.0f};
    float sum[2];
    add_arrays_float_neon(sum, a, a, 2);

    pugi::xml_document doc;
    doc.load_string("<cfg addr='0x1F'/>");
    int addr = 0;
    tr_xml::readHexAttr(doc.first_child(), "addr", addr, nullptr);

    const TR_MCP47X6::mcp47x6 dac(TR_MCP47X6::MCP4726, "/dev/i2c-0");

    // The first candidate of a calibration search, in force in the core.
    tr_calib_sim::reset();
    const auto search = tr_calib::CFilter_logic::Create(std::make_shared<CCalibMan>());
    search->init(TR_CH_1);
    search->setCalibParameters();
    // Zeroed first, so that aa has a defined value to print even if the call leaves it untouched.
    channel_filter_t filter{};
    tr_CalibGetFastADCFilter(TR_CALIB_CH1, &filter);

    std::printf("%s %g %g %d %s %u %d %u\n", root.write().c_str(), sum[0], sum[1], addr, tr_HwGetVersion(),
                dac.getMaxLevel(), tr_CalibGetMaxSizeEepromData(), filter.aa);
    return 0;
}
