// CLCRHardware and lcrApp_LcrSetShunt against the emulated expander: wire
// bytes, register and pin state, the emulation's counters, each fault.
#include "lcr_emu_support.h"
#include "source_line.h"

#include <lcrApp.h>
#include <lcr_hw.h>
#include <tr_lcr_sim.h>
#include <tr_testing/process.h>
#include <tr_testing/stderr_capture.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using lcr_test::Expander;
using lcr_test::shuntRegisters;

// Builds the expected stderr text of one warning from lcr_hw.cpp. The function name is part of the
// lookup because texts such as "Cannot open the I2C device" occur in more than one method.
std::string warning(const std::string& function, const std::string& signature, const std::string& message)
{
    // The source has "%d" where the message has a number, so only the part before the colon can be
    // searched for: "Cannot open the I2C device: -1" gives "Cannot open the I2C device". A message
    // without a colon is used whole, as find then returns npos.
    const std::string key = message.substr(0, message.find(':'));
    // Only the opening quote is added, since the literal in the source may go on after the key.
    const int line = lcr_test::sourceLine(LCR_HW_SOURCE, "CLCRHardware::" + function, "\"" + key);
    // One newline, the one added by the logging: these warning texts have none of their own.
    return "[W] {lcr_hw.cpp:" + signature + "}(" + std::to_string(line) + ") " + message + "\n";
}

std::string checkWarning(const std::string& message)
{
    return warning("checkExtensionModuleConnection",
                   "lcr_error CLCRHardware::checkExtensionModuleConnection(bool)", message);
}

std::string shuntWarning(const std::string& message)
{
    return warning("setI2CShunt", "lcr_error CLCRHardware::setI2CShunt(lcr_shunt)", message);
}

class LcrHardware : public lcr_test::LcrBoard {};

TEST_F(LcrHardware, EveryShuntMakesBothPortsOutputsWithOnlyItsLineHigh)
{
    CLCRHardware hw;
    // Detecting the module beforehand keeps the check's open and read out of the counts taken in
    // the loop.
    ASSERT_EQ(hw.checkExtensionModuleConnection(true), LCR_OK);
    // All the shunts that have a resistor. Each differs from the one before, so none is skipped as
    // already set.
    for (int s = 0; s <= 5; s++) {
        SCOPED_TRACE(s);
        board->clearTrace();
        const Expander before = state();
        EXPECT_EQ(hw.setI2CShunt(static_cast<lcr_shunt>(s)), LCR_OK);
        const Expander after = state();
        EXPECT_EQ(after.regs, shuntRegisters(s)); // IODIRA/B 0: outputs
        // Shunt 3, for example, gives pins 0x08: one line high and the other fifteen low.
        EXPECT_EQ(after.pins, 1 << s);
        EXPECT_EQ(hw.getShunt(), s);
        // The traffic of one shunt change: one open, one address request,
        // one write of 23 bytes.
        EXPECT_EQ(after.opens - before.opens, 1);
        EXPECT_EQ(after.selects - before.selects, 1);
        EXPECT_EQ(after.writes - before.writes, 1);
        EXPECT_EQ(after.written - before.written, 23);
        // The module is already known to be connected, so changing the shunt does not read from it
        // again.
        EXPECT_EQ(after.reads, before.reads);
        const auto writes = board->trace("i2c-0", "write");
        ASSERT_EQ(writes.size(), 1u);
        std::vector<uint8_t> bytes(23, 0);
        // Bytes 19 and 21 are GPIOA and OLATA. The highest line is 1 << 5 = 0x20, which fits in
        // port A, so the port B bytes 20 and 22 stay 0.
        bytes[19] = bytes[21] = static_cast<uint8_t>(1 << s);
        EXPECT_EQ(writes[0].addr, 0x20);
        EXPECT_EQ(board_emu::hex(writes[0].data), board_emu::hex(bytes));
        EXPECT_EQ(after.doubleOpen, 0);
    }
}

TEST_F(LcrHardware, FirstShuntOfANewObjectDetectsTheModuleFirst)
{
    CLCRHardware hw;
    tr_testing::StderrCapture capture;
    EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_1K), LCR_OK);
    EXPECT_EQ(capture.stop(), "");
    const Expander e = state();
    EXPECT_EQ(e.opens, 2); // the quiet check, then the write
    EXPECT_EQ(e.reads, 1);
    EXPECT_EQ(e.writes, 1);
    EXPECT_EQ(e.pins, 1 << 2);
}

