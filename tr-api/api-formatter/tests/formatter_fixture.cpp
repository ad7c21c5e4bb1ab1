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

std::string fromHex(const std::string& hex) {
    if (hex == "-") {
        return "";
    }
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return text;
}

class Fixture {
public:
    void run(std::istream& in) {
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
                formatter_ = std::make_unique<CFormatter>(static_cast<tr_mode_t>(mode), rate);
            } else if (command == "endian") {
                unsigned order = 0;
                words >> order;
                formatter_->setEndiannes(static_cast<tr_endianness_t>(order));
            } else if (command == "open") {
                std::string path;
                words >> path;
                report(command, formatter_->openFile(path));
            } else if (command == "close") {
                report(command, formatter_->closeFile());
            } else if (command == "write") {
                report(command, formatter_->writeToFile());
            } else if (command == "reset") {
                formatter_->resetWriter();
            } else if (command == "clear") {
                formatter_->clearBuffer();
                buffers_.clear();
            } else if (command == "channel") {
                channel(words);
            } else {
                std::cerr << "unknown command " << command << '\n';
                std::exit(2);
            }
        }
    }

private:
    static void report(const std::string& command, bool result) {
        std::cout << command << ' ' << (result ? 1 : 0) << std::endl;
    }

    template <typename T>
    T* keep(const std::vector<std::string>& words) {
        std::vector<T> values;
        for (const std::string& word : words) {
            if (std::is_floating_point<T>::value) {
                values.push_back(static_cast<T>(std::strtod(word.c_str(), nullptr)));
            } else if (std::is_signed<T>::value) {
                values.push_back(static_cast<T>(std::strtoll(word.c_str(), nullptr, 10)));
            } else {
                values.push_back(static_cast<T>(std::strtoull(word.c_str(), nullptr, 10)));
            }
        }
        buffers_.emplace_back(values.size() * sizeof(T) + 1);
        std::memcpy(buffers_.back().data(), values.data(), values.size() * sizeof(T));
        return reinterpret_cast<T*>(buffers_.back().data());
    }

    void channel(std::istringstream& words) {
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
        if (type == "UI8") formatter_->setChannel(ch, keep<unsigned char>(values), n, name);
        else if (type == "UI16") formatter_->setChannel(ch, keep<unsigned short>(values), n, name);
        else if (type == "UI32") formatter_->setChannel(ch, keep<unsigned int>(values), n, name);
        else if (type == "I32") formatter_->setChannel(ch, keep<int>(values), n, name);
        else if (type == "UI64") formatter_->setChannel(ch, keep<unsigned long long>(values), n, name);
        else if (type == "I64") formatter_->setChannel(ch, keep<long long>(values), n, name);
        else if (type == "FLOAT") formatter_->setChannel(ch, keep<float>(values), n, name);
        else if (type == "DOUBLE") formatter_->setChannel(ch, keep<double>(values), n, name);
        else {
            std::cerr << "unknown type " << type << '\n';
            std::exit(2);
        }
    }

    std::unique_ptr<CFormatter> formatter_;
    std::list<std::vector<unsigned char>> buffers_;
};

}  // namespace

int main() {
    Fixture fixture;
    fixture.run(std::cin);
    return 0;
}
