// Recorded I2C and serial writes of skywave's in-process tests.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

struct I2cWrite {
    int addr;
    bool force;
    std::vector<uint8_t> bytes;
    bool operator==(const I2cWrite& o) const
    {
        return addr == o.addr && force == o.force && bytes == o.bytes;
    }
};

extern std::set<int> present;
extern std::vector<I2cWrite> i2c_writes;
extern std::vector<std::vector<uint8_t>> uart_writes;
