// libtr-can on the emulated SocketCAN: the preload library in this process,
// a bus simulator per test (sim/board-emu, board-emu-canbus), the real
// libsocketcan, and Debian's can-utils and python3 as the peers.
#include <tr_can.h>

#include <board_emu/canbus.h>
#include <tr_testing/files.h>
#include <tr_testing/process.h>
#include <tr_testing/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: a lower bound such as EXPECT_GE(took, 150) holds only after a
// full 150 ms.
long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Gives each test a fresh simulator process on its own socket path, while the library under test
// runs inside the test process. Tests drive the library by its C functions and the far side of the
// bus through knob() and bus->state(). The library's socket map outlives a test, so TearDown has
// to close what a test opened.
class CanEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir / "bus.sock";
        // The simulator itself runs without the emulation.
        tr_testing::RunOptions o;
        o.env = {"LD_PRELOAD="};
        m_bus.emplace(std::vector<std::string>{TR_BOARD_EMU_CANBUS, m_path}, o);
        // The simulator's ready line is awaited before anything connects to its socket path,
        // otherwise the control connection below could come too early.
        const auto line = m_bus->readLine(10s);
        // A fatal failure here returns from SetUp with bus still empty. The test body is then
        // skipped, but TearDown still runs.
        ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << "the bus simulator did not start";
        setenv("TR_CAN_BUS", m_path.c_str(), 1);
        bus.emplace(m_path);
    }

    void TearDown() override
    {
        // Both are closed whatever the test opened; TR_CAN_ENOTOPEN is ignored. A descriptor left
        // in the map would make the next test's socket_Open answer TR_CAN_EOPEN.
        socket_Close(TR_CAN_0);
        socket_Close(TR_CAN_1);
        unsetenv("TR_CAN_BUS");
        if (m_bus)
            m_bus->kill(SIGTERM);
    }

    // A peer program on the same bus, with only the emulation preloaded.
    tr_testing::RunOptions peer() const
    {
        tr_testing::RunOptions o;
        o.env = {std::string("LD_PRELOAD=") + TR_BOARD_EMU_LIBRARY, "TR_CAN_BUS=" + m_path};
        return o;
    }

    // The simulator's answer comes back as text, and callers compare it with "ok" so that a
    // mistyped knob fails at once.
    std::string knob(const std::string& text) { return bus->command(text); }

    // Every frame waiting on the socket, until none arrives within 1 ms
    // (the bus delivers before it answers a knob).
    std::vector<tr_can_frame_t> drain(tr_can_interface_t iface)
    {
        std::vector<tr_can_frame_t> got;
        tr_can_frame_t f;
        // The loop ends on any result but TR_CAN_OK, so a datagram of the wrong size would end it
        // just as the time-out does.
        while (socket_Read(iface, 1, &f) == TR_CAN_OK)
            got.push_back(f);
        return got;
    }

    // Members are destroyed in reverse order: the control connection goes first, then the process,
    // and the directory holding the socket last.
    tr_testing::TempDir m_dir;
    std::string m_path;
    std::optional<tr_testing::Process> m_bus;
    std::optional<board_emu::CanBusControl> bus;
};

// ---- can_control through libsocketcan ---------------------------------------

