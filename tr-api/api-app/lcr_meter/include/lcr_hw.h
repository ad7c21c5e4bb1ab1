// CLCRHardware: the LCR extension module on /dev/i2c-0. Detection (the
// module's MCP23017 port expander at 0x20 answers, and the board model can
// take it) and the choice of shunt resistor: one 23-byte write that makes
// both expander ports outputs with exactly the shunt's line high.
//
// Threads: each object has its own mutex around its device sequences (a
// failed lock throws std::system_error); getShunt() and the connection flag
// are atomic and read without it. The board model is asked once per process
// (the first detection that reaches the module), whatever the number of
// objects and threads. The device is opened per call and closed again.
#ifndef LCR_HW_H
#define LCR_HW_H

#include "lcr_export.h"
#include "lcr_types.h"

#include <atomic>
#include <mutex>

// Ohms of shunts 0 to 5.
inline constexpr double G_SHUNT_TABLE[6] = {10, 100, 1000, 10000, 100000, 1300000};

class LCR_EXPORT CLCRHardware {
public:
    CLCRHardware() = default;
    CLCRHardware(const CLCRHardware&) = delete;
    CLCRHardware& operator=(const CLCRHardware&) = delete;

    // 0 when the module answers on a board that can take it; 1 (no I2C
    // device), 2 (address refused), 4 (no answer, or models 11 and 12). A
    // "[W]" line per failure unless `quiet` (none for the board models).
    // Every I2C failure also forgets the shunt (getShunt() is -1): a module
    // plugged in again starts with no resistor selected.
    lcr_error checkExtensionModuleConnection(bool quiet);
    // Runs the check and gives its outcome.
    bool isExtensionConnected(bool quiet);

    // 0 when the module has `shunt` selected: 3 for -1 (no shunt), 5 for
    // anything outside -1..5 (the device is not touched), 2 when the module
    // is not connected, 1/2/3 for open, address and write failures (with a
    // "[W]" line). The shunt already written is not written again.
    lcr_error setI2CShunt(lcr_shunt shunt);
    // The shunt last written to the module, -1 when none is known.
    lcr_shunt getShunt() const;

    // G_SHUNT_TABLE of 0 to 5; 1.0 with a "[W]" line for anything else.
    double getShuntValue(lcr_shunt shunt) const;
    // getShuntValue, but 1.0 without a word for -1; `value` is not used.
    double calibShunt(lcr_shunt shunt, float value) const;

private:
    static int getModel();

    std::mutex m_mutex;
    std::atomic<int> m_currentShunt{LCR_SHUNT_NONE};
    std::atomic<bool> m_connected{false};
};

#endif
