// libtr-gpio through the real libgpiod on the emulated gpiochip0: what each
// call returns and prints, the line it leaves behind and every request and
// level the chip saw (its journal); busy lines held by another process
// (Debian's gpioset), injected failures, and Debian's gpioget and gpioinfo
// reading back what the library wrote.
#include <gpio.h>
#include <tr-gpio-power.h>

#include <board_emu/board_emu.h>
#include <tr_testing/files.h>
#include <tr_testing/process.h>
#include <tr_testing/wait.h>

#include <gpiod.h>
#include <linux/gpio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using board_emu::Board;
using ::testing::HasSubstr;

namespace {

// What the library prints on descriptor 1, for one scope.
class StdoutCapture {
public:
    // Works on the descriptor, so it catches whatever is written to descriptor 1, whoever writes
    // it. The flush comes first, or text the test had already buffered would land in the capture
    // file. While active it holds two extra descriptors, so descriptor counts are taken before it
    // starts and after stop().
    StdoutCapture()
    {
        std::fflush(stdout);
        m_saved = ::dup(1);
        std::FILE* f = std::tmpfile();
        // The duplicate keeps the temporary file alive: tmpfile's file has no name left to reopen
        // it by, and the fclose below closes the stream's own descriptor.
        m_file = ::dup(fileno(f));
        std::fclose(f);
        ::dup2(m_file, 1);
    }
    ~StdoutCapture() { stop(); }
    // Ends the capture and returns its text. A second call, such as the destructor's after an
    // explicit stop, finds m_saved negative and returns an empty string without touching
    // descriptor 1 again.
    std::string stop()
    {
        if (m_saved < 0)
            return "";
        // Flushed while descriptor 1 still leads to the file; after the dup2 below, buffered text
        // would go to the real output and be missing from the result.
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        m_saved = -1;
        std::string text;
        char buf[4096];
        ssize_t n;
        ::lseek(m_file, 0, SEEK_SET);
        // Descriptor 1 shared its file offset with m_file, and the writes moved it to the end.
        // Without the seek above, the first read would return 0 and the text would seem empty.
        while ((n = ::read(m_file, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        ::close(m_file);
        return text;
    }

private:
    // Negative means no capture is active; stop() relies on this.
    int m_saved = -1;
    int m_file = -1;
};

struct LineState {
    bool output = false;
    bool used = false;
    // Stays -1 when the level was not read: the chip could not be opened, the line is in use, or
    // the probe's request failed. It then matches none of the expected states below.
    int level = -1;
    bool operator==(const LineState& o) const
    {
        return output == o.output && used == o.used && level == o.level;
    }
};

// Lets GoogleTest print a mismatch in words, such as "output level 1", instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const LineState& s)
{
    return out << (s.output ? "output" : "input") << (s.used ? " used" : "") << " level " << s.level;
}

// All four have used false, so a comparison with one of them also checks that nobody still holds
// the line.
const LineState In0{false, false, 0}, In1{false, false, 1}, Out0{true, false, 0}, Out1{true, false, 1};

// 54 lines; 20 pulled high and 21 low from outside; 7 an output driving
// high from power-on (the expansion board's power line, on).
class Gpio : public ::testing::Test {
protected:
    // Offsets run from 0 to 53, which is why the tests use 54 and 200 as lines past the chip.
    // GoogleTest makes a new fixture for each test, so no line state carries over from one test to
    // the next.
    void SetUp() override
    {
        board.gpiochip(0, "lines=54 high=20 low=21 out_high=7");
        board.activate();
    }
    void TearDown() override { Board::deactivate(); }

    // The line as the chip has it: direction and use from its information,
    // the level read without a direction (which changes nothing).
    LineState state(int offset)
    {
        LineState s;
        gpiod_chip* chip = gpiod_chip_open("/dev/gpiochip0");
        if (!chip)
            return s;
        gpiod_line* line = gpiod_chip_get_line(chip, static_cast<unsigned>(offset));
        s.output = gpiod_line_direction(line) == GPIOD_LINE_DIRECTION_OUTPUT;
        s.used = gpiod_line_is_used(line);
        // A line in use would refuse a second request as busy, so only its direction and use are
        // reported.
        if (!s.used) {
            // The consumer name matters: journal() and driven() drop entries made by "probe", so
            // looking at a line does not disturb what the tests expect of the library.
            gpiod_line_request_config config = {"probe", GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
            if (gpiod_line_request(line, &config, 0) == 0)
                s.level = gpiod_line_get_value(line);
        }
        // Closing the chip also releases the probe's request, so the line is free again for the
        // call under test.
        gpiod_chip_close(chip);
        return s;
    }
    // "EVENT FLAGS VALUE RESULT CONSUMER" of the library's journal entries
    // for a line (the probe's own left out).
    std::vector<std::string> journal(int offset)
    {
        std::vector<std::string> out;
        const std::vector<Board::GpioEvent> all = board.gpioJournal();
        for (size_t i = m_mark; i < all.size(); i++) {
            const Board::GpioEvent& e = all[i];
            if (e.consumer == "probe" || e.line != offset)
                continue;
            char text[160];
            // Flags 0x1 is a request as input, 0x2 as output and 0x0 one without a direction. A
            // negative value is shown as "-", so an output request at high reads "request 0x2 1 ok
            // tr-gpio". The string from to_string lives until the whole call ends, so its c_str()
            // is still valid here.
            std::snprintf(text, sizeof text, "%s 0x%x %s %s %s", e.event.c_str(), e.flags,
                          e.value < 0 ? "-" : std::to_string(e.value).c_str(), e.result.c_str(),
                          e.consumer.c_str());
            out.push_back(text);
        }
        return out;
    }
    // Later journal() calls show only what comes after this.
    void mark() { m_mark = board.gpioJournal().size(); }
    // Each value the library drove on the line, in order.
    std::vector<int> driven(int offset)
    {
        // Counts successful output requests as well as sets, because requesting a line as an
        // output already drives it. A wrong level there would be a short pulse that the final
        // state does not show. Unlike journal(), this ignores mark() and covers the whole journal
        // of the line.
        std::vector<int> levels;
        for (const Board::GpioEvent& e : board.gpioJournal(offset))
            if (e.consumer != "probe" && e.value >= 0 && e.result == "ok" &&
                (e.event == "set" || (e.event == "request" && (e.flags & GPIOHANDLE_REQUEST_OUTPUT))))
                levels.push_back(e.value);
        return levels;
    }
    // Children are given this board's root, so they work on the same emulated chip as the test: a
    // line one of them holds is busy here, and a level it drives can be read here.
    std::vector<std::string> childEnv() const
    {
        // The peers are Debian's programs: the emulation without the
        // sanitizer runtime.
        return {"LD_PRELOAD=" BOARD_EMU_LIBRARY, "TR_BOARD_EMU=" + board.root()};
    }

    // Must stay declared before board, which is built from its path. Members are destroyed in
    // reverse order, so the directory outlives the board.
    tr_testing::TempDir dir;
    Board board{dir / "board"};
    size_t m_mark = 0; // entries before it are not shown; seq restarts with the board
};

struct Case {
    const char* name;
    std::function<int()> call;
    int line;
    LineState before;
    int result;
    const char* out;
    LineState after;
    std::vector<std::string> journal;
};

const char* const R = "request";

// The expected journals follow the library's steps. gpio_write requests, sets and releases;
// gpio_pin_direction only requests and releases. tr_set_power_mode runs pinOutput and then
// gpio_write, hence two requests and five entries. Arguments refused by value, and lines the chip
// does not have, fail before any request, so their journal is empty.
TEST_F(Gpio, CallsOnLinesInEachState)
{
    // Line 5 is prepared with a probe before each case; 7, 20, 21 as built.
    const std::vector<Case> cases = {
        {"write high on an input",
         [] { return gpio_write(5, 1); },
         5,
         In0,
         0,
         "",
         Out1,
         {"request 0x2 1 ok tr-gpio", "set 0x2 1 ok tr-gpio", "release 0x2 - ok tr-gpio"}},
        {"write low on a high output",
         [] { return gpio_write(7, 0); },
         7,
         Out1,
         0,
         "",
         Out0,
         {"request 0x2 0 ok tr-gpio", "set 0x2 0 ok tr-gpio", "release 0x2 - ok tr-gpio"}},
        {"write high on a high output: no pulse",
         [] { return gpio_write(7, 1); },
         7,
         Out1,
         0,
         "",
         Out1,
         {"request 0x2 1 ok tr-gpio", "set 0x2 1 ok tr-gpio", "release 0x2 - ok tr-gpio"}},
        {"write 2",
         [] { return gpio_write(7, 2); },
         7,
         Out1,
         -1,
         "[tr_gpio] Nonvalid pin value requested\n",
         Out1,
         {}},
        {"write -1",
         [] { return gpio_write(7, -1); },
         7,
         Out1,
         -1,
         "[tr_gpio] Nonvalid pin value requested\n",
         Out1,
         {}},
        {"read an input pulled high",
         [] { return gpio_read(20); },
         20,
         In1,
         1,
         "",
         In1,
         {"request 0x1 - ok tr-gpio", "get 0x1 1 ok tr-gpio", "release 0x1 - ok tr-gpio"}},
        {"read an input pulled low",
         [] { return gpio_read(21); },
         21,
         In0,
         0,
         "",
         In0,
         {"request 0x1 - ok tr-gpio", "get 0x1 0 ok tr-gpio", "release 0x1 - ok tr-gpio"}},
        {"read turns a high output into an input that keeps the level",
         [] { return gpio_read(7); },
         7,
         Out1,
         1,
         "",
         In1,
         {"request 0x1 - ok tr-gpio", "get 0x1 1 ok tr-gpio", "release 0x1 - ok tr-gpio"}},
        {"direction output drives low",
         [] { return gpio_pin_direction(7, 1); },
         7,
         Out1,
         0,
         "",
         Out0,
         {"request 0x2 0 ok tr-gpio", "release 0x2 - ok tr-gpio"}},
        {"direction input",
         [] { return gpio_pin_direction(7, 0); },
         7,
         Out1,
         0,
         "",
         In1,
         {"request 0x1 - ok tr-gpio", "release 0x1 - ok tr-gpio"}},
        {"direction 2",
         [] { return gpio_pin_direction(7, 2); },
         7,
         Out1,
         -1,
         "[tr_gpio] Nonvalid pin direction requested\n",
         Out1,
         {}},
        {"power on from off",
         [] { return tr_gpio_power::tr_set_power_mode(7, 1); },
         7,
         Out1,
         0,
         "",
         Out1,
         {"request 0x2 1 ok tr-gpio", "release 0x2 - ok tr-gpio", "request 0x2 1 ok tr-gpio",
          "set 0x2 1 ok tr-gpio", "release 0x2 - ok tr-gpio"}},
        {"power off",
         [] { return tr_gpio_power::tr_set_power_mode(7, 0); },
         7,
         Out1,
         0,
         "",
         Out0,
         {"request 0x2 0 ok tr-gpio", "release 0x2 - ok tr-gpio", "request 0x2 0 ok tr-gpio",
          "set 0x2 0 ok tr-gpio", "release 0x2 - ok tr-gpio"}},
        {"power 2 leaves the line alone",
         [] { return tr_gpio_power::tr_set_power_mode(7, 2); },
         7,
         Out1,
         -1,
         "[tr_gpio] Nonvalid pin value requested\n",
         Out1,
         {}},
        {"power read of a line on: as it is",
         [] { return tr_gpio_power::tr_get_power_mode(7); },
         7,
         Out1,
         1,
         "",
         Out1,
         {"request 0x0 - ok tr-gpio", "get 0x0 1 ok tr-gpio", "release 0x0 - ok tr-gpio"}},
        {"power read of an input",
         [] { return tr_gpio_power::tr_get_power_mode(21); },
         21,
         In0,
         0,
         "",
         In0,
         {"request 0x0 - ok tr-gpio", "get 0x0 0 ok tr-gpio", "release 0x0 - ok tr-gpio"}},
        {"write past the chip",
         [] { return gpio_write(54, 1); },
         7,
         Out1,
         -1,
         "[tr_gpio] Unable to get GPIO line 54\n",
         Out1,
         {}},
        {"read a negative line",
         [] { return gpio_read(-1); },
         7,
         Out1,
         -1,
         "[tr_gpio] Unable to get GPIO line -1\n",
         Out1,
         {}},
        {"direction past the chip",
         [] { return gpio_pin_direction(200, 1); },
         7,
         Out1,
         -1,
         "[tr_gpio] Unable to get GPIO line 200\n",
         Out1,
         {}},
        {"power past the chip",
         [] { return tr_gpio_power::tr_get_power_mode(54); },
         7,
         Out1,
         -1,
         "[tr_gpio] Unable to get GPIO line 54\n",
         Out1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back the power-on state, so the cases do not depend on their order. The journal
        // restarts with it, so mark() has to come afterwards.
        board.powerCycle();
        // Besides checking the starting state, this probe makes the emulation open its own files
        // before the descriptors are counted; counted earlier, they would look like a leak of the
        // library.
        ASSERT_EQ(state(c.line), c.before);
        mark();
        const int fds = tr_testing::openDescriptors();
        StdoutCapture capture;
        const int result = c.call();
        // Stopped before the later checks, so that their failure messages reach the real output
        // and the capture's own descriptors are closed before the final count.
        EXPECT_EQ(capture.stop(), c.out);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(state(c.line), c.after);
        EXPECT_EQ(journal(c.line), c.journal);
        EXPECT_EQ(tr_testing::openDescriptors(), fds) << "a descriptor stayed open";
    }
}

// Checks the levels on the way, not only the last one. Each tr_set_power_mode drives its value
// three times: in pinOutput's request, in gpio_write's request and in its set. That gives 1, 1, 1
// for on and 0, 0, 0 for off. The read between them is a "get" and adds nothing.
TEST_F(Gpio, PowerCallsDriveOnlyTheLevelTheyKeep)
{
    // Line 7 is on: switching on again, reading it, then off, drives 1, 1
    // and then 0 only; never a 0 while it should stay on.
    ASSERT_EQ(tr_gpio_power::tr_set_power_mode(7, 1), 0);
    ASSERT_EQ(tr_gpio_power::tr_get_power_mode(7), 1);
    ASSERT_EQ(state(7), Out1);
    EXPECT_EQ(driven(7), (std::vector<int>{1, 1, 1}));
    ASSERT_EQ(tr_gpio_power::tr_set_power_mode(7, 0), 0);
    EXPECT_EQ(driven(7), (std::vector<int>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(tr_gpio_power::tr_get_power_mode(7), 0);
    // Still an output after being read: the power read must not change the direction.
    EXPECT_EQ(state(7), Out0);
}

// With no chip to open, each call fails at its first step. gpio_read's message has no path because
// it alone passes false to Line::take, and the texts are compared exactly.
TEST_F(Gpio, NoChip)
{
    Board other(dir / "other"); // no gpiochip declared
    other.activate();
    const std::vector<std::pair<std::function<int()>, std::string>> calls = {
        {[] { return gpio_write(5, 1); }, "[tr_gpio] Unable to open GPIO chip /dev/gpiochip0\n"},
        {[] { return gpio_read(5); }, "[tr_gpio] Unable to open GPIO chip\n"},
        {[] { return gpio_pin_direction(5, 0); }, "[tr_gpio] Unable to open GPIO chip /dev/gpiochip0\n"},
        {[] { return tr_gpio_power::tr_set_power_mode(5, 1); },
         "[tr_gpio] Unable to open GPIO chip /dev/gpiochip0\n"},
        {[] { return tr_gpio_power::tr_get_power_mode(5); },
         "[tr_gpio] Unable to open GPIO chip /dev/gpiochip0\n"},
    };
    (void)state(5); // the emulation's own files open with the first call
    // One count before and one after all five calls: a descriptor left open by any of them would
    // show as a difference.
    const int fds = tr_testing::openDescriptors();
    for (const auto& [call, text] : calls) {
        StdoutCapture capture;
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(capture.stop(), text);
    }
    EXPECT_EQ(tr_testing::openDescriptors(), fds);
}

// Fails one kernel request at a time, from opening the chip to reading the value, so that each
// early return is taken at least once. What had been acquired up to that point must be given back
// by Line's destructor.
TEST_F(Gpio, InjectedFailuresReleaseTheLine)
{
    struct Fault {
        const char* fault;
        std::function<int()> call;
        int result;
        const char* out;
    };
    // tr_set_power_mode appears under two faults because it has two stages. A refused request
    // stops it in pinOutput, with "Unable to set GPIO 5 as output". A refused set gets past
    // pinOutput, which sets nothing after its request, and fails in gpio_write with "Unable to set
    // GPIO 5 HIGH".
    const std::vector<Fault> faults = {
        {"gpiochip0 req=open errno=EACCES", [] { return gpio_write(5, 1); }, -1,
         "[tr_gpio] Unable to open GPIO chip /dev/gpiochip0\n"},
        {"gpiochip0 req=open errno=EACCES", [] { return gpio_read(5); }, -1,
         "[tr_gpio] Unable to open GPIO chip\n"},
        {"gpiochip0 req=line_info", [] { return gpio_read(5); }, -1, "[tr_gpio] Unable to get GPIO line 5\n"},
        {"gpiochip0 req=line_request", [] { return gpio_write(5, 1); }, -1,
         "[tr_gpio] Unable to request GPIO 5 as output\n"},
        {"gpiochip0 req=line_request", [] { return gpio_read(5); }, -1,
         "[tr_gpio] Unable to request GPIO 5 as input\n"},
        {"gpiochip0 req=line_request", [] { return gpio_pin_direction(5, 0); }, -1,
         "[tr_gpio] Unable to set GPIO 5 as input\n"},
        {"gpiochip0 req=line_request", [] { return gpio_pin_direction(5, 1); }, -1,
         "[tr_gpio] Unable to set GPIO 5 as output\n"},
        {"gpiochip0 req=line_request", [] { return tr_gpio_power::tr_set_power_mode(5, 1); }, -1,
         "[tr_gpio] Unable to set GPIO 5 as output\n"},
        {"gpiochip0 req=line_request", [] { return tr_gpio_power::tr_get_power_mode(5); }, -1,
         "[tr_gpio] Unable to request GPIO 5\n"},
        {"gpiochip0 req=set_values", [] { return gpio_write(5, 1); }, -1,
         "[tr_gpio] Unable to set GPIO 5 HIGH\n"},
        {"gpiochip0 req=set_values", [] { return gpio_write(5, 0); }, -1,
         "[tr_gpio] Unable to set GPIO 5 LOW\n"},
        {"gpiochip0 req=set_values", [] { return tr_gpio_power::tr_set_power_mode(5, 1); }, -1,
         "[tr_gpio] Unable to set GPIO 5 HIGH\n"},
        {"gpiochip0 req=get_values", [] { return gpio_read(5); }, -1,
         "[tr_gpio] Unable to read value from GPIO 5\n"},
        {"gpiochip0 req=get_values", [] { return tr_gpio_power::tr_get_power_mode(5); }, -1,
         "[tr_gpio] Unable to read value from GPIO 5\n"},
    };
    for (const Fault& f : faults) {
        // The same fault appears with several calls, so the expected output is added to tell the
        // rows apart.
        SCOPED_TRACE(f.fault + std::string(" / ") + f.out);
        board.clearFaults();
        (void)state(5); // the emulation's own files open with the first call
        // Injected only after the probe above, whose own requests to the chip would otherwise meet
        // the fault.
        board.fault(f.fault);
        const int fds = tr_testing::openDescriptors();
        StdoutCapture capture;
        EXPECT_EQ(f.call(), f.result);
        EXPECT_EQ(capture.stop(), f.out);
        EXPECT_EQ(tr_testing::openDescriptors(), fds) << "a descriptor stayed open";
        // Lifted before the checks below, since state() and gpio_write make the same kinds of
        // request and would fail as well.
        board.clearFaults();
        EXPECT_FALSE(state(5).used);
        EXPECT_EQ(gpio_write(5, 1), 0) << "the line can be requested again";
    }
}

// The holder is a separate process, so the refusal comes from the chip and not from anything the
// library remembers. Opening the chip and looking up the line still work on a busy line; the
// request is the step that fails, as the messages show.
TEST_F(Gpio, LineHeldByAnotherProcessIsBusy)
{
    tr_testing::RunOptions options;
    options.env = childEnv();
    // In signal mode gpioset keeps the line, driven high, until a signal ends it.
    tr_testing::Process holder({"gpioset", "--mode=signal", "gpiochip0", "5=1"}, options);
    // Starting the process does not mean it has the line yet; a library call made too early would
    // succeed.
    ASSERT_TRUE(tr_testing::waitFor([&] { return state(5).used; }, 10s, 5ms))
        << "gpioset did not take line 5";
    const std::vector<std::pair<std::function<int()>, std::string>> calls = {
        {[] { return gpio_write(5, 0); }, "[tr_gpio] Unable to request GPIO 5 as output\n"},
        {[] { return gpio_read(5); }, "[tr_gpio] Unable to request GPIO 5 as input\n"},
        {[] { return gpio_pin_direction(5, 1); }, "[tr_gpio] Unable to set GPIO 5 as output\n"},
        {[] { return tr_gpio_power::tr_set_power_mode(5, 0); }, "[tr_gpio] Unable to set GPIO 5 as output\n"},
        {[] { return tr_gpio_power::tr_get_power_mode(5); }, "[tr_gpio] Unable to request GPIO 5\n"},
    };
    for (const auto& [call, text] : calls) {
        StdoutCapture capture;
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(capture.stop(), text);
    }
    // A refused request must end the call: any set, get or release that got through to the held
    // line would be journaled with another result and fail here.
    for (const Board::GpioEvent& e : board.gpioJournal(5)) {
        if (e.consumer == "tr-gpio") {
            EXPECT_EQ(e.result, "EBUSY") << e.event;
        }
    }
    holder.kill(SIGTERM);
    ASSERT_FALSE(state(5).used) << "gpioset released the line";
    // The level is the 1 that gpioset drove, so none of the refused calls, two of which asked for
    // 0, changed the line.
    EXPECT_EQ(state(5), Out1) << "a released line keeps direction and level";
    EXPECT_EQ(tr_gpio_power::tr_get_power_mode(5), 1);
    EXPECT_EQ(gpio_write(5, 0), 0);
}

// Checks the library against independent programs, in both directions, so that a mistake shared by
// the library and this test's own probe would still show.
TEST_F(Gpio, DebianToolsReadBackWhatWeWrote)
{
    tr_testing::RunOptions options;
    options.env = childEnv();
    ASSERT_EQ(gpio_write(5, 1), 0);
    ASSERT_EQ(gpio_write(6, 0), 0);
    ASSERT_EQ(gpio_pin_direction(8, 1), 0);
    tr_testing::RunResult info = tr_testing::run({"gpioinfo", "gpiochip0"}, options);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("gpiochip0 - 54 lines:"));
    EXPECT_THAT(info.out, ::testing::ContainsRegex("line +5: +unnamed +unused +output +active-high"));
    EXPECT_THAT(info.out, ::testing::ContainsRegex("line +8: +unnamed +unused +output +active-high"));
    EXPECT_THAT(info.out, ::testing::ContainsRegex("line +9: +unnamed +unused +input +active-high"));
    tr_testing::RunResult get = tr_testing::run({"gpioget", "gpiochip0", "5", "6", "8", "20"}, options);
    ASSERT_EQ(get.status, 0) << get.err;
    // In the order asked: 5 was written high, 6 low, 8 made an output driving low, and 20 is
    // pulled high from outside.
    EXPECT_EQ(get.out, "1 0 0 1\n");
    // And the other way: gpioset drives, the library reads.
    ASSERT_EQ(tr_testing::run({"gpioset", "gpiochip0", "9=1"}, options).status, 0);
    EXPECT_EQ(tr_gpio_power::tr_get_power_mode(9), 1);
    EXPECT_EQ(gpio_read(9), 1);
}

} // namespace