TEST_F(CanEmu, ControlRoundTrips)
{
    // Stopped first, because bit rate, bit timing and restart time are refused while the interface
    // is up (see ChangesWhileUpAreBusy).
    ASSERT_EQ(control_Stop("can0"), TR_CAN_OK);
    tr_can_state_t state;
    ASSERT_EQ(control_GetCanState("can0", &state), TR_CAN_OK);
    EXPECT_EQ(state, TR_CAN_STATE_STOPPED);

    ASSERT_EQ(control_SetBitrateAndSamplePoint("can0", 250000, 0.875f), TR_CAN_OK);
    // The sample point travels in thousandths: 0.875 becomes 875.
    EXPECT_EQ(bus->state("can0", "asked_sample_point"), 875);
    unsigned bitrate = 0;
    float sp = 0;
    ASSERT_EQ(control_GetBitrateAndSamplePoint("can0", &bitrate, &sp), TR_CAN_OK);
    EXPECT_EQ(bitrate, 250000u);
    // Compared with the simulator's resulting sample point, not with 0.875: the one reached may
    // differ from the one asked for.
    EXPECT_FLOAT_EQ(sp, float(bus->state("can0", "sample_point")) / 1000);

    tr_can_bittiming_t t{};
    ASSERT_EQ(control_GetBitTiming("can0", &t), TR_CAN_OK);
    // With brp 0 the prescaler has to be derived from tq: 100 ns at the 100 MHz clock read below
    // is 10 clock periods, hence the 10 expected in back.brp.
    t.brp = 0;
    t.tq = 100; // 10 MHz quanta: 1 + 6 + 2 + 1 = 10 of them, 1 Mbit/s
    t.prop_seg = 6;
    t.phase_seg1 = 2;
    t.phase_seg2 = 1;
    t.sjw = 1;
    ASSERT_EQ(control_SetBitTiming("can0", t), TR_CAN_OK);
    tr_can_bittiming_t back{};
    ASSERT_EQ(control_GetBitTiming("can0", &back), TR_CAN_OK);
    EXPECT_EQ(back.tq, 100u);
    EXPECT_EQ(back.brp, 10u);
    // Just the sum 6 + 2 = 8 is checked, which leaves the split between the two segments open.
    EXPECT_EQ(back.prop_seg + back.phase_seg1, 8u);
    EXPECT_EQ(bus->state("can0", "bitrate"), 1000000);

    tr_can_bittiming_limits_t lim{};
    ASSERT_EQ(control_GetBitTimingLimits("can0", &lim), TR_CAN_OK);
    EXPECT_EQ(lim.tseg1_max, 16u);
    EXPECT_EQ(lim.brp_max, 256u);
    unsigned hz = 0;
    ASSERT_EQ(control_GetClockFreq("can0", &hz), TR_CAN_OK);
    EXPECT_EQ(hz, 100000000u);

    ASSERT_EQ(control_SetRestartMs("can0", 100), TR_CAN_OK);
    unsigned ms = 0;
    ASSERT_EQ(control_GetRestartMs("can0", &ms), TR_CAN_OK);
    EXPECT_EQ(ms, 100u);

    ASSERT_EQ(control_Start("can0"), TR_CAN_OK);
    ASSERT_EQ(control_GetCanState("can0", &state), TR_CAN_OK);
    EXPECT_EQ(state, TR_CAN_STATE_ERROR_ACTIVE);
    // A transmit counter of 100 is past the CAN warning limit of 96 but below the error-passive
    // limit of 128, so the state read afterwards is ERROR_WARNING.
    ASSERT_EQ(knob("berr can0 100 7"), "ok");
    uint16_t tx = 0, rx = 0;
    ASSERT_EQ(control_GetBusErrorCounters("can0", &tx, &rx), TR_CAN_OK);
    EXPECT_EQ(tx, 100);
    EXPECT_EQ(rx, 7);
    ASSERT_EQ(control_GetCanState("can0", &state), TR_CAN_OK);
    EXPECT_EQ(state, TR_CAN_STATE_ERROR_WARNING);
}

// Number 5 is the last state accepted. Number 6 must give the error code and leave the variable at
// the value of the preceding successful call.
TEST_F(CanEmu, StatesAboveSleepingAreRefused)
{
    tr_can_state_t state = TR_CAN_STATE_STOPPED;
    ASSERT_EQ(knob("report_state can0 5"), "ok");
    ASSERT_EQ(control_GetCanState("can0", &state), TR_CAN_OK);
    EXPECT_EQ(state, TR_CAN_STATE_SLEEPING);
    ASSERT_EQ(knob("report_state can0 6"), "ok");
    EXPECT_EQ(control_GetCanState("can0", &state), TR_CAN_ESTATE);
    EXPECT_EQ(state, TR_CAN_STATE_SLEEPING) << "no output on failure";
}

// No control_Stop here: the interface is up from the start of the test, and each setter must fail
// with its own code. The bit rate of 500000 checked afterwards is the one the simulator started
// with.
TEST_F(CanEmu, ChangesWhileUpAreBusy)
{
    tr_can_bittiming_t t{100, 6, 2, 1, 1, 0};
    EXPECT_EQ(control_SetBitTiming("can0", t), TR_CAN_EBITTIMING);
    EXPECT_EQ(control_SetBitrateAndSamplePoint("can0", 125000, -1), TR_CAN_EBITRATE);
    EXPECT_EQ(control_SetMode("can0", TR_CAN_MODE_LISTEN_ONLY, true), TR_CAN_EMODE);
    EXPECT_EQ(control_SetRestartMs("can0", 10), TR_CAN_ERESTART_MS);
    EXPECT_EQ(bus->state("can0", "bitrate"), 500000) << "nothing changed";
    // A restart only from bus-off, and only without automatic restart.
    EXPECT_EQ(control_Restart("can0"), TR_CAN_ECONTROL);
    // Bus-off is the one state from which the same control_Restart call, refused just above,
    // succeeds.
    ASSERT_EQ(knob("busoff can0"), "ok");
    tr_can_state_t state;
    ASSERT_EQ(control_GetCanState("can0", &state), TR_CAN_OK);
    EXPECT_EQ(state, TR_CAN_STATE_BUS_OFF);
    EXPECT_EQ(control_Restart("can0"), TR_CAN_OK);
    ASSERT_EQ(control_GetCanState("can0", &state), TR_CAN_OK);
    EXPECT_EQ(state, TR_CAN_STATE_ERROR_ACTIVE);
}