TEST_F(LcrHardware, RepeatedShuntTouchesNothing)
{
    CLCRHardware hw;
    ASSERT_EQ(hw.setI2CShunt(LCR_SHUNT_10K), LCR_OK);
    const Expander before = state();
    board->clearTrace();
    // Answered from the remembered shunt, before the device is opened.
    EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_10K), LCR_OK);
    const Expander after = state();
    EXPECT_EQ(after.opens, before.opens);
    EXPECT_EQ(after.writes, before.writes);
    EXPECT_TRUE(board->trace().empty());
}

TEST_F(LcrHardware, OutOfRangeShuntLeavesTheDeviceAlone)
{
    CLCRHardware hw;
    // A valid shunt first, so that the loop can show a refused value changes neither the
    // remembered shunt nor the pins.
    ASSERT_EQ(hw.setI2CShunt(LCR_SHUNT_100), LCR_OK);
    const Expander before = state();
    board->clearTrace();
    // 6 and 15 would fit the 16-bit line mask but have no resistor; 16 and 31 would shift the bit
    // out of that mask; the negative values and those from 32 up are not valid shift counts.
    for (int s : {6, 15, 16, 31, 32, -2, INT_MIN, INT_MAX}) {
        EXPECT_EQ(hw.setI2CShunt(static_cast<lcr_shunt>(s)), LCR_ERR_INVALID_VALUE) << s;
        EXPECT_EQ(hw.getShunt(), LCR_SHUNT_100);
    }
    // LCR_SHUNT_NONE is tested before the range and so has a code of its own.
    EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_NONE), LCR_ERR_HARDWARE);
    EXPECT_TRUE(board->trace().empty());
    EXPECT_EQ(state().opens, before.opens);
    EXPECT_EQ(state().pins, 1 << 1);
}

// Detection, each fault after the module had a shunt: the code, the line
// (none when quiet), the flag, and the shunt forgotten.
struct DetectionFault {
    std::string name;
    std::string fault; // a line of ROOT/faults
    lcr_error code;
    // The number at the end is what the failing system call returned: -1 on an error, 0 for a read
    // that gave no byte.
    std::string message;
};

TEST_F(LcrHardware, DetectionFaults)
{
    const std::vector<DetectionFault> table = {
        {"no i2c-0", "i2c-0 req=open errno=ENOENT", LCR_ERR_I2C_OPEN, "Cannot open the I2C device: -1"},
        {"address busy", "i2c-0 req=i2c_slave errno=EBUSY", LCR_ERR_NOT_CONNECTED,
         "Unable to set the I2C address: -1"},
        {"no answer (ENXIO)", "i2c-0 addr=0x20 req=read errno=ENXIO", LCR_ERR_DETECTION,
         "I2C address resolving failed: -1"},
        {"no answer (EREMOTEIO)", "i2c-0 addr=0x20 req=read errno=EREMOTEIO", LCR_ERR_DETECTION,
         "I2C address resolving failed: -1"},
        {"read of no byte", "i2c-0 addr=0x20 req=read zero", LCR_ERR_DETECTION,
         "I2C address resolving failed: 0"},
    };
    for (const DetectionFault& f : table) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(f.name + (quiet ? " (quiet)" : ""));
            // The fault of the previous round would otherwise make the setup below fail.
            board->clearFaults();
            CLCRHardware hw;
            // Gives the object a shunt to forget; without it, the LCR_SHUNT_NONE expected further
            // down would hold from the start and prove nothing.
            ASSERT_EQ(hw.setI2CShunt(LCR_SHUNT_100K), LCR_OK);
            board->fault(f.fault);
            tr_testing::StderrCapture capture;
            EXPECT_EQ(hw.checkExtensionModuleConnection(quiet), f.code);
            EXPECT_EQ(capture.stop(), quiet ? "" : checkWarning(f.message));
            // This asks the device again, with the fault still in place, and doesn't just read a
            // stored flag.
            EXPECT_FALSE(hw.isExtensionConnected(true));
            EXPECT_EQ(hw.getShunt(), LCR_SHUNT_NONE);
            // Not connected: a shunt change is refused with 2 whatever the
            // check found, after one quiet check.
            tr_testing::StderrCapture again;
            EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_10), LCR_ERR_NOT_CONNECTED);
            EXPECT_EQ(again.stop(), "");
        }
    }
}

