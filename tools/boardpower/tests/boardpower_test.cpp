// boardpower as a process on the emulated I2C bus: its arguments and the
// controller's behaviour against the bytes on the bus, the standard output
// and error and the exit status; Debian's i2ctransfer as a second master
// speaking to the same controller.
#include <board_emu/board_emu.h>
#include <tr_testing/files.h>
#include <tr_testing/process.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using board_emu::Board;

namespace {

// The help as the tool must print it, with the address and state values written out instead of
// taken from its headers, so a changed constant shows as a difference. The path is the one the
// tests start the tool with, which it sees as argv[0].
std::string help()
{
    const std::string p = BOARDPOWER;
    return "Usage: " + p + " -w hw_id Value [-v]\nUsage: " + p + " -we hw_id Value [-v]\nUsage: " + p +
           " -wd Value [-v]\nUsage: " + p + " -wde Value [-v]\nUsage: " + p +
           " -r [-v]\n"
           "\t\t-w    Writes a value to the device at the address: 0x10.\n"
           "\t\t-wd   Writes a value to the device at the address: 0x10. HW version is determined "
           "automatically.\n"
           "\t\t-we   Writes a value to the device at the address: 0x10 and check error. Tool return 0 - no "
           "error. 1 - error present.\n"
           "\t\t-wde  Writes a value to the device at the address: 0x10 and check error. Tool return 0 - no "
           "error. 1 - error present. HW version is determined automatically.\n"
           "\t\t-r    Reads a value from a device.\n"
           "\t\t-v    Decodes the received values.\n"
           "Parameters:\n"
           "    hw_id = Expansion board version. The value must be in HEX format. (For example 0x01)\n"
           "    Value = Value in HEX format or in string format. (For example 0x01 or PWR_OFF)\n"
           "\nValue:\n\t\tPWR_OFF = 0x00.\n\t\tPWR_UP = 0x01.\n\t\tPWR_ON = 0x02.\n\t\tPWR_DWN = 0x03.\n"
           "\t\tPWR_DWN_RST = 0x04.\n\t\tVERB = 0xFF.\n"
           "\nExamples:\n\t\tboardpower -w 0x02 PWR_UP\n\t\tboardpower -w 0x1 0x2\n\t\tboardpower -we 0x1 "
           "0x2\n"
           "\t\tboardpower -wd 0x2\n\t\tboardpower -wd PWR_UP\n\t\tboardpower -wde 0x2\n\t\tboardpower -r "
           "-v\n"
           "\t\tboardpower -r\n";
}

// One run of the tool: the arguments, how the controller and the bus behave, and everything that
// must be seen afterwards. The rows are filled by position, so a new field has to be added to each
// of them.
struct Case {
    // Without the program itself, which run puts in front.
    std::vector<std::string> args;
    std::string controller;       // options of "dev 0 0x10 power"; "-": no controller
    std::string fault;            // a line of the faults file
    std::vector<std::string> bus; // "w:e3ad0201", "r:e3ad0200" (what reached the controller)
    std::string out;
    std::string err; // "HELP": the help text
    int status;
};

// Gives each run a board of its own. board points to the latest one, so bus and the trace checks
// speak of the last run and have to come before the next.
class BoardPower : public ::testing::Test {
protected:
    tr_testing::RunResult run(const Case& c)
    {
        // The new board is built before the assignment destroys the old one, so both exist for a
        // moment; the number keeps their directories apart and the traces separate.
        board = std::make_unique<Board>(dir / ("board" + std::to_string(++boards)));
        board->i2cBus(0);
        // "claimed" makes the address one that a kernel driver holds, so selecting it takes the
        // force request.
        if (c.controller != "-")
            board->i2cDevice(0, 0x10, "power", "claimed " + c.controller);
        if (!c.fault.empty())
            board->fault(c.fault);
        std::vector<std::string> argv = {BOARDPOWER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tr_testing::RunOptions options;
        options.env = {"TR_BOARD_EMU=" + board->root()};
        return tr_testing::run(argv, options);
    }
    // The transfers that succeeded on the latest board, in order, as direction and bytes: writing
    // e3 ad 02 01 gives "w:e3ad0201". Address selection and failed transfers are left out, so a
    // write that meets a fault leaves the list empty, while a successful read of no bytes shows as
    // "r:".
    std::vector<std::string> bus() const
    {
        std::vector<std::string> out;
        for (const board_emu::Event& e : board->trace("i2c-0"))
            if ((e.request == "read" || e.request == "write") && e.result == "ok")
                out.push_back(std::string(1, e.dir) + ":" + board_emu::hex(e.data));
        return out;
    }

    // Declared before board, so it is destroyed after it: the directory outlives the board that
    // lies in it.
    tr_testing::TempDir dir;
    std::unique_ptr<Board> board;
    int boards = 0;
};

TEST_F(BoardPower, ArgumentsControllerAndOutcome)
{
    // The controller for rows where its id is not the point. With it, a command for id 5 is
    // answered with error 1 and the value 9 with error 2.
    const std::string id2 = "id=0x02";
    // With -we the exit status is the fourth byte of the report: e3330507 gives 7. A status reply
    // instead is printed as one little-endian number, e3 ad 02 02 as 0x202ADE3. "-vv" and
    // "-verbose" count as "-v" because two characters are compared; "v" does not. With -wd the id
    // is read before the value is parsed, so "zz" leaves a read on the bus and then prints the
    // help. Three bytes are enough to hold the id, two are not. "after=1" lets the first read pass
    // and fails the second.
    const std::vector<Case> cases = {
        // Writes.
        {{"-w", "0x02", "PWR_UP"}, id2, "", {"w:e3ad0201"}, "", "", 0},
        {{"-w", "0x1", "0x2"}, id2, "", {"w:e3ad0102"}, "", "", 0},
        {{"-w", "ff", "VERB"}, id2, "", {"w:e3adffff"}, "", "", 0},
        {{"-w", "0X0a", "04", "-v"}, id2, "", {"w:e3ad0a04"}, "", "", 0},
        {{"-w", "0x02", "PWR_UP"}, id2, "i2c-0 addr=0x10 req=write errno=EREMOTEIO", {}, "", "", 1},
        {{"-w", "0x02", "PWR_UP"}, "-", "", {}, "", "", 1},
        // Refused arguments: the help, nothing on the bus.
        {{}, id2, "", {}, "", "HELP", 1},
        {{"-x"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "0x02"}, id2, "", {}, "", "HELP", 1},
        {{"-wd"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "0x1FF", "1"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "-1", "1"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "+1", "1"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "12G", "1"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "0x", "1"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "", "1"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "2", "0x100"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "2", "PWR_MAX"}, id2, "", {}, "", "HELP", 1},
        {{"-w", "2", "pwr_up"}, id2, "", {}, "", "HELP", 1},
        // Error checks.
        {{"-we", "0x02", "PWR_ON", "-v"},
         id2,
         "",
         {"w:e3ad0202", "r:e3330200"},
         "",
         "Error code = 0x00 (E3_OK)\n",
         0},
        {{"-we", "0x02", "PWR_ON"}, id2, "", {"w:e3ad0202", "r:e3330200"}, "", "", 0},
        {{"-we", "0x05", "2", "-v"},
         id2,
         "",
         {"w:e3ad0502", "r:e3330201"},
         "",
         "Error code = 0x01 (E3_NOK)\n",
         1},
        {{"-we", "0x02", "9", "-vv"},
         id2,
         "",
         {"w:e3ad0209", "r:e3330202"},
         "",
         "Error code = 0x02 (E3_ERR)\n",
         2},
        {{"-we", "0x01", "0x2"}, "reply=e3330502", "", {"w:e3ad0102", "r:e3330502"}, "", "", 2},
        {{"-we", "0x01", "0x2", "v"}, "reply=e3330507", "", {"w:e3ad0102", "r:e3330507"}, "", "", 7},
        {{"-we", "0x01", "0x2", "-v"},
         "reply=e3330507",
         "",
         {"w:e3ad0102", "r:e3330507"},
         "",
         "Error code = 0x07 ()\n",
         7},
        {{"-we", "0x01", "0x2"},
         "reply=e3ad0202",
         "",
         {"w:e3ad0102", "r:e3ad0202"},
         "",
         "Status check error. Ret value: 0x202ADE3",
         2},
        {{"-we", "0x02", "1"},
         "short=3",
         "",
         {"w:e3ad0201", "r:e33302"},
         "",
         "Error get data from i2c device\n",
         1},
        {{"-we", "0x02", "1"},
         id2,
         "i2c-0 addr=0x10 req=read errno=EREMOTEIO",
         {"w:e3ad0201"},
         "",
         "Error get data from i2c device\n",
         1},
        // The hardware id from the controller.
        {{"-wd", "PWR_ON"}, "id=0x03", "", {"r:e3ad0300", "w:e3ad0302"}, "", "", 0},
        {{"-wd", "0x2"}, "reply=e3ad07", "", {"r:e3ad07ff", "w:e3ad0702"}, "", "", 0},
        {{"-wd", "0x2"}, "reply=112233", "", {"r:112233ff", "w:e3ad3302"}, "", "", 0},
        {{"-wd", "0x2"}, "short=3", "", {"r:e3ad02", "w:e3ad0202"}, "", "", 0},
        {{"-wd", "0x2"}, "short=2", "", {"r:e3ad"}, "", "", 1},
        {{"-wd", "0x2"}, "short=0", "", {"r:"}, "", "", 1},
        {{"-wd", "0x2"}, "-", "", {}, "", "", 1},
        {{"-wd", "zz"}, id2, "", {"r:e3ad0200"}, "", "HELP", 1},
        {{"-wde", "0x2", "-v"},
         "id=0x04",
         "",
         {"r:e3ad0400", "w:e3ad0402", "r:e3330400"},
         "",
         "Error code = 0x00 (E3_OK)\n",
         0},
        {{"-wde", "0x2", "-v"},
         "id=0x04",
         "i2c-0 addr=0x10 req=read after=1",
         {"r:e3ad0400", "w:e3ad0402"},
         "",
         "Error get data from i2c device\n",
         1},
        // Reads.
        {{"-r"}, "state=0x02", "", {"r:e3ad0202"}, "E3AD0202\n", "", 0},
        {{"-r", "-v"}, "state=0x02", "", {"r:e3ad0202"}, "", "HW ID = 0x02\nData = 0x02 - PWR_ON\n", 0},
        {{"-r", "-verbose"}, "id=0xab", "", {"r:e3adab00"}, "", "HW ID = 0xab\nData = 0x00 - PWR_OFF\n", 0},
        {{"-r", "v"}, "id=0xab", "", {"r:e3adab00"}, "E3ADAB00\n", "", 0},
        {{"-r", "-v"}, "reply=e3ad0207", "", {"r:e3ad0207"}, "", "HW ID = 0x02\nData = 0x07 - \n", 0},
        {{"-r", "-v"}, "reply=e3ad02ff", "", {"r:e3ad02ff"}, "", "HW ID = 0x02\nData = 0xff - \n", 0},
        {{"-r", "-v"}, "reply=e3330a0b", "", {"r:e3330a0b"}, "", "HW ID = 0x0A\nError code = 0x0B\n", 0},
        {{"-r", "-v"},
         "reply=05ad0202",
         "",
         {"r:05ad0202"},
         "",
         "Error. Wrong data header 0x 5. Must be 0xE3\n",
         1},
        {{"-r", "-v"}, "reply=e3770000", "", {"r:e3770000"}, "", "Error. Wrong data type 0x77.\n", 1},
        {{"-r"}, id2, "i2c-0 addr=0x10 req=read", {}, "\n", "", 1},
        {{"-r"}, "short=3", "", {"r:e3ad02"}, "\n", "", 1},
        {{"-r"}, "-", "", {}, "\n", "", 1},
        {{"-r", "-v"}, "short=1", "", {"r:e3"}, "", "Error get data from i2c device\n", 1},
        // A short reply is judged as far as it goes: a wrong header or type
        // shows in the bytes that came.
        {{"-r", "-v"},
         "reply=05ad0202 short=1",
         "",
         {"r:05"},
         "",
         "Error. Wrong data header 0x 5. Must be 0xE3\n",
         1},
        {{"-r", "-v"}, "reply=e3770000 short=2", "", {"r:e377"}, "", "Error. Wrong data type 0x77.\n", 1},
        {{"-r", "-v"}, "reply=e3ad0207 short=3", "", {"r:e3ad02"}, "", "Error get data from i2c device\n", 1},
        {{"-r", "-v"}, "-", "", {}, "", "Error get data from i2c device\n", 1},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args)
            name += a + " ";
        // Names the row in failure messages, since all rows share this one test.
        SCOPED_TRACE(name + "/ " + c.controller + " / " + c.fault);
        const tr_testing::RunResult r = run(c);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // "HELP" stands for the long text, which keeps the rows readable.
        EXPECT_EQ(r.err, c.err == "HELP" ? help() : c.err);
        // Compares order as well as content: -wde must read the id, write the command and then
        // read the report.
        EXPECT_EQ(bus(), c.bus);
        // Every access selects the claimed controller by force.
        EXPECT_TRUE(board->trace("i2c-0", "i2c_slave").empty()) << "plain I2C_SLAVE on a claimed address";
    }
}

// Two programs take turns on one board, so each must understand the state and the reports that the
// other one's commands leave behind.
TEST_F(BoardPower, DebianI2ctransferSpeaksToTheSameController)
{
    // Of this row only the arguments and the controller matter, as just the status is checked. The
    // board stays in place for the whole test: the later programs are started through
    // tr_testing::run because the fixture's run would replace it.
    ASSERT_EQ(run({{"-w", "0x02", "PWR_ON"}, "id=0x02", "", {}, "", "", 0}).status, 0);
    tr_testing::RunOptions peer;
    // Unlike the environment for the tool, this one also preloads the emulator's library, so that
    // a program from the system reaches the emulated bus.
    peer.env = {"TR_BOARD_EMU=" + board->root(), "LD_PRELOAD=" BOARD_EMU_LIBRARY};
    // -f selects the address by force, -y skips the confirmation, 0 is the bus, and r4@0x10 reads
    // four bytes from the controller.
    tr_testing::RunResult r = tr_testing::run({"i2ctransfer", "-f", "-y", "0", "r4@0x10"}, peer);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0xe3 0x33 0x02 0x00\n") << "the report of the tool's command";
    // The same four bytes the tool would send: header, status type, hardware id 2 and the value 3,
    // PWR_DWN.
    r = tr_testing::run({"i2ctransfer", "-f", "-y", "0", "w4@0x10", "0xe3", "0xad", "0x02", "0x03"}, peer);
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool reads the state i2ctransfer set, after its report.
    tr_testing::RunOptions own;
    own.env = {"TR_BOARD_EMU=" + board->root()};
    r = tr_testing::run({BOARDPOWER, "-r"}, own);
    // The first read after a write returns the report on that write, here type 0x33 with error 0.
    // It is used up by this, so the next read gives the state.
    EXPECT_EQ(r.out, "E3330200\n");
    r = tr_testing::run({BOARDPOWER, "-r", "-v"}, own);
    // The tool itself had set PWR_ON, 2, so a 3 can only come from i2ctransfer's command.
    EXPECT_EQ(r.err, "HW ID = 0x02\nData = 0x03 - PWR_DWN\n");
    // The driver holds 0x10: without force i2ctransfer and i2cget are refused.
    r = tr_testing::run({"i2ctransfer", "-y", "0", "r4@0x10"}, peer);
    EXPECT_NE(r.status, 0);
    r = tr_testing::run({"i2cget", "-y", "0", "0x10"}, peer);
    EXPECT_NE(r.status, 0);
    // The system's text for EBUSY, looked for in the output of i2cget, whose result replaced that
    // of i2ctransfer in r. It shows that the refusal is due to the claimed address and not to a
    // missing bus or device.
    EXPECT_THAT(r.err, ::testing::HasSubstr("Device or resource busy"));
}

} // namespace