// One sample point, the code expected for it, and what the driver should have been asked for.
struct SamplePointCase {
    const char* what;
    float samplePoint;
    int result;
    long long asked; // what the driver was asked for; -1: nothing asked
};

class SamplePoint : public CanEmu, public ::testing::WithParamInterface<SamplePointCase> {};

TEST_P(SamplePoint, RangeAndTenths)
{
    const SamplePointCase& c = GetParam();
    ASSERT_EQ(control_Stop("can1"), TR_CAN_OK);
    // Plants 500 as a known earlier request. A refused value must leave that 500 in place, while
    // an accepted 0 or -1 must replace it with 0, so "not asked" and "asked for 0" can be told
    // apart.
    ASSERT_EQ(control_SetBitrateAndSamplePoint("can1", 500000, 0.5f), TR_CAN_OK);
    EXPECT_EQ(control_SetBitrateAndSamplePoint("can1", 250000, c.samplePoint), c.result);
    EXPECT_EQ(bus->state("can1", "asked_sample_point"), c.asked < 0 ? 500 : c.asked);
}

// Zero and -1 both reach the driver as 0, which leaves the choice to it, whereas another negative
// such as -0.5 is refused. At the top, 0.999f is already too large. NaN needs its own case because
// every ordered comparison with it is false, so a plain range test written as two rejections would
// let it through.
INSTANTIATE_TEST_SUITE_P(
    Values, SamplePoint,
    ::testing::Values(SamplePointCase{"SevenEighths", 0.875f, TR_CAN_OK, 875},
                      // 0.7f times 1000 rounds to 700 in single precision (699 in double).
                      SamplePointCase{"SinglePrecisionProduct", 0.7f, TR_CAN_OK, 700},
                      SamplePointCase{"Zero", 0.0f, TR_CAN_OK, 0},
                      SamplePointCase{"DriverChooses", -1.0f, TR_CAN_OK, 0},
                      SamplePointCase{"One", 1.0f, TR_CAN_EBITRATE, -1},
                      // The float nearest 0.999 lies above it in double precision.
                      SamplePointCase{"FloatOf0999", 0.999f, TR_CAN_EBITRATE, -1},
                      SamplePointCase{"Negative", -0.5f, TR_CAN_EBITRATE, -1},
                      SamplePointCase{"NaN", std::numeric_limits<float>::quiet_NaN(), TR_CAN_EBITRATE, -1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CanEmu, SetModeKeepsTheOtherBits)
{
    ASSERT_EQ(control_Stop("can0"), TR_CAN_OK);
    ASSERT_EQ(control_SetMode("can0", TR_CAN_MODE_BERR_REPORTING | TR_CAN_MODE_ONE_SHOT, true), TR_CAN_OK);
    ASSERT_EQ(control_SetMode("can0", TR_CAN_MODE_LISTEN_ONLY, true), TR_CAN_OK);
    // 0x1a is 0x10 (bus error reporting) + 0x08 (one-shot) + 0x02 (listen-only): the second call
    // added its bit to the first two. Clearing one-shot then leaves 0x1a - 0x08 = 0x12.
    EXPECT_EQ(bus->state("can0", "ctrlmode"), 0x1a);
    ASSERT_EQ(control_SetMode("can0", TR_CAN_MODE_ONE_SHOT, false), TR_CAN_OK);
    EXPECT_EQ(bus->state("can0", "ctrlmode"), 0x12);
    bool on = false;
    ASSERT_EQ(control_GetMode("can0", TR_CAN_MODE_LISTEN_ONLY, &on), TR_CAN_OK);
    EXPECT_TRUE(on);
    // Neither of these two bits is set at this point, and on still holds true from the previous
    // call, so a call that wrote nothing would be noticed.
    ASSERT_EQ(control_GetMode("can0", TR_CAN_MODE_ONE_SHOT | TR_CAN_MODE_LOOPBACK, &on), TR_CAN_OK);
    EXPECT_FALSE(on);
}

// Makes one netlink request fail per case and checks that the caller gets the code of the function
// it called, not a common one.
TEST_F(CanEmu, NetlinkErrorsGiveEachFunctionsCode)
{
    struct Case {
        const char* fault;
        int (*call)();
        int code;
    };
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Case. Their output variables are therefore locals and are left unread.
    const Case cases[] = {
        {"getlink EIO",
         [] {
             unsigned hz;
             return control_GetClockFreq("can0", &hz);
         },
         TR_CAN_ECLOCK},
        {"getlink EIO",
         [] {
             tr_can_state_t s;
             return control_GetCanState("can0", &s);
         },
         TR_CAN_ESTATE},
        {"getlink EIO",
         [] {
             uint16_t a, b;
             return control_GetBusErrorCounters("can0", &a, &b);
         },
         TR_CAN_EBERR},
        {"getlink EIO",
         [] {
             unsigned m;
             return control_GetRestartMs("can0", &m);
         },
         TR_CAN_ERESTART_MS},
        {"getlink EIO",
         [] {
             bool on;
             return control_GetMode("can0", 1, &on);
         },
         TR_CAN_EMODE},
        {"getlink EIO",
         [] {
             tr_can_bittiming_limits_t l;
             return control_GetBitTimingLimits("can0", &l);
         },
         TR_CAN_EBITTIMING},
        {"newlink EPERM", [] { return control_Stop("can0"); }, TR_CAN_ECONTROL},
        {"getlink EIO", [] { return control_SetMode("can0", 1, true); }, TR_CAN_EMODE},
    };
    for (const Case& c : cases) {
        // The fault is armed anew for each case, directly before the call it is meant for.
        ASSERT_EQ(knob(std::string("fail can0 ") + c.fault), "ok");
        EXPECT_EQ(c.call(), c.code) << c.fault;
    }
    EXPECT_EQ(bus->state("can0", "up"), 1) << "the refused stop stopped nothing";
}

TEST_F(CanEmu, OutputsOnlyOnSuccessAndNullArguments)
{
    // 12345 is a marker that the simulated clock does not report, so an output written on failure
    // would show.
    unsigned hz = 12345;
    ASSERT_EQ(knob("fail can0 getlink EIO"), "ok");
    EXPECT_EQ(control_GetClockFreq("can0", &hz), TR_CAN_ECLOCK);
    EXPECT_EQ(hz, 12345u);
    EXPECT_EQ(control_GetClockFreq("can0", nullptr), TR_CAN_ECLOCK);
    EXPECT_EQ(control_GetClockFreq(nullptr, &hz), TR_CAN_ECLOCK);
    EXPECT_EQ(control_Start(nullptr), TR_CAN_ECONTROL);
    EXPECT_EQ(control_GetBitrateAndSamplePoint("can0", nullptr, nullptr), TR_CAN_EBITRATE);
    EXPECT_EQ(control_GetBitTiming("can0", nullptr), TR_CAN_EBITTIMING);
    EXPECT_EQ(control_GetBusErrorCounters("can0", nullptr, nullptr), TR_CAN_EBERR);
    EXPECT_EQ(control_GetCanState("can0", nullptr), TR_CAN_ESTATE);
    EXPECT_EQ(control_GetMode("can0", 1, nullptr), TR_CAN_EMODE);
    EXPECT_EQ(control_SetMode(nullptr, 1, true), TR_CAN_EMODE);
    EXPECT_EQ(control_GetRestartMs(nullptr, nullptr), TR_CAN_ERESTART_MS);
    EXPECT_EQ(control_GetBitTimingLimits("can0", nullptr), TR_CAN_EBITTIMING);
    // The socket must be open for the null check to be reached: socket_Read looks up the
    // descriptor first and would otherwise answer TR_CAN_ENOTOPEN.
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    EXPECT_EQ(socket_Read(TR_CAN_0, 0, nullptr), TR_CAN_ENULL);
}

// ---- sockets -----------------------------------------------------------------

TEST_F(CanEmu, OpenRules)
{
    // Openness is tracked per interface: a second open of can0 is refused while can1 still opens,
    // and closing can0 leaves can1 alone.
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    EXPECT_EQ(socket_Open(TR_CAN_0), TR_CAN_EOPEN);
    EXPECT_EQ(socket_Open(TR_CAN_1), TR_CAN_OK);
    EXPECT_EQ(socket_Close(TR_CAN_0), TR_CAN_OK);
    EXPECT_EQ(socket_Close(TR_CAN_0), TR_CAN_ENOTOPEN);
    EXPECT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK) << "closed, so free again";
}

TEST_F(CanEmu, FailedOpensKeepNoDescriptor)
{
    // Three faults for the three opens below. Each open gets as far as bind with a descriptor in
    // hand; if the error path did not close it, the count would end at before + 3.
    ASSERT_EQ(knob("fail can0 bind ENODEV 3"), "ok");
    const int before = tr_testing::openDescriptors();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(socket_Open(TR_CAN_0), TR_CAN_EBIND);
    EXPECT_EQ(tr_testing::openDescriptors(), before);
    // Without the bus there is no CAN socket at all.
    unsetenv("TR_CAN_BUS");
    EXPECT_EQ(socket_Open(TR_CAN_1), TR_CAN_ESOCKET);
    EXPECT_EQ(tr_testing::openDescriptors(), before);
}

TEST_F(CanEmu, CandumpSeesWhatWeSend)
{
    // Started before our socket opens, but a started process need not be listening yet, hence the
    // probe loop that follows.
    tr_testing::Process dump({"candump", "-L", "can0"}, peer());
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    // candump is listening once a frame sent now reaches it.
    uint8_t probe[1] = {0};
    std::optional<std::string> line;
    ASSERT_TRUE(tr_testing::waitFor(
        [&] {
            // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda
            // returning bool does not allow.
            EXPECT_EQ(socket_Send(TR_CAN_0, 0x7ff, probe, 1, false, false, 100), TR_CAN_OK);
            line = dump.readLine(100ms);
            return line.has_value();
        },
        10s));
    // Longer than a classic frame: the send succeeds, and candump must show just the first 8
    // bytes.
    uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t two[2] = {0xde, 0xad};
    ASSERT_EQ(socket_Send(TR_CAN_0, 0x123, twelve, 12, false, false, 100), TR_CAN_OK);
    // A standard identifier keeps its low 11 bits: 0x1234 & 0x7ff = 0x234, which is the "234#DEAD"
    // expected below.
    ASSERT_EQ(socket_Send(TR_CAN_0, 0x1234, two, 2, false, false, 100), TR_CAN_OK);
    ASSERT_EQ(socket_Send(TR_CAN_0, 0x1ABCDEF0, two, 2, true, false, 100), TR_CAN_OK);
    ASSERT_EQ(socket_Send(TR_CAN_0, 0x42, two, 0, false, true, 100), TR_CAN_OK);
    ASSERT_EQ(socket_Send(TR_CAN_0, 0x42, two, 0, false, false, 100), TR_CAN_OK);
    std::vector<std::string> got;
    for (int i = 0; i < 5; i++) {
        std::optional<std::string> l;
        // Several probes may have been sent before the first was seen, so leftovers are skipped.
        // This works because none of the five test frames uses identifier 0x7ff.
        do
            l = dump.readLine(5s);
        while (l && l->find("7FF#00") != std::string::npos);
        ASSERT_TRUE(l) << "frame " << i;
        // The log line begins with a time stamp in parentheses. Skipping ") " leaves the interface
        // and the frame, which do not change from run to run.
        got.push_back(l->substr(l->find(')') + 2));
    }
    EXPECT_THAT(got, ::testing::ElementsAre("can0 123#0102030405060708", "can0 234#DEAD",
                                            "can0 1ABCDEF0#DEAD", "can0 042#R", "can0 042#"));
    dump.kill(SIGTERM);
}

TEST_F(CanEmu, ReadsWhatCansendAndPythonSend)
{
    // Opened before the sender runs: a raw CAN socket gets no frames from the time before it was
    // bound.
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    // cansend takes an identifier of eight hex digits as an extended one, so no flag has to be
    // given.
    auto r = tr_testing::run({"cansend", "can0", "12345678#0102030405060708"}, peer());
    ASSERT_EQ(r.status, 0) << r.err;
    tr_can_frame_t f;
    ASSERT_EQ(socket_Read(TR_CAN_0, 5000, &f), TR_CAN_OK);
    EXPECT_TRUE(f.is_extended);
    EXPECT_EQ(f.can_id, 0x12345678u);
    EXPECT_EQ(f.can_dlc, 8);
    EXPECT_EQ(f.data[7], 8);

    // The format packs 4 + 1 + 3 padding + 8 = 16 bytes, the size of a classic frame. 0x40000321
    // is the remote-request flag plus identifier 0x321, so is_rtr is set and the flag is gone from
    // can_id.
    r = tr_testing::run({"/usr/bin/python3", "-c",
                         "import socket, struct\n"
                         "s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)\n"
                         "s.bind(('can0',))\n"
                         "s.send(struct.pack('=IB3x8s', 0x40000321, 0, b''))\n"
                         "s.send(struct.pack('=IB3x8s', 0x7ff, 3, b'abc'))\n"},
                        peer());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(socket_Read(TR_CAN_0, 5000, &f), TR_CAN_OK);
    EXPECT_TRUE(f.is_rtr);
    EXPECT_FALSE(f.is_extended);
    EXPECT_EQ(f.can_id, 0x321u);
    ASSERT_EQ(socket_Read(TR_CAN_0, 5000, &f), TR_CAN_OK);
    EXPECT_EQ(f.can_id_raw, 0x7ffu);
    ASSERT_EQ(f.can_dlc, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data), 3), "abc");
}