// Opening the bus and choosing the address both succeed with nothing plugged in, because neither
// sends anything on the wire. The read is the first real transfer, so the missing module shows up
// there.
TEST(LcrBoardless, EmptyBusAnswersWithTheBusNack)
{
    for (const std::string nack : {"nack=enxio", "nack=eremoteio"}) {
        SCOPED_TRACE(nack);
        tr_hw_test::EmuBoard board;
        board->i2cBus(0, nack);
        const std::string errnoName = nack == "nack=enxio" ? "ENXIO" : "EREMOTEIO";
        CLCRHardware hw;
        EXPECT_EQ(hw.checkExtensionModuleConnection(true), LCR_ERR_DETECTION);
        const auto reads = board->trace("i2c-0", "read");
        // A single read: detection does not retry after a NACK.
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].result, errnoName);
    }
}

TEST(LcrBoardless, NoBusAndAClaimedAddressAsTheKernelAnswers)
{
    {
        // The inner block ends this board before the next one is made, as an emulated board
        // applies to the whole process.
        tr_hw_test::EmuBoard board; // no i2c-0 at all
        board->i2cBus(1);
        CLCRHardware hw;
        tr_testing::StderrCapture capture;
        EXPECT_EQ(hw.checkExtensionModuleConnection(false), LCR_ERR_I2C_OPEN);
        EXPECT_EQ(capture.stop(), checkWarning("Cannot open the I2C device: -1"));
    }
    {
        tr_hw_test::EmuBoard board; // a kernel driver holds 0x20
        board->i2cBus(0, "claimed=0x20");
        board->i2cDevice(0, 0x20, "mcp23017");
        CLCRHardware hw;
        tr_testing::StderrCapture capture;
        EXPECT_EQ(hw.checkExtensionModuleConnection(false), LCR_ERR_NOT_CONNECTED);
        EXPECT_EQ(capture.stop(), checkWarning("Unable to set the I2C address: -1"));
        // The address request was refused, so detection stopped before reading from the device.
        EXPECT_EQ(lcr_test::expander(board.board()).reads, 0);
    }
}

// A failure, the module plugged in again (at power-on: all inputs), then
// the shunt it had before: it must be written again.
struct Unplug {
    std::string name;
    std::string fault;
    // Makes the failing call and checks its result itself, as the method called and the code
    // expected differ from case to case.
    std::function<void(CLCRHardware&)> fail;
    std::string warning; // what the failing call prints
};

TEST_F(LcrHardware, ShuntIsWrittenAgainAfterAFailureAndReplug)
{
    // The first case fails in a quiet check and prints nothing. The others ask for LCR_SHUNT_1M3
    // because repeating the current LCR_SHUNT_1K would return LCR_OK without touching the device,
    // and the fault would never be met.
    const std::vector<Unplug> table = {
        {"detection fails", "i2c-0 addr=0x20 req=read errno=ENXIO",
         [](CLCRHardware& hw) { EXPECT_FALSE(hw.isExtensionConnected(true)); }, ""},
        {"write of another shunt NACKed", "i2c-0 addr=0x20 req=write errno=EREMOTEIO",
         [](CLCRHardware& hw) { EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_1M3), LCR_ERR_HARDWARE); },
         shuntWarning("Error I2C write")},
        {"short write of another shunt", "i2c-0 addr=0x20 req=write zero",
         [](CLCRHardware& hw) { EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_1M3), LCR_ERR_HARDWARE); },
         shuntWarning("Error I2C write")},
        {"address of another shunt refused", "i2c-0 req=i2c_slave errno=EBUSY",
         [](CLCRHardware& hw) { EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_1M3), LCR_ERR_NOT_CONNECTED); },
         shuntWarning("Unable to set the I2C address")},
        {"no i2c-0 for another shunt", "i2c-0 req=open errno=ENODEV",
         [](CLCRHardware& hw) { EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_1M3), LCR_ERR_I2C_OPEN); },
         shuntWarning("Cannot open the I2C device: -1")},
    };
    for (const Unplug& u : table) {
        SCOPED_TRACE(u.name);
        board->clearFaults();
        CLCRHardware hw;
        ASSERT_EQ(hw.checkExtensionModuleConnection(true), LCR_OK);
        ASSERT_EQ(hw.setI2CShunt(LCR_SHUNT_1K), LCR_OK);
        board->fault(u.fault);
        tr_testing::StderrCapture capture;
        u.fail(hw);
        EXPECT_EQ(capture.stop(), u.warning);
        // Every failure path has to forget the shunt; the rewrite below depends on it.
        EXPECT_EQ(hw.getShunt(), LCR_SHUNT_NONE);

        board->clearFaults();
        board->powerCycle();
        // With LCR_SHUNT_1K still remembered, this call would return LCR_OK without a write, and
        // the replugged expander would keep its pins as inputs.
        EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_1K), LCR_OK);
        const Expander e = state();
        // Counts from the power cycle on: the write made before the failure is not included.
        EXPECT_EQ(e.writes, 1);
        EXPECT_EQ(e.regs, shuntRegisters(2));
        EXPECT_EQ(e.pins, 1 << 2);
    }
}

