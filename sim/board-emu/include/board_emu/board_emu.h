// Emulated board for tests: builds a board root for the preload library
// board-emu (libboard-emu.so), injects faults and reads back what crossed
// the emulated wires. Header only, no link dependency: everything here is
// plain files under the root (formats in sim/board-emu/README.md), so the
// library and this header stay independent of each other's layout.
//
// Lifetime: a Board owns nothing but its path; the directory is the
// caller's (a tr_testing::TempDir, say). Activation is process-wide: the
// preload library reads TR_BOARD_EMU on every call, so `activate()` in an
// in-process test switches the emulation on for the whole process until
// `deactivate()`. Threads: building a root is not thread-safe; `trace()`,
// `inflight()` and `fault()` may be called while other threads or processes
// use the board (the library appends under its own lock; a line being
// appended while read is skipped as incomplete).
#ifndef BOARD_EMU_BOARD_EMU_H
#define BOARD_EMU_BOARD_EMU_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace board_emu {

// One traced event: a wire message (I2C message, SPI part, MII register
// access, LED trigger write) or a non-data request (address selection, SPI
// settings). Trace line: "SEQ PID XFER RESOURCE REQUEST ADDR DIR DATA RESULT".
struct Event {
    uint64_t seq = 0;     // board-wide order
    long pid = 0;         // process that made the request
    uint64_t xfer = 0;    // events of one system call share it
    std::string resource; // "i2c-0", "spidev1.0", "eth0", "/sys/.../trigger"
    std::string request;  // "i2c_smbus", "i2c_rdwr", "read", "write", "i2c_slave", ...
    int addr = -1;        // I2C address, MII PHY address, SPI part index; -1: none
    char dir = '-';       // 'r', 'w' or '-'
    std::vector<uint8_t> data;
    std::string result; // "ok" or the errno name ("ENXIO", "EINVAL", ...)
};

// Highest number of descriptors open and requests in flight at once, per
// resource, since the board was built (or `clearTrace()`).
struct Peak {
    int open = 0;
    int inflight = 0;
};

inline std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<uint8_t> unhex(const std::string& text)
{
    std::vector<uint8_t> out;
    if (text == "-")
        return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// For programs (benchmarks) that need the emulation from their first call:
// re-executes the program with `library` in front of LD_PRELOAD unless it is
// there already. Returns only when it is there, or false when exec failed.
inline bool preloadSelf(char** argv, const char* library)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, library))
        return true;
    std::string value = library;
    if (preload && *preload)
        value += std::string(":") + preload;
    ::setenv("LD_PRELOAD", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    return false;
}

class Board {
public:
    // `root` is created when missing; an existing board.conf is kept.
    explicit Board(std::string root) : m_root(std::move(root))
    {
        makeDirs(m_root);
        append("board.conf", "");
    }

    const std::string& root() const { return m_root; }
    std::string path(const std::string& name) const { return m_root + "/" + name; }

