// Diagnostic lines that peers can provoke: what they quote is made safe to
// print, and how many there are is limited, since a peer can cause one per
// message or per connection, thousands a second.
#ifndef TR_WEBSOCKET_LOG_LINES_H
#define TR_WEBSOCKET_LOG_LINES_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "tr_diag.h"

namespace tr_websocket::detail {

// Received text for a log line: control bytes escaped so that a peer can
// neither break the line nor forge further lines; cut to `limit` bytes.
inline std::string printable(std::string_view text, std::size_t limit)
{
    std::string out;
    out.reserve(std::min(text.size(), limit));
    for (const char c : text) {
        if (out.size() >= limit) {
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// A token bucket: up to `burst` lines pass at once, then one per `interval`.
// Thread-safe; one limiter per kind of line and per object that prints it.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogLimiter(unsigned burst = 20, std::chrono::milliseconds interval = std::chrono::seconds(1))
        : m_burst(burst), m_interval(interval.count() > 0 ? Clock::duration(interval) : Clock::duration(1)),
          m_tokens(burst)
    {}
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Whether a line may be printed at `now`. When it may, `dropped` is the
    // number of lines held back since the last one that passed.
    bool admit(Clock::time_point now, std::uint64_t& dropped)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tokens == m_burst) {
            // A full bucket earns nothing while it waits.
            m_refilled = now;
        } else {
            const auto earned = (now - m_refilled) / m_interval;
            if (earned > 0) {
                const auto sum = static_cast<std::uint64_t>(m_tokens) + static_cast<std::uint64_t>(earned);
                m_tokens = sum > m_burst ? m_burst : static_cast<unsigned>(sum);
                m_refilled += m_interval * earned;
            }
        }
        if (m_tokens == 0) {
            ++m_dropped;
            return false;
        }
        --m_tokens;
        dropped = m_dropped;
        m_dropped = 0;
        return true;
    }

    bool admit(std::uint64_t& dropped) { return admit(Clock::now(), dropped); }

private:
    std::mutex m_mutex;
    const unsigned m_burst;
    const Clock::duration m_interval;
    unsigned m_tokens;
    Clock::time_point m_refilled{};
    std::uint64_t m_dropped = 0;
};

} // namespace tr_websocket::detail

// Prints a diagnostic line (TR_ERROR or TR_WARNING with its arguments) when
// the limiter admits it, preceded by a "[W]" count of the lines it held back.
#define TR_WS_LIMITED(limiter, ...)                                                                          \
    do {                                                                                                     \
        std::uint64_t trWsDropped_ = 0;                                                                      \
        if ((limiter).admit(trWsDropped_)) {                                                                 \
            if (trWsDropped_ > 0) {                                                                          \
                TR_WARNING("%llu similar lines left out", static_cast<unsigned long long>(trWsDropped_));    \
            }                                                                                                \
            __VA_ARGS__;                                                                                     \
        }                                                                                                    \
    } while (0)

#endif