// A filter list, the edits made to it, and the frames that must get through, in order of arrival.
struct FilterCase {
    const char* what;
    std::vector<std::pair<unsigned, unsigned>> filters; // added in order
    std::vector<std::pair<unsigned, unsigned>> removed;
    bool clear, join;
    std::vector<uint32_t> received; // raw words of the frames that arrive
};

class Filters : public CanEmu, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filters, WhatArrives)
{
    const FilterCase& c = GetParam();
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    // Clearing also creates the list if there was none. Without an entry socket_SetFilter returns
    // early and the default filter stays, so the cases that expect an empty list to block
    // everything depend on this call.
    ASSERT_EQ(socket_ClearFilter(TR_CAN_0), TR_CAN_OK); // one process may run several cases
    for (const auto& [id, mask] : c.filters)
        ASSERT_EQ(socket_AddFilter(TR_CAN_0, id, mask), TR_CAN_OK);
    for (const auto& [id, mask] : c.removed)
        ASSERT_EQ(socket_RemoveFilter(TR_CAN_0, id, mask), TR_CAN_OK);
    // Adding and removing only edit the library's list. The kernel's filter changes here, so this
    // has to come after the edits and before the first frame is injected.
    ASSERT_EQ(socket_SetFilter(TR_CAN_0, c.join), TR_CAN_OK);
    // The same six frames for every case. Eight digits make an extended identifier, so 00000123
    // differs from 123 only by the flag, and 123#R is the remote request.
    for (const char* frame : {"123#01", "124#02", "7FF#03", "00000123#04", "12345678#05", "123#R"})
        ASSERT_EQ(knob(std::string("inject can0 ") + frame), "ok");
    std::vector<uint32_t> got;
    for (const tr_can_frame_t& f : drain(TR_CAN_0))
        got.push_back(f.can_id_raw);
    EXPECT_EQ(got, c.received);
}