    // One line of board.conf as it stands (see the README for the format).
    void line(const std::string& text) { append("board.conf", text + "\n"); }
    // "i2c BUS [nack=enxio|eremoteio] [claimed=0x1a,...] [latency_us=N]"
    void i2cBus(int bus, const std::string& options = "")
    {
        line("i2c " + std::to_string(bus) + sep(options));
    }
    // "dev BUS ADDR MODEL [...]": mcp4706, mcp4716, mcp4726, regs, recorder, script
    void i2cDevice(int bus, int address, const std::string& model, const std::string& options = "")
    {
        char addr[8];
        std::snprintf(addr, sizeof addr, "0x%02x", address & 0xff);
        line("dev " + std::to_string(bus) + " " + addr + " " + model + sep(options));
    }
    // "spi BUS CS [modes=0xff] [bits=8,16,32] [max_speed=N] [latency_us=N]": a loopback
    void spidev(int bus, int cs, const std::string& options = "")
    {
        line("spi " + std::to_string(bus) + " " + std::to_string(cs) + sep(options));
    }
    // "phy IFNAME [addr=1] [regN=0xVVVV ...] [latency_us=N]"
    void phy(const std::string& ifname, const std::string& options = "")
    {
        line("phy " + ifname + sep(options));
    }
    // A file below the emulated /sys: `sysPath` starts with "/sys/".
    void sysFile(const std::string& sysPath, const std::string& content)
    {
        write(sysPath.substr(1), content);
    }
    // An LED trigger file: the triggers listed, `active` in brackets.
    void ledTrigger(const std::string& sysPath, const std::vector<std::string>& triggers,
                    const std::string& active)
    {
        std::string text;
        for (const std::string& t : triggers)
            text += (text.empty() ? "" : " ") + (t == active ? "[" + t + "]" : t);
        sysFile(sysPath, text + "\n");
    }
    // The trigger file's current text, first line without the newline.
    std::string sysText(const std::string& sysPath) const
    {
        std::string text = read(sysPath.substr(1));
        return text.substr(0, text.find('\n'));
    }
    // `devPath` (e.g. "/dev/ttyPS1") opens as the slave side of a new
    // pseudo-terminal; returns the master descriptor, owned by the caller.
    int pty(const std::string& devPath)
    {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("board_emu: no pseudo-terminal: " + std::string(std::strerror(errno)));
        line("map " + devPath + " " + ::ptsname(master));
        return master;
    }

    // One fault line: "RESOURCE [addr=0x60] [req=NAME] [errno=NAME|N]
    // [once|always|after=N] [delay_us=N]". Takes effect on the next request.
    void fault(const std::string& text) { append("faults", text + "\n"); }
    void clearFaults() { write("faults", ""); }

    std::vector<Event> trace() const
    {
        std::vector<Event> events;
        std::istringstream in(read("trace"));
        std::string l;
        while (std::getline(in, l)) {
            if (in.eof())
                break; // no newline yet: still being written
            std::istringstream f(l);
            Event e;
            std::string addr, dir, data;
            if (!(f >> e.seq >> e.pid >> e.xfer >> e.resource >> e.request >> addr >> dir >> data >>
                  e.result))
                continue;
            e.addr = addr == "-" ? -1 : static_cast<int>(std::stol(addr, nullptr, 0));
            e.dir = dir[0];
            e.data = unhex(data);
            events.push_back(std::move(e));
        }
        return events;
    }
    // Events of one resource (and request, when given), in order.
    std::vector<Event> trace(const std::string& resource, const std::string& request = "") const
    {
        std::vector<Event> out;
        for (Event& e : trace())
            if (e.resource == resource && (request.empty() || e.request == request))
                out.push_back(std::move(e));
        return out;
    }
    void clearTrace()
    {
        write("trace", "");
        write("inflight", "");
    }

    std::map<std::string, Peak> inflight() const
    {
        std::map<std::string, Peak> peaks;
        std::istringstream in(read("inflight"));
        std::string resource;
        Peak p;
        while (in >> resource >> p.open >> p.inflight)
            peaks[resource] = p;
        return peaks;
    }

    // What a device model shows of itself (mcp23017: "opens", "selects",
    // "writes", "reads", "written", "double_open", "regs" as hex from
    // register 0, "pins" as 0xBBAA): ROOT/devices/i2c-BUS-0xADDR as key and
    // value; empty before the model has been set up.
    std::map<std::string, std::string> deviceState(int bus, int address) const
    {
        char name[40];
        std::snprintf(name, sizeof name, "devices/i2c-%d-0x%02x", bus, address & 0xff);
        std::map<std::string, std::string> state;
        std::istringstream in(read(name));
        std::string key, value;
        while (in >> key >> value)
            state[key] = value;
        return state;
    }
    // Power-cycles the board: every device back to its declared power-on
    // state (and its counters to 0) at the next request, as for a module
    // plugged in again. board.conf gains a comment line, which restarts it.
    void powerCycle()
    {
        static int cycles = 0;
        line("# power cycle " + std::to_string(++cycles) + " " + std::to_string(::getpid()));
    }

