// Parser fuzz target: any text either parses or throws invalid_argument, and
// whatever the writers make of a tree parses again into a tree of the same
// shape. (Values need not come back equal: numbers are written with six
// decimals and bytes above 0x7f are escaped one by one, by design.)
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tr_json.h"

namespace {

bool sameShape(const JSONNode& a, const JSONNode& b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.type() != NODE_ARRAY && a.type() != NODE_OBJECT)
        return true;
    for (unsigned i = 0; i < a.size(); ++i)
        if (!sameShape(a.at(i), b.at(i)))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSONNode node;
    try {
        node = libjson::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    try {
        if (!sameShape(node, libjson::parse(node.write())))
            std::abort();
        if (!sameShape(node, libjson::parse(node.write_formatted())))
            std::abort();
    } catch (const std::invalid_argument&) {
        std::abort(); // the writers made text the parser refuses
    }
    return 0;
}