// Flag bits of the raw identifier word: extended and remote request, and the bit that inverts a
// filter when set in its identifier.
constexpr uint32_t kEff = 0x80000000u, kRtr = 0x40000000u, kInv = 0x20000000u;

// A filter lets a frame through when (word & mask) == (id & mask). In JoinNeedsAll, 0x124 passes
// both filters (& 0x7f0 = 0x120, & 0x00f = 0x004), while 0x123 passes the first but gives 0x003
// for the second and is dropped. Without joining, one matching filter is enough, as in Several,
// where 0x124 gets in through 0x100/0x700. Inverted yields exactly the frames that One rejects.
INSTANTIATE_TEST_SUITE_P(
    Lists, Filters,
    ::testing::Values(
        // Without the extended flag in the mask, an extended 0x123 matches too.
        FilterCase{"One", {{0x123, 0x7ff}}, {}, false, false, {0x123, kEff | 0x123, 0x123 | kRtr}},
        // Flags take part in the comparison through the mask.
        FilterCase{"FlagsInMask", {{0x123, kEff | kRtr | 0x7ff}}, {}, false, false, {0x123}},
        FilterCase{"Several",
                   {{0x123, 0x7ff}, {0x7ff, 0x7ff}, {0x100, 0x700}},
                   {},
                   false,
                   false,
                   {0x123, 0x124, 0x7ff, kEff | 0x123, 0x123 | kRtr}},
        FilterCase{"OverlapArrivesOnce",
                   {{0x123, 0x7ff}, {0x120, 0x7f0}},
                   {},
                   false,
                   false,
                   {0x123, 0x124, kEff | 0x123, 0x123 | kRtr}},
        FilterCase{"JoinNeedsAll", {{0x120, 0x7f0}, {0x004, 0x00f}}, {}, false, true, {0x124}},
        FilterCase{"Inverted", {{kInv | 0x123, 0x7ff}}, {}, false, false, {0x124, 0x7ff, kEff | 0x12345678}},
        FilterCase{
            "Extended", {{kEff | 0x12345678, kEff | 0x1fffffff}}, {}, false, false, {kEff | 0x12345678}},
        FilterCase{"EmptyBlocksAll", {}, {}, true, false, {}},
        FilterCase{"RemovedToEmptyBlocksAll", {{0x123, 0x7ff}}, {{0x123, 0x7ff}}, false, false, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CanEmu, NoListChangesNothing)
{
    // can1 never gets a list in this program: the default filter stays.
    ASSERT_EQ(socket_Open(TR_CAN_1), TR_CAN_OK);
    // With no list for can1 the call returns TR_CAN_OK before touching the socket, so the join
    // flag passed here is not applied either.
    ASSERT_EQ(socket_SetFilter(TR_CAN_1, true), TR_CAN_OK);
    ASSERT_EQ(knob("inject can1 123#01"), "ok");
    ASSERT_EQ(knob("inject can1 12345678#01"), "ok");
    EXPECT_EQ(drain(TR_CAN_1).size(), 2u);
}

TEST_F(CanEmu, QueueFullWithoutTimeOutAndTimedOut)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    // Without acknowledgement no frame leaves the device queue. Ten sends fill it, and the
    // eleventh finds no room.
    ASSERT_EQ(knob("ack can0 off"), "ok");
    uint8_t d[8] = {};
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(socket_Send(TR_CAN_0, 0x100 + unsigned(i), d, 8, false, false, 0), TR_CAN_OK) << i;
    // A time-out of 0 reports the full queue at once; the same send with 150 ms keeps trying and
    // reports the time-out instead.
    EXPECT_EQ(socket_Send(TR_CAN_0, 0x200, d, 8, false, false, 0), TR_CAN_EQUEUE_FULL);
    const auto start = Clock::now();
    EXPECT_EQ(socket_Send(TR_CAN_0, 0x200, d, 8, false, false, 150), TR_CAN_ETIMEOUT);
    const long long took = msSince(start);
    // The lower bound catches a wait that ends early. The upper one is generous, so that a loaded
    // machine does not fail the test.
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 2000);
    // The queue drains once acknowledged: a send with a time-out gets through.
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        knob("ack can0 on");
    });
    EXPECT_EQ(socket_Send(TR_CAN_0, 0x201, d, 8, false, false, 5000), TR_CAN_OK);
    later.join();
}

