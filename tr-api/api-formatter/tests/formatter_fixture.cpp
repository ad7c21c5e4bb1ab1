// Drives CFormatter from commands on standard input so that the reader tests
// can write files with data they choose. One command per line:
//   formatter <mode> <rate>        endian <order>
//   open <path>                    close            write            reset   clear
//   channel <channel> <type> <name as hex, or -> <values...>
// open, close and write print "<command> 1" or "<command> 0".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "tr_formatter.h"

using namespace tr_formatter_api;

namespace {

// Names come as two hex digits per byte because a command is split at whitespace, which a name may
// contain; "-" stands for the empty name, which could not be read as a word. "412062" gives "A b".
// A last digit without a partner is ignored.
std::string fromHex(const std::string& hex)
{
    if (hex == "-") {
        return "";
    }
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return text;
}

// Owns the formatter and the sample memory whose addresses it is given. A "formatter" command has
// to come before the others that use m_formatter, which starts out null.
class Fixture {
public:
    void run(std::istream& in)
    {
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string command;
            if (!(words >> command)) {
                continue;
            }
            if (command == "formatter") {
                unsigned mode = 0, rate = 0;
                words >> mode >> rate;
                m_formatter = std::make_unique<CFormatter>(static_cast<tr_mode_t>(mode), rate);
            } else if (command == "endian") {
                unsigned order = 0;
                words >> order;
                m_formatter->setEndiannes(static_cast<tr_endianness_t>(order));
            } else if (command == "open") {
                std::string path;
                words >> path;
                report(command, m_formatter->openFile(path));
            } else if (command == "close") {
                report(command, m_formatter->closeFile());
            } else if (command == "write") {
                report(command, m_formatter->writeToFile());
            } else if (command == "reset") {
                m_formatter->resetWriter();
            } else if (command == "clear") {
                // The formatter is cleared first, while the sample memory its channels were given
                // still exists.
                m_formatter->clearBuffer();
                m_buffers.clear();
            } else if (command == "channel") {
                channel(words);
            } else {
                std::cerr << "unknown command " << command << '\n';
                std::exit(2);
            }
        }
    }

private:
    static void report(const std::string& command, bool result)
    {
        // std::endl flushes, so a process waiting on a pipe for the answer gets it before it sends
        // the next command.
        std::cout << command << ' ' << (result ? 1 : 0) << std::endl;
    }

    // Parses the words as T and copies the values into a byte vector in m_buffers. The returned
    // pointer stays usable after the call, until "clear" drops the vector.
    template <typename T>
    T* keep(const std::vector<std::string>& words)
    {
        std::vector<T> values;
        for (const std::string& word : words) {
            // std::is_signed is also true for float and double, so floating point has to be tested
            // first; strtoll would cut "1.5" to 1.
            if (std::is_floating_point<T>::value) {
                values.push_back(static_cast<T>(std::strtod(word.c_str(), nullptr)));
            } else if (std::is_signed<T>::value) {
                values.push_back(static_cast<T>(std::strtoll(word.c_str(), nullptr, 10)));
            } else {
                // Values up to 18446744073709551615 need strtoull, as strtoll stops at
                // 9223372036854775807.
                values.push_back(static_cast<T>(std::strtoull(word.c_str(), nullptr, 10)));
            }
        }
        // The extra byte keeps the vector non-empty, so data() is a real address even for a
        // channel without values; three UI16 values take 7 bytes.
        m_buffers.emplace_back(values.size() * sizeof(T) + 1);
        if (!values.empty()) {
            std::memcpy(m_buffers.back().data(), values.data(), values.size() * sizeof(T));
        }
        return reinterpret_cast<T*>(m_buffers.back().data());
    }

    void channel(std::istringstream& words)
    {
        unsigned number = 0;
        std::string type, hexName, word;
        words >> number >> type >> hexName;
        std::vector<std::string> values;
        while (words >> word) {
            values.push_back(word);
        }
        const auto ch = static_cast<tr_channel_t>(number);
        const int n = static_cast<int>(values.size());
        const std::string name = fromHex(hexName);
        // The pointer type from keep() carries the element type into setChannel(), so each type
        // name must go with the C++ type of that width and sign.
        if (type == "UI8")
            m_formatter->setChannel(ch, keep<unsigned char>(values), n, name);
        else if (type == "UI16")
            m_formatter->setChannel(ch, keep<unsigned short>(values), n, name);
        else if (type == "UI32")
            m_formatter->setChannel(ch, keep<unsigned int>(values), n, name);
        else if (type == "I32")
            m_formatter->setChannel(ch, keep<int>(values), n, name);
        else if (type == "UI64")
            m_formatter->setChannel(ch, keep<unsigned long long>(values), n, name);
        else if (type == "I64")
            m_formatter->setChannel(ch, keep<long long>(values), n, name);
        else if (type == "FLOAT")
            m_formatter->setChannel(ch, keep<float>(values), n, name);
        else if (type == "DOUBLE")
            m_formatter->setChannel(ch, keep<double>(values), n, name);
        else {
            std::cerr << "unknown type " << type << '\n';
            std::exit(2);
        }
    }

    std::unique_ptr<CFormatter> m_formatter;
    // A list leaves its elements in place as it grows, so pointers from keep() hold while more
    // channels are added.
    std::list<std::vector<unsigned char>> m_buffers;
};

} // namespace

int main()
{
    Fixture fixture;
    fixture.run(std::cin);
    return 0;
}
