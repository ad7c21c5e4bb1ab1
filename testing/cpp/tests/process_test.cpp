// Programs run from tests: real processes, real files and pipes, and a
// private mount namespace (run as root, like the updater's tests).
#include "tr_testing/files.h"
#include "tr_testing/process.h"
#include "tr_testing/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <stdexcept>

using namespace std::chrono_literals;
using tr_testing::RunOptions;
using tr_testing::RunResult;

namespace {

// One row of the table below: what to run, and the exact status and streams it must give. The rows
// are filled by position, so the order of the fields matters.
struct RunCase {
    // Becomes part of the generated test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    std::vector<std::string> argv;
    RunOptions options;
    int status;
    std::string out;
    std::string err;
};

class TrTestingRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TrTestingRun, CapturesStatusAndStreams)
{
    const RunCase& c = GetParam();
    const RunResult r = tr_testing::run(c.argv, c.options);
    EXPECT_EQ(r.status, c.status);
    // Zero means the program exited by itself; one ended by a signal has status -1 and the
    // signal's number here.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

RunOptions joined()
{
    RunOptions o;
    o.joinOutput = true;
    return o;
}

RunOptions withInput(const std::string& input)
{
    RunOptions o;
    o.input = input;
    return o;
}

RunOptions withEnv(std::vector<std::string> env)
{
    RunOptions o;
    o.env = std::move(env);
    return o;
}

RunOptions inDir(const std::string& dir)
{
    RunOptions o;
    o.cwd = dir;
    return o;
}

// The explicit length 4 in InputGiven carries the NUL through: x, NUL, y and newline. In
// JoinedInOrder the line written to standard error must appear between the other two, and err
// stays empty. NoShellInArguments expects its text back unexpanded because echo is started
// directly, while the environment case names sh itself to have the variables expanded.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrTestingRun,
    ::testing::Values(
        RunCase{"Separate", {"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, "out\n", "err\n"},
        RunCase{"JoinedInOrder", {"sh", "-c", "echo a; echo b >&2; echo c"}, joined(), 0, "a\nb\nc\n", ""},
        RunCase{"InputGiven", {"cat"}, withInput(std::string("x\0y\n", 4)), 0, std::string("x\0y\n", 4), ""},
        RunCase{"NoInputIsEmptyNotTheTerminal", {"cat"}, {}, 0, "", ""},
        RunCase{"NoShellInArguments", {"echo", "$HOME", "a;b", "*"}, {}, 0, "$HOME a;b *\n", ""},
        RunCase{"EnvironmentAddedAndReplaced",
                {"sh", "-c", "echo $TR_ADDED $HOME"},
                withEnv({"TR_ADDED=1", "HOME=/elsewhere"}),
                0,
                "1 /elsewhere\n",
                ""},
        RunCase{"WorkingDirectory", {"pwd"}, inDir("/usr/share"), 0, "/usr/share\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrTestingRunProgram, LooksTheProgramUpOnThePathItIsGiven)
{
    const tr_testing::TempDir dir;
    tr_testing::writeFile(dir / "tr-hello", "#!/bin/sh\necho hello from $0\n");
    // Without an execute bit the script could not be started, even by root.
    std::filesystem::permissions(dir / "tr-hello", std::filesystem::perms(0755));
    // The directory is on the PATH given to the program, not on the test's own, so finding
    // tr-hello shows which of the two is searched. The script prints $0, the path it was started
    // by, which tells the file that was found.
    const RunResult r = tr_testing::run({"tr-hello"}, withEnv({"PATH=" + dir.path() + ":/usr/bin:/bin"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello from " + (dir / "tr-hello") + "\n");
}

TEST(TrTestingRunProgram, ReportsTheSignalThatEndedIt)
{
    // $$ is the shell's own process id: it ends itself after the echo, and the output written
    // before that must still arrive.
    const RunResult r = tr_testing::run({"sh", "-c", "echo before; kill -TERM $$"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "before\n");
}

TEST(TrTestingRunProgram, LargeOutputDoesNotStallTheProgram)
{
    // Both amounts are far above the usual 64 KiB of a pipe. Reading only after the exit would
    // block the first head, and reading standard output to its end first would block the second,
    // since the shell keeps that stream open meanwhile.
    const RunResult r =
        tr_testing::run({"sh", "-c", "head -c 4194304 /dev/zero; head -c 3000000 /dev/zero >&2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(4194304, '\0'));
    EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(TrTestingRunProgram, StandardErrorIntoAFile)
{
    const tr_testing::TempDir dir;
    RunOptions o;
    o.errorFile = dir / "err.log";
    const RunResult r = tr_testing::run({"sh", "-c", "echo out; echo logged >&2"}, o);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tr_testing::readFile(dir / "err.log"), "logged\n");
}

TEST(TrTestingRunProgram, PeakResidentSizeCountsDescendantsItWaitedFor)
{
    // 64 MiB touched by a grandchild, behind a shell.
    const RunResult big =
        tr_testing::run({"sh", "-c", "/usr/bin/python3 -c 'b = bytearray(64 << 20)'; true"});
    ASSERT_EQ(big.status, 0) << big.err;
    // 64 << 20 bytes are 65536 KiB, so the array alone reaches this bound. The trailing "true" in
    // the command gives the shell something left to do after python3, so it stays as the parent in
    // between.
    EXPECT_GE(big.peakKb, 64 * 1024);
    const RunResult small = tr_testing::run({"true"});
    EXPECT_GT(small.peakKb, 0);
    // The figure must belong to this run: one carried over from the big program would be at least
    // 64 * 1024.
    EXPECT_LT(small.peakKb, 64 * 1024);
}

TEST(TrTestingRunProgram, ProgramsGetTheDefaultSigpipe)
{
    // Process ignores SIGPIPE in the test process; programs must not inherit that.
    tr_testing::Process({"true"}).finish(10s);
    // signal returns the previous handler, so this proves that SIGPIPE is ignored here and leaves
    // it so. Otherwise the mask checked below would be clear without run doing anything for it.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);
    const RunResult r = tr_testing::run({"grep", "SigIgn", "/proc/self/status"});
    // The line reads "SigIgn:", a tab and a hexadecimal mask; the text after the colon is parsed.
    std::istringstream fields(r.out.substr(r.out.find(':') + 1));
    unsigned long long ignored = 0;
    fields >> std::hex >> ignored;
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so 0x1000 must be clear.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(TrTestingRunProgram, WhatCannotStartIsAnErrorWithTheReason)
{
    try {
        tr_testing::run({"tr-no-such-program"});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("tr-no-such-program"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
    // A directory that cannot be entered is a failure to start, like the missing program. The
    // calls below are refused for what they ask: a variable without "=", an empty command, and
    // contradictory options.
    EXPECT_THROW(tr_testing::run({"true"}, inDir("/nonexistent")), std::runtime_error);
    EXPECT_THROW(tr_testing::run({"true"}, withEnv({"NOEQUALS"})), std::invalid_argument);
    EXPECT_THROW(tr_testing::run({}), std::invalid_argument);
    // Joining and errorFile each give standard error a different destination, so the two together
    // are refused.
    RunOptions both = joined();
    both.errorFile = "/dev/null";
    EXPECT_THROW(tr_testing::run({"true"}, both), std::invalid_argument);
}

TEST(TrTestingProcess, TalksThroughItsPipes)
{
    tr_testing::Process cat({"cat"});
    EXPECT_GT(cat.pid(), 0);
    // The last piece has no newline, so readLine can hand out two lines and must hold "part" back.
    ASSERT_TRUE(cat.write("first\nsecond\npart"));
    EXPECT_EQ(cat.readLine(20s), "first");
    EXPECT_EQ(cat.readLine(20s), "second");
    // A timeout returns nullopt but loses nothing: "part" is kept and the next call completes it
    // with "ial" to "partial".
    EXPECT_EQ(cat.readLine(100ms), std::nullopt) << "no newline yet";
    ASSERT_TRUE(cat.write("ial\n"));
    EXPECT_EQ(cat.readLine(20s), "partial");
    // cat sees the end of its input and exits, so the next nullopt comes from the end of its
    // output, not from the 20 s running out.
    cat.closeInput();
    EXPECT_EQ(cat.readLine(20s), std::nullopt) << "end of its output";
    EXPECT_EQ(cat.finish(20s), 0);
    EXPECT_EQ(cat.pid(), -1);
}

TEST(TrTestingProcess, OneThatDoesNotEndIsKilled)
{
    tr_testing::Process sleeper({"sleep", "600"});
    EXPECT_TRUE(sleeper.running());
    // -1 stands for a program that had to be killed when the limit passed; one that ends in time
    // gives its exit status, as cat does above.
    EXPECT_EQ(sleeper.finish(100ms), -1);
    EXPECT_FALSE(sleeper.running());
    tr_testing::Process other({"sleep", "600"});
    other.kill();
    EXPECT_EQ(other.pid(), -1);
    EXPECT_FALSE(other.write("to nobody\n")) << "fails instead of raising SIGPIPE";
}

TEST(TrTestingProcess, KilledWithAChosenSignalAndSeenToEnd)
{
    // The shell reports the TERM it traps, so the signal must be the one asked for.
    const tr_testing::TempDir dir;
    // The path follows the script as an argument and so becomes $0, which avoids quoting it inside
    // the script. The loop sleeps in short steps because a shell runs a trap only after its
    // foreground command ends: one long sleep would delay the reaction to TERM.
    tr_testing::Process server({"sh", "-c",
                                "trap 'echo term > \"$0\"; exit 0' TERM; echo up; "
                                "while :; do sleep 0.05; done",
                                dir / "got"});
    // "up" is printed after the trap is set; a signal sent before this line arrives could end the
    // shell without writing the file.
    ASSERT_EQ(server.readLine(20s), "up");
    server.kill(SIGTERM);
    // Read without waiting, which relies on kill returning after the shell has run its trap and
    // ended.
    EXPECT_EQ(tr_testing::readFile(dir / "got"), "term\n");
    tr_testing::Process quick({"true"});
    // Neither finish nor kill is called here: running notices the end by itself, and from then on
    // pid gives -1.
    EXPECT_TRUE(tr_testing::waitFor([&] { return !quick.running(); }, 20s));
    EXPECT_EQ(quick.pid(), -1);
}

TEST(TrTestingProcess, MovedObjectOwnsTheProgram)
{
    tr_testing::Process first({"cat"});
    // Taken before the move, since the moved-from object no longer knows it.
    const pid_t pid = first.pid();
    tr_testing::Process second(std::move(first));
    EXPECT_EQ(second.pid(), pid);
    EXPECT_EQ(first.pid(), -1); // NOLINT(bugprone-use-after-move): states what is left
    ASSERT_TRUE(second.write("moved\n"));
    EXPECT_EQ(second.readLine(20s), "moved");
}

TEST(TrTestingProcess, StandardErrorJoinedOrIntoAFile)
{
    RunOptions o = joined();
    tr_testing::Process together({"sh", "-c", "echo to-err >&2"}, o);
    EXPECT_EQ(together.readLine(20s), "to-err");
    const tr_testing::TempDir dir;
    RunOptions f;
    f.errorFile = dir / "err";
    tr_testing::Process apart({"sh", "-c", "echo to-file >&2; echo done"}, f);
    EXPECT_EQ(apart.readLine(20s), "done");
    EXPECT_EQ(apart.finish(20s), 0);
    EXPECT_EQ(tr_testing::readFile(dir / "err"), "to-file\n");
}

// --- Private mount namespace ------------------------------------------------------------

TEST(TrTestingMountNamespace, TmpfsHidesAPlaceOnlyForTheProgram)
{
    const tr_testing::TempDir dir;
    tr_testing::writeFile(dir / "outside", "seen outside only");
    RunOptions o;
    // Each entry is a place and a size limit, here left empty.
    o.tmpfs = {{dir.path(), ""}};
    o.cwd = dir.path();
    // The first ls prints nothing because the new tmpfs covers "outside"; the second lists the
    // file just made, so the whole output is one line.
    const RunResult r = tr_testing::run({"sh", "-c", "ls -A; echo made > inside; ls -A"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "inside\n") << "the working directory is entered after the mounts";
    // "inside" was written to the tmpfs and went away with it; the real directory is as it was.
    EXPECT_EQ(tr_testing::listTree(dir.path()), (std::vector<std::string>{"outside"}));
}

TEST(TrTestingMountNamespace, SizeLimitAndSeveralPlaces)
{
    const tr_testing::TempDir a;
    const tr_testing::TempDir b;
    RunOptions o;
    o.tmpfs = {{a.path(), "1m"}, {b.path(), ""}};
    // $0 and $1 are the two places. 1m is 1048576 bytes, so writing 2000000 fails in the first and
    // its echo is skipped, while the second takes them all. The last command mounts once more over
    // the second place, which shows that the program may make mounts of its own.
    const RunResult r = tr_testing::run({"sh", "-c",
                                         "head -c 2000000 /dev/zero > \"$0/f\" && echo a-unlimited; "
                                         "head -c 2000000 /dev/zero > \"$1/f\" && echo b-unlimited; "
                                         "mount -t tmpfs tmpfs \"$1\" && echo nested",
                                         a.path(), b.path()},
                                        o);
    EXPECT_EQ(r.out, "b-unlimited\nnested\n") << r.err;
    EXPECT_TRUE(tr_testing::listTree(a.path()).empty());
    EXPECT_TRUE(tr_testing::listTree(b.path()).empty()) << "a mount inside stays inside";
}

TEST(TrTestingMountNamespace, FailedMountIsAnErrorNamingThePlace)
{
    RunOptions o;
    // The mount point does not exist, so mounting fails and the error must reach the caller as an
    // exception, not as an exit status of "true".
    o.tmpfs = {{"/nonexistent/tr-place", ""}};
    try {
        tr_testing::run({"true"}, o);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/tr-place"), std::string::npos) << e.what();
    }
}

} // namespace
