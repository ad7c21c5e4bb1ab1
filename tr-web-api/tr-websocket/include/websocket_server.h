// WebSocket server transport: listens on a TCP port, broadcasts every
// outgoing message to all open connections as binary frames and hands every
// incoming message, text or binary, to messageSignal. Network I/O runs on a
// thread of its own; messageSignal fires on that thread, so its slots must
// not block for long nor stop this server.
#ifndef TR_WEBSOCKET_SERVER_H
#define TR_WEBSOCKET_SERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "websocket_signal.h"

namespace tr_websocket {

// The listening address when none is given: every IPv4 interface.
inline constexpr const char* kAnyAddress = "0.0.0.0";

class websocket_server {
public:
    websocket_server();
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
    // len is 0; a failure on one connection is logged and skipped.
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