TEST_F(CanEmu, StoppedInterfaceRefusesTheWrite)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    ASSERT_EQ(control_Stop("can0"), TR_CAN_OK);
    uint8_t d[1] = {1};
    // Being down is a different write error from a full queue, so the send gives up at once
    // instead of using its 100 ms.
    EXPECT_EQ(socket_Send(TR_CAN_0, 0x1, d, 1, false, false, 100), TR_CAN_EWRITE);
}

// Datagrams that do not have the form of a classic frame. The wrong-sized ones must each be
// consumed and reported, not stall the socket or pass as frames.
TEST_F(CanEmu, HostileDatagrams)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    // A length field of 15 with 8 data bytes, then 10 bytes, then 20.
    ASSERT_EQ(knob("raw can0 230100000f000000a1a2a3a4a5a6a7a8"), "ok");
    ASSERT_EQ(knob("raw can0 23010000020000000102"), "ok");
    ASSERT_EQ(knob("raw can0 230100000200000001020304050607080910111213"), "ok");
    tr_can_frame_t f;
    std::memset(&f, 0, sizeof f);
    ASSERT_EQ(socket_Read(TR_CAN_0, 1000, &f), TR_CAN_OK);
    // The length field of 15 is cut to 8, and the last byte 0xa8 shows that all the data still
    // arrived.
    EXPECT_EQ(f.can_dlc, 8);
    EXPECT_EQ(f.data[7], 0xa8);
    EXPECT_EQ(socket_Read(TR_CAN_0, 1000, &f), TR_CAN_ESHORT_READ);
    // The read buffer holds 17 bytes, one more than a frame. An overlong datagram therefore comes
    // back as 17 bytes and is refused; with a buffer of 16 it would be cut to size and look valid.
    EXPECT_EQ(socket_Read(TR_CAN_0, 1000, &f), TR_CAN_ESHORT_READ);
}

