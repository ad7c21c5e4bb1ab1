// The source line of a diagnostic, found in the library's source: the
// first line holding `text` after the definition of `function` (a
// qualified name such as "CLCRGenerator::start"). The tests
// compare "[E]"/"[W]" lines byte for byte, line number included.
#ifndef LCR_TESTS_SOURCE_LINE_H
#define LCR_TESTS_SOURCE_LINE_H

#include <fstream>
#include <stdexcept>
#include <string>

namespace lcr_test {

inline int sourceLine(const std::string& file, const std::string& function, const std::string& text)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    std::string line;
    bool inside = false;
    for (int number = 1; std::getline(in, line); number++) {
        if (!inside && line.find(function + "(") != std::string::npos && line.find(';') == std::string::npos)
            inside = true;
        else if (inside && line.find(text) != std::string::npos)
            return number;
    }
    throw std::runtime_error("no \"" + text + "\" in " + function + " in " + file);
}

} // namespace lcr_test

#endif
