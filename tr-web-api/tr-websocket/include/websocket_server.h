// WebSocket server transport: listens on a TCP port, broadcasts every
// outgoing message to all open connections as binary frames and hands every
// incoming message, text or binary, to messageSignal. Network I/O runs on a
// thread of its own; messageSignal fires on that thread, so its slots must
// not block for long nor stop this server.
//
// Browsers may connect only from pages of the board itself or of an allowed
// origin (ServerOptions); the limits there keep one peer from taking the
// memory, the descriptors or the log of the process.
#ifndef TR_WEBSOCKET_SERVER_H
#define TR_WEBSOCKET_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "websocket_signal.h"

namespace tr_websocket {

// The listening address when none is given: every IPv4 interface.
inline constexpr const char* kAnyAddress = "0.0.0.0";

// The limits of one server; the defaults suit parameter messages of a few
// kilobytes. Every breach is reported with one "[W]" line (rate-limited).
struct ServerOptions {
    // A longer incoming message closes its connection with 1009; a request
    // announcing a longer HTTP body is answered with 413.
    std::size_t maxMessageSize = 1024 * 1024;
    // Outgoing data queued for one connection: a broadcast that would pass
    // it while the connection's socket is full (its peer takes nothing)
    // closes that connection with 1008, and the others go on. A peer that
    // reads gets room for bursts, up to four times this; a message to a
    // connection with nothing queued passes whatever its length.
    std::size_t maxUnsentBytes = 1024 * 1024;
    // Connections at once (until each is gone, closing ones included); a
    // handshake beyond it is answered with HTTP 503. As many more may be in
    // their handshake; when another comes, the oldest of those is closed.
    std::size_t maxConnections = 64;
    // How long an incoming message may take from its first frame to its
    // last; a connection still inside one after this is closed with 1008.
    // Zero: no limit.
    std::chrono::milliseconds frameTimeLimit{10000};
    // Full origins ("http://lab-pc:8080") whose pages may connect besides
    // the board's own (its host name, interface addresses, localhost). The
    // environment variable TR_WS_ALLOWED_ORIGINS, read at construction,
    // adds more, comma-separated. Handshakes without an Origin header (nor
    // the Sec-WebSocket-Origin of the drafts of versions 7 and 8) come from
    // programs and are not checked; any other origin gets HTTP 403.
    std::vector<std::string> allowedOrigins;
};

class websocket_server {
public:
    explicit websocket_server(const ServerOptions& options = ServerOptions());
    // Disconnects the slots of messageSignal, then stops.
    ~websocket_server();
    websocket_server(const websocket_server&) = delete;
    websocket_server& operator=(const websocket_server&) = delete;

    // Returns once the network thread listens on address:port or has given
    // up (an "[E]" line; isRun() stays false). Port 0 takes a free port, see
    // listeningPort(). One object serves one start-stop cycle: start after
    // stop is refused.
    void start(uint16_t port, const std::string& address = kAnyAddress);
    // Closes every connection with 1000 "shutdown" and joins the thread.
    // Harmless when not running.
    void stop();
    // One binary frame to every open connection. False when not running or
    // len is 0; a failure on one connection is logged and skipped. Any
    // thread: the bytes are copied at once and the network thread hands them
    // to the connections, in the order of the calls.
    bool send(const char* data, size_t len);
    bool isRun() const;
    // The bound port while running, else 0.
    uint16_t listeningPort() const;

    Signal<const std::string&> messageSignal;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tr_websocket

#endif
