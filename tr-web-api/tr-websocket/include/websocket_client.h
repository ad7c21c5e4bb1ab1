// WebSocket client transport: one connection to a server, text frames out,
// every incoming message (text or binary) to messageSignal. Network I/O runs
// on a thread of its own, on which all three signals fire; their slots must
// not block for long nor stop this client. The thread ends when the
// connection closes or fails; reconnecting is a new start().
#ifndef TR_WEBSOCKET_CLIENT_H
#define TR_WEBSOCKET_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "websocket_signal.h"

namespace tr_websocket {

class websocket_client {
public:
    websocket_client();
    // Disconnects the slots of all three signals, then stops.
    ~websocket_client();
    websocket_client(const websocket_client&) = delete;
    websocket_client& operator=(const websocket_client&) = delete;

    // Starts connecting to ws://host:port. False (and an "[E]" line) when the
    // address is rejected; success or failure of the connection itself is
    // learned through openSignal or closeSignal.
    bool start(const std::string& host, uint16_t port);
    // Closes the connection with 1000 "shutdown" and joins the thread; the
    // object may be started again.
    void stop();
    // One text frame. False when not connected, len is 0 or the library
    // refuses the frame (logged).
    bool send(const char* data, size_t len);
    bool isConnected() const;

    Signal<const std::string&> messageSignal;
    Signal<> openSignal;
    Signal<> closeSignal;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tr_websocket

#endif