// The whole path from the lcrApp function through the simulated core and CLCRHardware down to the
// emulated pins.
TEST_F(LcrHardware, LcrAppSetShuntReachesTheExpanderPins)
{
    // Leaves the core released and with a new CLCRHardware, so no shunt remembered from another
    // test can suppress the write.
    tr_lcr_sim::reset();
    EXPECT_EQ(lcrApp_LcrSetShunt(LCR_SHUNT_100K), LCR_ERR_NOT_RUNNING);
    // The refusal before lcr_Init comes from the core, and the bus isn't touched.
    EXPECT_EQ(state().opens, 0);
    ASSERT_EQ(lcrApp_lcrInit(), 0);
    bool connected = false;
    EXPECT_EQ(lcrApp_LcrIsModuleConnected(&connected), 0);
    EXPECT_TRUE(connected);
    EXPECT_EQ(lcrApp_LcrSetShunt(LCR_SHUNT_100K), LCR_OK);
    EXPECT_EQ(state().regs, shuntRegisters(4));
    EXPECT_EQ(state().pins, 1 << 4);
    lcr_shunt shunt = LCR_SHUNT_NONE;
    EXPECT_EQ(lcrApp_LcrGetShunt(&shunt), 0);
    EXPECT_EQ(shunt, LCR_SHUNT_100K);
    EXPECT_EQ(lcrApp_LcrCheckExtensionModuleConnection(false), LCR_OK);
    EXPECT_EQ(lcrApp_LcrSetShunt(static_cast<lcr_shunt>(7)), LCR_ERR_INVALID_VALUE);
    // The refused shunt 7 left the line of LCR_SHUNT_100K high.
    EXPECT_EQ(state().pins, 1 << 4);
}

// ---- the board model: once per process, so a program per case ---------------

struct ModelCase {
    std::string name;
    int model;
    int queryCode; // what tr_HPGetModel returns
    int threads;
    // Two per thread, so a case with two threads lists four.
    std::string codes; // what each thread's two checks returned
    bool warns;        // one "Can't get board model" line
};

TEST_F(LcrHardware, BoardModelIsAskedOncePerProcess)
{
    // In the codes, 0 is LCR_OK and 4 is LCR_ERR_DETECTION, which models 11 and 12 get even though
    // the module answers. A failed query counts as model 1, so model 11 with query code 4 gives "0
    // 0". The -1 must be compared as a plain int; being neither 11 nor 12, it passes.
    const std::vector<ModelCase> table = {
        {"model 1", 1, 0, 1, "0 0", false},
        {"model 12 with the module answering", 12, 0, 1, "4 4", false},
        {"model 11", 11, 0, 1, "4 4", false},
        {"failed query keeps model 1", 11, 4, 1, "0 0", true},
        {"a code outside the models is usable", -1, 0, 1, "0 0", false},
        {"two objects in two threads", 12, 0, 2, "4 4 4 4", false},
        {"failed query, two threads", 12, 4, 2, "0 0 0 0", true},
    };
    const std::string signature = "static int CLCRHardware::getModel()";
    const int line = lcr_test::sourceLine(LCR_HW_SOURCE, "CLCRHardware::getModel", "Can't get board model");
    // Two newlines here, unlike in warning(): this text ends with a newline of its own, and the
    // logging adds another.
    const std::string modelWarning =
        "[W] {lcr_hw.cpp:" + signature + "}(" + std::to_string(line) + ") Can't get board model\n\n";
    for (const ModelCase& c : table) {
        SCOPED_TRACE(c.name);
        const tr_testing::RunResult r =
            tr_testing::run({LCR_MODEL_PROBE, std::to_string(c.model), std::to_string(c.queryCode),
                             std::to_string(c.threads)});
        ASSERT_EQ(r.status, 0) << r.err;
        // One query whatever the number of checks, objects or threads: the model is a
        // function-local static, which C++ initialises once while other threads reaching it wait.
        // A failed query is therefore also warned about once.
        EXPECT_EQ(r.out, "codes " + c.codes + "\nqueries 1\n");
        EXPECT_EQ(r.err, c.warns ? modelWarning : "");
    }
}

} // namespace