TEST_F(CanEmu, ErrorFramesAroundBusOff)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    ASSERT_EQ(socket_ShowErrorFrames(TR_CAN_0, true), TR_CAN_OK);
    ASSERT_EQ(knob("busoff can0"), "ok");
    auto got = drain(TR_CAN_0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].is_error);
    // 0x20000000 marks an error frame and 0x40 is the bus-off class. Masking to 11 bits removes
    // the flag, which leaves 0x040 in can_id.
    EXPECT_EQ(got[0].can_id_raw, 0x20000040u);
    EXPECT_EQ(got[0].can_id, 0x040u);
    EXPECT_EQ(got[0].can_dlc, 8);
    // 0xFF takes no restart notice.
    ASSERT_EQ(control_Restart("can0"), TR_CAN_OK);
    EXPECT_TRUE(drain(TR_CAN_0).empty());
    ASSERT_EQ(socket_ShowErrorFrames(TR_CAN_0, false), TR_CAN_OK);
    ASSERT_EQ(knob("busoff can0"), "ok");
    // A data frame sent after the second bus-off shows that the socket still receives, so the
    // missing error frame is down to the filter.
    ASSERT_EQ(knob("inject can0 321#01"), "ok");
    got = drain(TR_CAN_0);
    ASSERT_EQ(got.size(), 1u) << "only the data frame";
    EXPECT_FALSE(got[0].is_error);
}

TEST_F(CanEmu, BlockingReadReleasedByALateFrame)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        knob("inject can0 555#0102");
    });
    tr_can_frame_t f;
    const auto start = Clock::now();
    // A time-out of 0 means wait without limit for a read, unlike for a send, where it means do
    // not wait.
    EXPECT_EQ(socket_Read(TR_CAN_0, 0, &f), TR_CAN_OK);
    // 90 and not 100: the thread may begin its 100 ms sleep before start is taken.
    EXPECT_GE(msSince(start), 90);
    EXPECT_EQ(f.can_id, 0x555u);
    later.join();
}

// ---- waits interrupted by a signal (a handler without SA_RESTART) ------------

std::atomic<int> g_signals{0};

// Does no more than count, since little else is permitted inside a signal handler. The count lets
// tests prove that interruptions really took place.
void onSignal(int)
{
    g_signals++;
}

