// Parser fuzz target: any text either parses or throws invalid_argument, and
// whatever the writers make of a tree parses again into a tree of the same
// shape. (Values need not come back equal: numbers are written with six
// decimals and bytes above 0x7f are escaped one by one, by design.) A text
// that is one JSON number reads as the C library's strtod reads it, bit for
// bit, or is refused where strtod overflows.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// True when `text` is exactly one number by the JSON grammar.
bool isNumberText(const std::string& t)
{
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-')
        ++i;
    if (i < t.size() && t[i] == '0')
        ++i;
    else if (i >= t.size() || t[i] < '1' || !digits())
        return false;
    if (i < t.size() && t[i] == '.' && (++i, !digits()))
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == t.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool number = isNumberText(text);
    const double expected = number ? std::strtod(text.c_str(), nullptr) : 0.0;
    JSONNode node;
    try {
        node = libjson::parse(text);
    } catch (const std::invalid_argument&) {
        if (number && !std::isinf(expected))
            std::abort(); // a number with a double refused
        return 0;
    }
    if (number) {
        const double got = node.as_double();
        if (node.type() != NODE_NUMBER || std::memcmp(&got, &expected, sizeof got) != 0)
            std::abort(); // read otherwise than strtod reads it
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
