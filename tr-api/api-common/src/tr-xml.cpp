/*
 * Loads an XML document with pugixml and pulls single values out of it: an element found by name,
 * a hexadecimal attribute, an element's trimmed text. Failures are reported through return values
 * and optional out-pointers, which may be null.
 */
#include "tr-xml.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace tr_xml {

namespace {

bool isSpace(char c)
{
    // The cast matters: std::isspace is undefined for negative values other than EOF, which a
    // signed char can hold.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

const char* skipSpace(const char* text)
{
    while (*text != '\0' && isSpace(*text)) {
        ++text;
    }
    return text;
}

} // namespace

bool loadFile(pugi::xml_document& doc, const char* path, std::string* error)
{
    if (path == nullptr) {
        if (error != nullptr) {
            *error = "no configuration file given";
        }
        return false;
    }
    const pugi::xml_parse_result result = doc.load_file(path);
    if (result) {
        return true;
    }
    if (error != nullptr) {
        *error =
            std::string(path) + ": " + result.description() + " at offset " + std::to_string(result.offset);
    }
    return false;
}

// Depth-first in document order, so a match nested in an earlier sibling wins over a later direct
// child. The starting node itself is not tested; no match gives an empty node.
pugi::xml_node findFirstByName(const pugi::xml_node& node, const char* name)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (std::string_view(child.name()) == name) {
            return child;
        }
        if (pugi::xml_node found = findFirstByName(child, name)) {
            return found;
        }
    }
    return {};
}

// Returns whether the attribute exists, even if blank or malformed; only bad tells malformed text
// from a real 0.
bool readHexAttr(const pugi::xml_node& node, const char* name, int& value, bool* bad)
{
    value = 0;
    if (bad != nullptr) {
        *bad = false;
    }
    const pugi::xml_attribute attr = node.attribute(name);
    if (!attr) {
        return false;
    }
    const char* text = skipSpace(attr.value());
    if (*text == '\0') {
        return true;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 16);
    const bool noDigits = end == text;
    // " 1F " gives 31, while "1G" stops at the G and is bad.
    if (noDigits || *skipSpace(end) != '\0') {
        if (bad != nullptr) {
            *bad = true;
        }
        return true;
    }
    value = static_cast<int>(number);
    return true;
}

std::string innerText(const pugi::xml_node& node)
{
    const std::string_view text = node.text().get();
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    // For all-blank text first is the end and last the beginning, hence the comparison.
    return first < last ? std::string(first, last) : std::string();
}

} // namespace tr_xml
