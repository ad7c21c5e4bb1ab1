#include <tr-xml.h>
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

    std::printf("%s %g %g %d\n", root.write().c_str(), sum[0], sum[1], addr);
    return 0;
}