// Adds a stream of signals aimed at the test thread, so that system calls inside the library
// return early with EINTR. Tests call startSignals() just before the call under test and
// stopSignals() after it.
class Interrupted : public CanEmu {
protected:
    void SetUp() override
    {
        CanEmu::SetUp();
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: every wait comes back with EINTR
        sigaction(SIGUSR1, &sa, &m_old);
        g_signals = 0;
    }
    void TearDown() override
    {
        // The sender must have stopped before the old handler is put back, because the default
        // action of SIGUSR1 ends the process. This also covers a test that returned early from a
        // failed assertion.
        stopSignals();
        sigaction(SIGUSR1, &m_old, nullptr);
        CanEmu::TearDown();
    }

    // SIGUSR1 to this thread every 20 ms until stopSignals().
    void startSignals()
    {
        // Taken here, on the test thread; inside the lambda it would name the signalling thread
        // itself.
        const pthread_t target = pthread_self();
        m_signaller = std::thread([this, target] {
            while (!m_stop) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // May be called twice, by the test and again by TearDown: joinable() is false after the first
    // join. m_stop is not reset, so signals can be started once per test.
    void stopSignals()
    {
        m_stop = true;
        if (m_signaller.joinable())
            m_signaller.join();
    }

    struct sigaction m_old {};
    std::atomic<bool> m_stop{false};
    std::thread m_signaller;
};

// With a signal every 20 ms, a wait that began its 300 ms afresh after each interruption would
// never time out. It would run until the rescue frame at 1500 ms and return TR_CAN_OK, which is
// why the upper bound is 1400.
TEST_F(Interrupted, TimedReadStillEndsOnTime)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    // A rescue frame long after the time-out: a read that stopped counting
    // returns it instead of the time-out.
    std::thread rescue([&] {
        std::this_thread::sleep_for(1500ms);
        knob("inject can0 666#01");
    });
    startSignals();
    tr_can_frame_t f;
    const auto start = Clock::now();
    EXPECT_EQ(socket_Read(TR_CAN_0, 300, &f), TR_CAN_ETIMEOUT);
    const long long took = msSince(start);
    stopSignals();
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 1400);
    // About 15 signals fit into 300 ms; more than 3 is enough to show that the read was
    // interrupted.
    EXPECT_GT(g_signals.load(), 3);
    rescue.join();
}

TEST_F(Interrupted, BlockingReadIsRetried)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    std::thread later([&] {
        // Waits until more than five signals have been handled, so the read has been interrupted
        // repeatedly before its frame comes. After 5 s the frame is sent regardless, so that the
        // read cannot hang for ever.
        tr_testing::waitFor([] { return g_signals.load() > 5; }, 5s);
        knob("inject can0 777#07");
    });
    startSignals();
    tr_can_frame_t f;
    EXPECT_EQ(socket_Read(TR_CAN_0, 0, &f), TR_CAN_OK);
    stopSignals();
    EXPECT_EQ(f.can_id, 0x777u);
    later.join();
}

TEST_F(Interrupted, TimedSendOnAFullQueueEndsOnTime)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    ASSERT_EQ(knob("ack can0 off"), "ok");
    uint8_t d[1] = {0};
    // Fills the queue first, so that the timed send has to wait. The signals start afterwards and
    // do not disturb these ten sends.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(socket_Send(TR_CAN_0, 0x100, d, 1, false, false, 0), TR_CAN_OK);
    startSignals();
    const auto start = Clock::now();
    // The signals may hit the write, the poll or the short pause between attempts. The deadline is
    // fixed once at the start, so none of these may lengthen or shorten the 200 ms.
    EXPECT_EQ(socket_Send(TR_CAN_0, 0x100, d, 1, false, false, 200), TR_CAN_ETIMEOUT);
    const long long took = msSince(start);
    stopSignals();
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 2000);
}

// ---- load ---------------------------------------------------------------------

TEST_F(CanEmu, CangenLoadArrivesInOrder)
{
    ASSERT_EQ(socket_Open(TR_CAN_0), TR_CAN_OK);
    // One frame per millisecond, with identifier and data both counting up from 0. The run has
    // finished before the first read, so all 200 frames must have been held by the socket.
    const auto r =
        tr_testing::run({"cangen", "can0", "-g", "1", "-I", "i", "-L", "8", "-D", "i", "-n", "200"}, peer());
    ASSERT_EQ(r.status, 0) << r.err;
    tr_can_frame_t f;
    for (unsigned i = 0; i < 200; i++) {
        ASSERT_EQ(socket_Read(TR_CAN_0, 5000, &f), TR_CAN_OK) << i;
        // Identifier and first data byte are both checked against the counter, so a lost, repeated
        // or swapped frame fails at its own index.
        ASSERT_EQ(f.can_id, i & 0x7ff) << i;
        ASSERT_EQ(f.data[0], uint8_t(i)) << i;
    }
}

} // namespace
