// The outside world of skywave for in-process tests: I2C writes and serial
// frames are recorded, boxes answer when listed in present.
#include "recorder_io.h"

#include <cstddef>

using std::size_t;

std::set<int> present;
std::vector<I2cWrite> i2c_writes;
std::vector<std::vector<uint8_t>> uart_writes;

extern "C" {
int sw_i2c_open(const char*)
{
    return 3;
}
int sw_i2c_write(uint8_t addr, int force, const uint8_t* bytes, size_t n)
{
    i2c_writes.push_back({addr, force != 0, std::vector<uint8_t>(bytes, bytes + n)});
    return present.count(addr) ? static_cast<int>(n) : -1;
}
int sw_uart_open(const char*)
{
    return 7;
}
void sw_uart_write(int, const uint8_t* bytes, size_t n)
{
    uart_writes.emplace_back(bytes, bytes + n);
}
}
