/*
 * Performs the HTTP upgrade and the WebSocket framing by hand over one blocking socket. Whatever
 * arrives is appended by fill() to m_buffer, from which readResponse() cuts the HTTP head and
 * nextFrame() cuts whole frames, so the answer has to be read before the first frame. A descriptor
 * of -1 means there is no connection: sends then do nothing, and reads that need more bytes fail
 * at once.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tr_websocket::test {

namespace {

// Ends after a header line, without the blank line that closes the request, so that handshake()
// can add more headers first.
constexpr const char* kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

} // namespace

int RawFrame::closeCode() const
{
    if (opcode != 8 || payload.size() < 2) {
        return -1;
    }
    // The code is in network byte order: 0x03 0xE8 gives 3 * 256 + 232 = 1000. Without the casts,
    // a byte such as 0xE8 could be sign-extended and spoil the result.
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

RawPeer::RawPeer(int port, int receiveBuffer)
{
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) {
        return;
    }
    if (receiveBuffer > 0) {
        // Has to come before connect(), since TCP settles its window scaling while the connection
        // is set up.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

RawPeer::~RawPeer()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void RawPeer::sendRaw(const std::string& bytes)
{
    std::size_t done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        // send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection
        // closed by the server an error here instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

int RawPeer::handshake(const std::vector<std::string>& headers, std::chrono::milliseconds limit)
{
    std::string request = kUpgrade;
    for (const std::string& line : headers) {
        request += line + "\r\n";
    }
    sendRaw(request + "\r\n");
    return readResponse(limit);
}

int RawPeer::readResponse(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) {
            return 0;
        }
    }
    m_response = m_buffer.substr(0, end + 4);
    // Just the head is removed: frames the server sent right behind it may have come in the same
    // read, and stay for nextFrame().
    m_buffer.erase(0, end + 4);
    // "HTTP/1.1 101 Switching Protocols"
    const std::size_t space = m_response.find(' ');
    return space == std::string::npos ? 0 : std::atoi(m_response.c_str() + space + 1);
}

// The length is given apart from any payload, so a test can announce more than it sends. Up to 125
// it fits in the second byte, up to 65535 it takes two more bytes, and beyond that eight. For 300
// the bytes are 0xFE 0x01 0x2C, where 0xFE is the mask bit plus 126.
std::string RawPeer::frameHeader(int opcode, std::uint64_t length, bool fin)
{
    std::string header;
    header += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
    if (length < 126) {
        header += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
        header += static_cast<char>(0x80 | 126);
        header += static_cast<char>(length >> 8);
        header += static_cast<char>(length & 0xff);
    } else {
        header += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((length >> shift) & 0xff);
        }
    }
    header.append(reinterpret_cast<const char*>(kMask), sizeof kMask);
    return header;
}

void RawPeer::sendFrame(int opcode, const std::string& payload, bool fin)
{
    std::string frame = frameHeader(opcode, payload.size(), fin);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The key repeats every four bytes: "Hi" (0x48 0x69) goes out as 0x7F 0x93.
        frame += static_cast<char>(payload[i] ^ static_cast<char>(kMask[i % 4]));
    }
    sendRaw(frame);
}

bool RawPeer::fill(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{m_fd, POLLIN, 0};
    // The check on the time left must precede poll(), which takes a negative timeout as waiting
    // without end. Less than a millisecond left is rounded to 0 and counts as expired.
    if (m_fd < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t n = read(m_fd, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawFrame> RawPeer::nextFrame(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Bytes stay in m_buffer until the whole frame is there, so a call that runs out of time loses
    // nothing and a later one can go on with the same frame. Frames already buffered are returned
    // even after the deadline.
    const auto need = [&](std::size_t bytes) {
        while (m_buffer.size() < bytes) {
            if (!fill(deadline)) {
                return false;
            }
        }
        return true;
    };
    if (!need(2)) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(m_buffer[i]); };
    std::size_t header = 2;
    // Drops the mask bit. Servers send unmasked frames, so the payload is taken to start right
    // after the length, with no key between.
    std::uint64_t length = byte(1) & 0x7f;
    if (length == 126) {
        header = 4;
        if (!need(header)) {
            return std::nullopt;
        }
        length = (byte(2) << 8) | byte(3);
    } else if (length == 127) {
        header = 10;
        if (!need(header)) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            length = (length << 8) | byte(i);
        }
    }
    // With 0x82 0x7E 0x01 0x00 at the front, the length is 256 and the frame is complete at 4 +
    // 256 = 260 bytes.
    if (!need(header + length)) {
        return std::nullopt;
    }
    RawFrame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0f;
    frame.payload = m_buffer.substr(header, length);
    m_buffer.erase(0, header + length);
    return frame;
}

int RawPeer::closeCode(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto frame = nextFrame(left);
        if (!frame) {
            return -1;
        }
        // Every other frame is dropped, pings included, and none is answered. A close frame
        // without a code gives -1, just as a stream that ends does.
        if (frame->opcode == 8) {
            return frame->closeCode();
        }
    }
}

} // namespace tr_websocket::test
