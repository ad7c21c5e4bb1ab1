// An emulated board with the LCR module (the MCP23017 at 0x20 on i2c-0),
// active for this process while the fixture lives, and what the tests read
// back from the expander.
#ifndef LCR_TESTS_EMU_SUPPORT_H
#define LCR_TESTS_EMU_SUPPORT_H

#include "emu_board.h"

#include <tr_board_sim.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace lcr_test {

const int EXPANDER = 0x20;

struct Expander {
    int opens = 0, selects = 0, writes = 0, reads = 0, written = 0, doubleOpen = 0;
    std::string regs; // hex from register 0
    int pins = -1;
};

inline Expander expander(board_emu::Board& board)
{
    auto s = board.deviceState(0, EXPANDER);
    Expander e;
    if (s.empty())
        return e;
    e.opens = std::stoi(s["opens"]);
    e.selects = std::stoi(s["selects"]);
    e.writes = std::stoi(s["writes"]);
    e.reads = std::stoi(s["reads"]);
    e.written = std::stoi(s["written"]);
    e.doubleOpen = std::stoi(s["double_open"]);
    e.regs = s["regs"];
    e.pins = std::stoi(s["pins"], nullptr, 16);
    return e;
}

// The 22 registers after a shunt write: all 0 but GPIOA/B and OLATA/B.
inline std::string shuntRegisters(int shunt)
{
    char tail[20];
    const int line = 1 << shunt;
    std::snprintf(tail, sizeof tail, "%02x%02x%02x%02x", line & 0xff, line >> 8, line & 0xff, line >> 8);
    return std::string(36, '0') + tail;
}

class LcrBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        tr_board_sim::reset();
        board->i2cBus(0, options());
        board->i2cDevice(0, EXPANDER, "mcp23017");
    }
    virtual std::string options() const { return ""; }
    Expander state() { return expander(board.board()); }

    tr_hw_test::EmuBoard board;
};

} // namespace lcr_test

#endif
