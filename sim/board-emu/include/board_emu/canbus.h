// The knobs of the CAN bus simulator (board-emu-canbus) for tests: one text
// command per call over its socket, the answer as text (README.md).
// Header only, no link dependency. Threads: one CanBusControl per thread, or
// the caller serialises; each command is its own connection.
#ifndef BOARD_EMU_CANBUS_H
#define BOARD_EMU_CANBUS_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace board_emu {

class CanBusControl {
public:
    explicit CanBusControl(std::string socketPath) : m_path(std::move(socketPath)) {}

    const std::string& path() const { return m_path; }

    // The answer ("ok", "error: ...", or what the command reports); throws
    // when the simulator cannot be reached.
    std::string command(const std::string& text) const
    {
        const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (s < 0 || m_path.size() >= sizeof a.sun_path)
            throw std::runtime_error("canbus: no socket");
        std::memcpy(a.sun_path, m_path.c_str(), m_path.size() + 1);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            throw std::runtime_error("canbus: cannot connect to " + m_path);
        }
        // struct canbus_req: op 7 (a text command), arg, length, port id.
        std::string req(16, '\0');
        const uint32_t head[4] = {7, 0, uint32_t(text.size()), 0};
        std::memcpy(&req[0], head, sizeof head);
        req += text;
        char rep[8 + 8192];
        ssize_t n = -1;
        if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size()))
            n = ::recv(s, rep, sizeof rep, 0);
        ::close(s);
        if (n < 8)
            throw std::runtime_error("canbus: no answer to " + text);
        return std::string(rep + 8, size_t(n - 8));
    }

    // One "key value" of the "state canN" answer, as a number.
    long long state(const std::string& iface, const std::string& key) const
    {
        const std::string s = " " + command("state " + iface) + " ";
        const auto at = s.find(" " + key + " ");
        if (at == std::string::npos)
            throw std::runtime_error("canbus: no " + key + " in " + s);
        return std::stoll(s.substr(at + key.size() + 2));
    }

private:
    std::string m_path;
};

} // namespace board_emu

#endif
