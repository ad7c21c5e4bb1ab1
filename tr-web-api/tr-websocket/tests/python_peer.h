// A ws_peer.py process (Debian's python3-websockets) driven from a test:
// commands in on its stdin, events out of its stdout.
#ifndef TR_WEBSOCKET_TEST_PYTHON_PEER_H
#define TR_WEBSOCKET_TEST_PYTHON_PEER_H

#include <tr_testing/process.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tr_websocket::test {

struct PeerEvent {
    std::string event; // "open", "message", "close", ... ("" when none came)
    std::string kind;  // "text" or "binary"
    std::string data;  // the message's bytes
    int code = -1;     // close code, -1 when none
    std::string reason;
    int port = 0;
    int opened = 0;
    int received = 0;
};

class PythonPeer {
public:
    static PythonPeer client(int port);
    static PythonPeer server();
    static PythonPeer swarm(int port, int count);

    PythonPeer(PythonPeer&& other) noexcept = default;
    PythonPeer& operator=(PythonPeer&&) = delete;

    // The next event, or an empty one after the limit.
    PeerEvent next(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Skips events until one named so arrives (empty after the limit).
    PeerEvent waitFor(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(20));

    void sendText(const std::string& text);
    void sendBinary(const std::string& bytes);
    void close(int code, const std::string& reason);
    // Ends the process at once: the peer vanishes without a closing handshake.
    void kill();

private:
    explicit PythonPeer(const std::vector<std::string>& args);
    void command(const std::string& json);

    tr_testing::Process m_process;
};

std::string url(int port);

} // namespace tr_websocket::test

#endif
