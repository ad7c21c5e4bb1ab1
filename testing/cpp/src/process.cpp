/*
 * Starts programs with fork and exec and collects their output and exit status. Both run() and
 * Process go through spawn(), which returns only once the exec has succeeded and throws the
 * child's own error otherwise. run() lets the program write into files in a temporary directory,
 * waits for it and then reads them. Process keeps the pid and two pipe ends; whichever method
 * reaps the program sets m_pid to -1, so that a pid the system may have reused is never signalled.
 */
#include "tr_testing/process.h"

#include "tr_testing/files.h"
#include "tr_testing/wait.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace tr_testing {

namespace {

// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to the caller; the destructor then closes nothing.
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

int openOrThrow(const std::string& path, int flags)
{
    // O_CLOEXEC keeps this descriptor out of started programs, which get only the copies dup2()
    // makes. The mode matters only when the file is created.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    return fd;
}

const int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC;

// Where the child stopped when it could not start the program.
enum Stage {
    kDup,
    kUnshare,
    kPrivate,
    kMount,
    kChdir,
    kExec
};

// Sent as raw bytes through the report pipe from the child to its parent, in a single write.
struct Failure {
    int stage;
    int error;
    int index; // of the tmpfs, for kMount
};

// The caller's environment with `extra` laid over it. When a name occurs twice in `extra`, the
// later entry wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& entry : extra) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw std::invalid_argument("environment entry is not NAME=VALUE: " + entry);
        }
        // The "=" belongs to the prefix, so "PATH=" does not match "PATHS=/x".
        const std::string prefix = entry.substr(0, equals + 1);
        bool replaced = false;
        for (std::string& existing : env) {
            if (existing.compare(0, prefix.size(), prefix) == 0) {
                existing = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    return env;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged. The closing null
// is the end mark exec needs.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Starts the program with `in`, `out` and `err` (-1: the caller's) as its
// descriptors 0, 1 and 2. Everything the child needs is prepared before the
// fork: after it, in a process that may have threads, the child only makes
// system calls.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& options, int in, int out, int err)
{
    if (argv.empty()) {
        throw std::invalid_argument("no program to run");
    }
    // A copy, because execvp() takes pointers to non-const characters.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    std::vector<std::string> env = mergedEnvironment(options.env);
    std::vector<char*> envp = pointers(env);
    std::vector<std::string> mountData;
    for (const Tmpfs& t : options.tmpfs) {
        mountData.push_back(t.size.empty() ? "" : "size=" + t.size);
    }

    // Tells the parent how the start went. A successful exec closes the child's write end, so the
    // parent reads the end of the pipe; a failed step sends a Failure first.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Kept because close() may change errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0) {
        // Ends the child with _exit(), which skips the exit handlers and stdio buffers copied from
        // the test process.
        auto fail = [&](int stage, int index) {
            const Failure failure{stage, errno, index};
            [[maybe_unused]] const ssize_t n = ::write(report[1], &failure, sizeof failure);
            ::_exit(127);
        };
        // The program gets the signal state a shell would give it.
        sigset_t none;
        // A signal mask and an ignored SIGPIPE both survive exec, and Process ignores SIGPIPE in
        // the test process.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The copies made by dup2() do not inherit close-on-exec, so they stay open in the
        // program.
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || (err >= 0 && ::dup2(err, 2) < 0)) {
            fail(kDup, 0);
        }
        if (!options.tmpfs.empty()) {
            if (::unshare(CLONE_NEWNS) != 0) {
                fail(kUnshare, 0);
            }
            // Mounts made here must not reach the machine's namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                fail(kPrivate, 0);
            }
            for (size_t i = 0; i < options.tmpfs.size(); ++i) {
                const char* data = mountData[i].empty() ? nullptr : mountData[i].c_str();
                if (::mount("tmpfs", options.tmpfs[i].path.c_str(), "tmpfs", 0, data) != 0) {
                    fail(kMount, static_cast<int>(i));
                }
            }
        }
        // Comes after the mounts: entered earlier, a directory under a tmpfs would still be the
        // covered one.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            fail(kChdir, 0);
        }
        // execvp looks the program up on the PATH of the new environment.
        environ = envp.data();
        ::execvp(argp[0], argp.data());
        // Reached only when execvp() failed, as it does not return otherwise.
        fail(kExec, 0);
    }
    ::close(report[1]);
    // The parent's own write end had to be closed first, or the read below would never see the end
    // of the pipe.
    Failure failure{};
    ssize_t n;
    do {
        n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof failure)) {
        return pid; // the descriptor closed on exec: the program runs
    }
    ::waitpid(pid, nullptr, 0);
    // The failed child has been reaped by now, so the exception leaves no zombie.
    std::string what;
    switch (failure.stage) {
    case kDup: what = "redirecting its standard streams"; break;
    case kUnshare: what = "unsharing the mount namespace"; break;
    case kPrivate: what = "making the mounts private"; break;
    case kMount: what = "mounting a tmpfs over " + options.tmpfs[failure.index].path; break;
    case kChdir: what = "entering " + options.cwd; break;
    default: what = "executing it"; break;
    }
    throw std::runtime_error("cannot start " + argv[0] + ": " + what + ": " + std::strerror(failure.error));
}

int exitStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options)
{
    if (options.joinOutput && !options.errorFile.empty()) {
        throw std::invalid_argument("standard error cannot be both joined and sent to a file");
    }
    // Removed on return or on an exception, after the output has been read into the result.
    const TempDir dir;
    if (options.input) {
        writeFile(dir / "in", *options.input);
    }
    // Without input the program reads the end of file at once.
    Fd in(openOrThrow(options.input ? dir / "in" : "/dev/null", O_RDONLY));
    Fd out(openOrThrow(dir / "out", kWriteFlags));
    Fd err(options.joinOutput
               ? -1
               : openOrThrow(options.errorFile.empty() ? dir / "err" : options.errorFile, kWriteFlags));
    // When joined, descriptors 1 and 2 share one file offset, so the two streams keep the order in
    // which they were written and do not overwrite each other.
    const pid_t pid = spawn(argv, options, in.get(), out.get(), options.joinOutput ? out.get() : err.get());
    in.reset();
    out.reset();
    err.reset();

    int status = 0;
    struct rusage usage {};
    // wait4() reaps like waitpid() and also fills in the resource usage.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    RunResult result;
    result.status = exitStatus(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Linux gives ru_maxrss in KiB already.
    result.peakKb = usage.ru_maxrss;
    result.out = readFile(dir / "out");
    if (!options.joinOutput && options.errorFile.empty()) {
        result.err = readFile(dir / "err");
    }
    return result;
}

Process::Process(const std::vector<std::string>& argv, const RunOptions& options)
{
    if (options.joinOutput && !options.errorFile.empty()) {
        throw std::invalid_argument("standard error cannot be both joined and sent to a file");
    }
    // A program that has gone must not take the test with it on a write.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // The Fd objects close the pipe ends if a later step throws; ~Process() does not run for a
    // constructor that failed.
    Fd inRead(in[0]);
    Fd inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    Fd outRead(out[0]);
    Fd outWrite(out[1]);
    Fd err(options.errorFile.empty() ? -1 : openOrThrow(options.errorFile, kWriteFlags));
    m_pid =
        spawn(argv, options, inRead.get(), outWrite.get(), options.joinOutput ? outWrite.get() : err.get());
    // Ownership moves to the members only after spawn() has succeeded. The program's ends close
    // with this scope, so that m_out reaches its end once the program and its heirs have closed
    // theirs.
    m_in = inWrite.release();
    m_out = outRead.release();
}

// Leaves `other` with -1 throughout, so its destructor neither kills the program nor closes the
// pipes.
Process::Process(Process&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_in(std::exchange(other.m_in, -1)),
      m_out(std::exchange(other.m_out, -1)), m_pending(std::move(other.m_pending))
{}

Process::~Process()
{
    // Does nothing when the program has been reaped already.
    kill();
    closeInput();
    if (m_out >= 0) {
        ::close(m_out);
    }
}

bool Process::write(std::string_view text)
{
    // A pipe may take only part of the text, so the rest is tried again. With SIGPIPE ignored, a
    // reader that has gone shows up as an error, as does an input already closed.
    while (!text.empty()) {
        const ssize_t n = ::write(m_in, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Process::closeInput()
{
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
}

// Bytes read past the newline wait in m_pending: a chunk "a\nb" returns "a" and keeps "b" for the
// next call.
std::optional<std::string> Process::readLine(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = m_pending.find('\n')) == std::string::npos) {
        // Worked out anew each round, so a program that sends bits without a newline cannot
        // stretch the limit. With a limit of 0, only a line already in m_pending is returned.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_out, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[65536];
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        m_pending.append(chunk, static_cast<size_t>(n));
    }
    std::string line = m_pending.substr(0, end);
    m_pending.erase(0, end + 1);
    return line;
}

int Process::finish(std::chrono::milliseconds limit)
{
    // Comes first, since a program that reads to the end of its input ends only then.
    closeInput();
    if (m_pid <= 0) {
        return -1;
    }
    int status = 0;
    // With WNOHANG, waitpid() returns 0 while the program runs, so the condition holds once it is
    // reaped and `status` is filled in.
    if (!waitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit)) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    return exitStatus(status);
}

bool Process::running()
{
    // Reaping here drops the exit status; a later finish() returns -1.
    if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
    }
    return m_pid > 0;
}

// Waits without a limit, so `signal` must be one that ends the program.
void Process::kill(int signal)
{
    if (m_pid > 0) {
        ::kill(m_pid, signal);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

} // namespace tr_testing
