#include <mcp47x6.h>
#include <tr-xml.h>
#include <tr_hw.h>
#include <tr_json.h>
#include <tr_math.h>

#include <cstdio>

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

    std::printf("%s %g %g %d %s %u\n", root.write().c_str(), sum[0], sum[1], addr, tr_HwGetVersion(),
                dac.getMaxLevel());
    return 0;
}
