// A WebSocket client spoken byte by byte over a TCP socket on loopback, for
// what no well-behaved client library does: chosen Origin headers, frames
// left unfinished, a peer that never reads.
#ifndef TR_WEBSOCKET_TEST_RAW_PEER_H
#define TR_WEBSOCKET_TEST_RAW_PEER_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tr_websocket::test {

struct RawFrame {
    int opcode = 0;
    bool fin = true;
    std::string payload;
    // For a close frame: its status code, -1 when it carries none.
    int closeCode() const;
};

class RawPeer {
public:
    // Connects to 127.0.0.1:port; receiveBuffer > 0 sets SO_RCVBUF first.
    explicit RawPeer(int port, int receiveBuffer = 0);
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer();

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Sends an upgrade request with these extra header lines and returns the
    // status code of the answer (0 when none came within the limit).
    int handshake(const std::vector<std::string>& headers = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads the head of an HTTP answer; its status code (0 when none came).
    int readResponse(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The answer's header lines, as received.
    const std::string& response() const { return m_response; }

    void sendRaw(const std::string& bytes);
    // One masked frame, as a client must send it.
    void sendFrame(int opcode, const std::string& payload, bool fin = true);
    // The header (and masking key) of a masked frame of `length` bytes.
    static std::string frameHeader(int opcode, std::uint64_t length, bool fin = true);

    // The next frame from the server; nullopt at the end of the stream or
    // after the limit.
    std::optional<RawFrame> nextFrame(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads past data frames to the close frame; its code, or -1 when the
    // stream ended without one (or the limit passed).
    int closeCode(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    // Reads more bytes into the buffer; false at the end or after the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    std::string m_buffer;
    std::string m_response;
};

// A key for masking; any will do.
inline constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

} // namespace tr_websocket::test

#endif