    // "gpiochip N [lines=54] [label=zynq_gpio] [high=3,5] [low=4] [out_high=7]":
    // /dev/gpiochipN, v1 interface. `high`/`low`: inputs driven from outside;
    // `out_high`: outputs driving high at power-on.
    void gpiochip(int chip = 0, const std::string& options = "")
    {
        line("gpiochip " + std::to_string(chip) + sep(options));
    }
    // The chip's journal: requests (flags, consumer, the level an output
    // starts at), releases, levels set and read, in order; line -1: all.
    // Line: "SEQ PID LINE EVENT FLAGS VALUE RESULT CONSUMER".
    struct GpioEvent {
        uint64_t seq = 0;
        long pid = 0;
        int line = 0;
        std::string event;  // "request", "release", "set", "get"
        uint32_t flags = 0; // GPIOHANDLE_REQUEST_* of the handle
        int value = -1;     // level asked or read; -1: none
        std::string result; // "ok" or the errno name
        std::string consumer;
    };
    std::vector<GpioEvent> gpioJournal(int line = -1, int chip = 0) const
    {
        std::vector<GpioEvent> events;
        std::istringstream in(read("gpiochip" + std::to_string(chip) + ".journal"));
        std::string l;
        while (std::getline(in, l)) {
            if (in.eof())
                break; // no newline yet: still being written
            std::istringstream f(l);
            GpioEvent e;
            std::string flags, value;
            if (!(f >> e.seq >> e.pid >> e.line >> e.event >> flags >> value >> e.result >> e.consumer))
                continue;
            e.flags = static_cast<uint32_t>(std::stoul(flags, nullptr, 0));
            e.value = value == "-" ? -1 : std::stoi(value);
            if (line < 0 || e.line == line)
                events.push_back(std::move(e));
        }
        return events;
    }
    // The reserved-memory driver: its sysfs base and size (hexadecimal, as
    // the driver writes them) and /dev/tr_resmem as a sparse file of `size`
    // bytes below the root. Returns that file's path.
    std::string reservedMemory(uint64_t base, uint64_t size)
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx\n", static_cast<unsigned long long>(base));
        sysFile("/sys/class/misc/tr_resmem/base", text);
        std::snprintf(text, sizeof text, "0x%llx\n", static_cast<unsigned long long>(size));
        sysFile("/sys/class/misc/tr_resmem/size", text);
        const std::string file = path("resmem");
        write("resmem", "");
        if (::truncate(file.c_str(), static_cast<off_t>(size)) != 0)
            throw std::runtime_error("board_emu: cannot size " + file + ": " + std::strerror(errno));
        line("map /dev/tr_resmem " + file);
        return file;
    }

    // TR_BOARD_EMU for this process (and the programs it starts).
    void activate() const { ::setenv("TR_BOARD_EMU", m_root.c_str(), 1); }
    static void deactivate() { ::unsetenv("TR_BOARD_EMU"); }

private:
    static std::string sep(const std::string& options) { return options.empty() ? "" : " " + options; }

    static void makeDirs(const std::string& dir)
    {
        for (size_t at = 1; at != std::string::npos;) {
            at = dir.find('/', at + 1);
            const std::string part = dir.substr(0, at);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("board_emu: cannot make " + part + ": " + std::strerror(errno));
        }
    }
    void write(const std::string& name, const std::string& text,
               std::ios::openmode mode = std::ios::trunc) const
    {
        const std::string file = path(name);
        const size_t slash = file.rfind('/');
        makeDirs(file.substr(0, slash));
        std::ofstream out(file, std::ios::binary | std::ios::out | mode);
        out << text;
        if (!out.flush())
            throw std::runtime_error("board_emu: cannot write " + file);
    }
    void append(const std::string& name, const std::string& text) const { write(name, text, std::ios::app); }
    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_root;
};

} // namespace board_emu

#endif
