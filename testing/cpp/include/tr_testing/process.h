// Programs run from tests as a user runs them: argv without a shell, real
// files and pipes, optionally inside a private mount namespace.
// Threads: run() and Process may be used from any thread; a Process object
// itself from one thread at a time. Lifetime: a Process ends (SIGKILL) and
// reaps its program when it goes, unless it has ended already.
#ifndef TR_TESTING_PROCESS_H
#define TR_TESTING_PROCESS_H

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_testing {

// A tmpfs mounted over `path` in the program's private mount namespace.
struct Tmpfs {
    std::string path;
    std::string size; // a tmpfs size such as "64m"; empty: the default
};

struct RunOptions {
    std::string cwd;                  // working directory; empty: the caller's
    std::vector<std::string> env;     // NAME=VALUE over the caller's environment
    std::optional<std::string> input; // run() only: standard input; none: empty
    bool joinOutput = false;          // standard error into the standard output
    std::string errorFile;            // standard error into this file instead
    // Not empty: the program runs in a mount namespace of its own (it needs
    // root) with these tmpfs mounted, in order, before the working directory
    // is entered. Nothing mounted there is seen outside.
    std::vector<Tmpfs> tmpfs;
};

struct RunResult {
    int status = -1;    // exit status; -1 when a signal ended the program
    int signal = 0;     // the signal that ended it, 0 when it exited
    std::string out;    // standard output (with standard error when joined)
    std::string err;    // standard error, unless joined or sent to a file
    int64_t peakKb = 0; // largest resident size of the program or any
                        // descendant it waited for, in KiB
};

// Runs argv[0], looked up on the PATH of the program's environment, and
// waits for it. Output goes through files, so a large output cannot stall
// it. Throws std::runtime_error when the program cannot be started (with
// the reason: not found, a failed mount, ...).
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program that runs beside the test: its standard input and output are
// pipes to this object; its standard error is the test's own unless the
// options say otherwise. Writing to a program that has gone fails rather
// than raising SIGPIPE (the signal is ignored in the test process).
class Process {
public:
    // Throws std::runtime_error like run().
    explicit Process(const std::vector<std::string>& argv, const RunOptions& options = {});
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    // -1 once it has been reaped.
    pid_t pid() const { return m_pid; }
    // Whether it still runs; one that has ended is reaped.
    bool running();
    // Writes all of `text`; false when the program no longer reads.
    bool write(std::string_view text);
    // The program then reads the end of its input.
    void closeInput();
    // The next line of its output without the newline; none at the end of
    // the output or after `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Closes its input, gives it `limit` to end, then ends it with SIGKILL;
    // the exit status as in RunResult::status.
    int finish(std::chrono::milliseconds limit);
    // Sends it `signal` and waits for it to end (reaping it): SIGTERM lets a
    // server take its workers along.
    void kill(int signal = SIGKILL);

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
};

} // namespace tr_testing

#endif
