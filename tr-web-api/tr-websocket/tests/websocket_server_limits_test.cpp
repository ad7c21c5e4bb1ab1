// The server transport against pages of other origins and against peers
// that abuse it: real handshakes and frames over loopback, and a server in a
// process of its own for what can only be watched from outside.
#include "websocket_client.h"
#include "websocket_server.h"

#include <gtest/gtest.h>
#include <tr_testing/process.h>
#include <tr_testing/stderr_capture.h>
#include <tr_testing/wait.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "python_peer.h"
#include "raw_peer.h"

namespace tr_websocket {
namespace {

using namespace std::chrono_literals;
using test::Inbox;
using test::RawFrame;
using test::RawPeer;

constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kAllowedVariable = "TR_WS_ALLOWED_ORIGINS";

// A started server whose received messages are collected.
struct Served {
    explicit Served(const ServerOptions& options = ServerOptions()) : server(options)
    {
        server.messageSignal.connect([this](const std::string& m) { received.add(m); });
        server.start(0, kLoopback);
        port = server.listeningPort();
    }
    Inbox received;
    websocket_server server;
    int port = 0;
};

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Sets an environment variable for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : m_name(name)
    {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() { unsetenv(m_name); }

private:
    const char* m_name;
};

// --- Origins -------------------------------------------------------------------

struct OriginCase {
    const char* label;
    const char* origin;      // the Origin header, nullptr: none
    const char* environment; // TR_WS_ALLOWED_ORIGINS, nullptr: unset
    const char* optioned;    // ServerOptions::allowedOrigins, nullptr: none
    int status;
    const char* header = "Origin";
};

const OriginCase kOriginCases[] = {
    {"no_origin_a_program", nullptr, nullptr, nullptr, 101},
    {"foreign", "http://evil.example", nullptr, nullptr, 403},
    {"opaque_null", "null", nullptr, nullptr, 403},
    {"dns_rebinding_names_the_foreign_host", "http://evil.example:50001", nullptr, nullptr, 403},
    {"foreign_ending_in_localhost", "http://localhost.evil.example", nullptr, nullptr, 403},
    {"foreign_starting_with_loopback", "http://127.0.0.1.evil.example", nullptr, nullptr, 403},
    {"foreign_user_at_localhost", "http://evil.example@localhost", nullptr, nullptr, 403},
    {"list_of_two", "http://localhost http://evil.example", nullptr, nullptr, 403},
    {"path_after_origin", "http://localhost/page", nullptr, nullptr, 403},
    {"extension_page", "chrome-extension://abcdefgh", nullptr, nullptr, 403},
    {"other_scheme_on_localhost", "ftp://localhost", nullptr, nullptr, 403},
    {"localhost", "http://localhost:8080", nullptr, nullptr, 101},
    {"localhost_any_case", "HTTPS://LocalHost", nullptr, nullptr, 101},
    {"localhost_fully_qualified", "http://localhost.", nullptr, nullptr, 101},
    {"loopback_v4", "http://127.0.0.1:50001", nullptr, nullptr, 101},
    {"loopback_v4_whole_range", "http://127.1.2.3", nullptr, nullptr, 101},
    {"loopback_v6", "http://[::1]:8080", nullptr, nullptr, 101},
    {"loopback_v6_written_long", "http://[0:0:0:0:0:0:0:1]", nullptr, nullptr, 101},
    {"loopback_v4_mapped", "http://[::ffff:127.0.0.1]", nullptr, nullptr, 101},
    {"bad_ipv6_literal", "http://[::1", nullptr, nullptr, 403},
    {"port_out_of_range", "http://localhost:65536", nullptr, nullptr, 403},
    {"listed_needs_the_list", "http://lab-pc:8080", nullptr, nullptr, 403},
    {"listed_in_environment", "http://lab-pc:8080", " http://other:1 ,HTTP://LAB-PC:8080/", nullptr, 101},
    {"listed_in_options", "http://lab-pc:8080", nullptr, "http://lab-pc:8080", 101},
    {"listed_other_port", "http://lab-pc:8081", "http://lab-pc:8080", nullptr, 403},
    {"listed_other_scheme", "https://lab-pc:8080", "http://lab-pc:8080", nullptr, 403},
    {"listed_default_port", "http://lab-pc", "http://lab-pc:80", nullptr, 101},
    {"listed_ipv6_written_differently", "http://[fd00::99]:8080", "http://[FD00:0::99]:8080", nullptr, 101},
    {"list_entries_that_are_no_origins", "http://evil.example", "evil.example,*,null", nullptr, 403},
    // The header of the drafts of versions 7 and 8, which browsers of their
    // day sent instead.
    {"draft_header_foreign", "http://evil.example", nullptr, nullptr, 403, "Sec-WebSocket-Origin"},
    {"draft_header_null", "null", nullptr, nullptr, 403, "Sec-WebSocket-Origin"},
    {"draft_header_localhost", "http://localhost:8080", nullptr, nullptr, 101, "Sec-WebSocket-Origin"},
};

class WsOrigins : public testing::TestWithParam<OriginCase> {};

TEST_P(WsOrigins, OnlyTheBoardsOwnPagesAndListedOnesMayConnect)
{
    const OriginCase& c = GetParam();
    ScopedEnvironment environment(kAllowedVariable, c.environment);
    ServerOptions options;
    if (c.optioned) {
        options.allowedOrigins = {c.optioned};
    }
    tr_testing::StderrCapture stderrCapture;
    int status = 0;
    std::vector<std::string> received;
    {
        Served served(options);
        ASSERT_TRUE(served.server.isRun());
        RawPeer peer(served.port);
        ASSERT_TRUE(peer.connected());
        std::vector<std::string> headers;
        if (c.origin) {
            headers.push_back(std::string(c.header) + ": " + c.origin);
        }
        status = peer.handshake(headers);
        // A page that got through can talk; one that did not is cut off.
        peer.sendFrame(1, "hello");
        if (status == 101) {
            EXPECT_TRUE(served.received.waitFor(1));
        } else {
            EXPECT_FALSE(peer.nextFrame().has_value()); // the stream ends
        }
        received = served.received.messages();
    }
    const std::string log = stderrCapture.stop();

    EXPECT_EQ(status, c.status);
    // One line for a refusal, quoting the origin, and one for each entry of
    // the list that is no origin.
    const std::size_t badEntries = std::string(c.label) == "list_entries_that_are_no_origins" ? 3 : 0;
    EXPECT_EQ(count(log, "[W] {websocket_server.cpp:"), badEntries + (c.status == 101 ? 0 : 1)) << log;
    if (c.status == 101) {
        EXPECT_EQ(received, std::vector<std::string>{"hello"});
    } else {
        EXPECT_TRUE(received.empty());
        EXPECT_NE(log.find(std::string("for a page of \"") + c.origin + "\""), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(WsServer, WsOrigins, testing::ValuesIn(kOriginCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The addresses this machine's interfaces have, loopback aside, as they
// appear in an origin.
std::vector<std::string> interfaceHosts()
{
    std::vector<std::string> hosts;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return hosts;
    }
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = "";
        if (entry->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                      sizeof text);
            hosts.push_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                      sizeof text);
            hosts.push_back(std::string("[") + text + "]");
        }
    }
    freeifaddrs(list);
    return hosts;
}

TEST(WsOriginsOfThisBoard, ItsHostNameInAnyCaseIsItsOwn)
{
    Served served;
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::string upper = name;
    for (char& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    RawPeer peer(served.port);
    EXPECT_EQ(peer.handshake({"Origin: http://" + upper + ":8080"}), 101);
}

TEST(WsOriginsOfThisBoard, ItsInterfaceAddressesAreItsOwnAndTheirNeighboursAreNot)
{
    const std::vector<std::string> hosts = interfaceHosts();
    if (hosts.empty()) {
        GTEST_SKIP() << "no interface besides loopback to take an address from";
    }
    Served served;
    for (const std::string& host : hosts) {
        RawPeer peer(served.port);
        EXPECT_EQ(peer.handshake({"Origin: http://" + host + ":8080"}), 101) << host;
    }
    // Another machine of the same network is foreign.
    for (const std::string& host : hosts) {
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
            continue;
        }
        address.s_addr = htonl(ntohl(address.s_addr) ^ 1u);
        char neighbour[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, neighbour, sizeof neighbour);
        if (std::find(hosts.begin(), hosts.end(), neighbour) != hosts.end()) {
            continue;
        }
        tr_testing::StderrCapture stderrCapture;
        RawPeer peer(served.port);
        EXPECT_EQ(peer.handshake({std::string("Origin: http://") + neighbour + ":8080"}), 403) << neighbour;
        stderrCapture.stop();
        break;
    }
}

// A browser of the drafts of versions 7 and 8 names its page in
// Sec-WebSocket-Origin; one of version 13 in Origin. Either may not name a
// foreign page, whatever the other says.
TEST(WsOriginsOfThisBoard, PagesOfTheDraftVersionsAreCheckedToo)
{
    struct DraftCase {
        const char* version;
        std::vector<std::string> headers;
        int status;
    };
    const DraftCase cases[] = {
        {"8", {"Sec-WebSocket-Origin: http://evil.example"}, 403},
        {"7", {"Sec-WebSocket-Origin: http://evil.example"}, 403},
        {"8", {"Origin: http://localhost", "Sec-WebSocket-Origin: http://evil.example"}, 403},
        {"13", {"Origin: http://localhost", "Sec-WebSocket-Origin: http://evil.example"}, 403},
        {"8", {"Sec-WebSocket-Origin: http://evil.example", "Origin: http://localhost"}, 403},
        {"8", {"Sec-WebSocket-Origin: http://localhost"}, 101},
        {"7", {"Sec-WebSocket-Origin: http://127.0.0.1:8080"}, 101},
        {"8", {}, 101},
    };
    Served served;
    tr_testing::StderrCapture stderrCapture;
    std::size_t admitted = 0;
    for (const DraftCase& c : cases) {
        RawPeer peer(served.port);
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: " +
                              std::string(c.version) + "\r\n";
        for (const std::string& line : c.headers) {
            request += line + "\r\n";
        }
        peer.sendRaw(request + "\r\n");
        const int status = peer.readResponse();
        EXPECT_EQ(status, c.status) << c.version << " " << request;
        // What a refused page sends is not heard.
        peer.sendFrame(1, std::string("from version ") + c.version);
        if (status == 101) {
            EXPECT_TRUE(served.received.waitFor(++admitted));
        }
    }
    const std::string log = stderrCapture.stop();
    EXPECT_EQ(served.received.messages().size(), admitted);
    EXPECT_EQ(count(log, "for a page of \"http://evil.example\""), 5u) << log;
}

TEST(WsOriginsOfThisBoard, ARefusedPageGetsNothingThroughEvenWithItsFramesSentAhead)
{
    Served served;
    tr_testing::StderrCapture stderrCapture;
    {
        RawPeer page(served.port);
        // The request and a write right behind it, as one burst.
        std::string burst =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Origin: http://evil.example\r\n\r\n";
        const std::string stop = R"({"PTCC_STOP":{"value":1,"type":"int"}})";
        burst += RawPeer::frameHeader(1, stop.size());
        for (std::size_t i = 0; i < stop.size(); ++i) {
            burst += static_cast<char>(stop[i] ^ static_cast<char>(test::kMask[i % 4]));
        }
        page.sendRaw(burst);
        EXPECT_FALSE(page.nextFrame().has_value());
    }
    // A program after it is heard: the refused frame was not.
    RawPeer program(served.port);
    ASSERT_EQ(program.handshake(), 101);
    program.sendFrame(1, "after");
    ASSERT_TRUE(served.received.waitFor(1));
    const std::string log = stderrCapture.stop();
    EXPECT_EQ(served.received.messages(), std::vector<std::string>{"after"});
    EXPECT_EQ(count(log, "[W] {websocket_server.cpp:"), 1u) << log;
}

TEST(WsOriginsOfThisBoard, AFloodOfRefusalsIsLoggedInFewLines)
{
    Served served;
    tr_testing::StderrCapture stderrCapture;
    constexpr int kPages = 200;
    for (int i = 0; i < kPages; ++i) {
        RawPeer page(served.port);
        ASSERT_EQ(page.handshake({"Origin: http://evil.example"}), 403);
    }
    const std::string log = stderrCapture.stop();
    const std::size_t lines = count(log, "\n");
    EXPECT_GE(count(log, "evil.example"), 1u);
    // A burst of 20 each for our line and the library's, then about one a
    // second: far fewer than one per refusal.
    EXPECT_LT(lines, static_cast<std::size_t>(kPages) / 2) << log;
}

// --- Size, time and connection limits ------------------------------------------------

TEST(WsServerLimits, MessagesUpToTheLimitPassLongerOnesCloseWith1009)
{
    Served served; // the default limit: 1 MiB
    const std::size_t limit = ServerOptions().maxMessageSize;
    ASSERT_EQ(limit, 1024u * 1024u);

    RawPeer whole(served.port);
    ASSERT_EQ(whole.handshake(), 101);
    whole.sendFrame(2, std::string(limit, 'a'));
    ASSERT_TRUE(served.received.waitFor(1));
    EXPECT_EQ(served.received.messages().front().size(), limit);

    tr_testing::StderrCapture stderrCapture;
    RawPeer tooLong(served.port);
    ASSERT_EQ(tooLong.handshake(), 101);
    // The announced length decides; none of the payload needs to come.
    tooLong.sendRaw(RawPeer::frameHeader(2, limit + 1));
    EXPECT_EQ(tooLong.closeCode(), 1009);

    RawPeer fragments(served.port);
    ASSERT_EQ(fragments.handshake(), 101);
    fragments.sendFrame(2, std::string(limit / 2, 'b'), false);
    fragments.sendFrame(0, std::string(limit / 2 + 1, 'c'), true);
    EXPECT_EQ(fragments.closeCode(), 1009);
    stderrCapture.stop();

    // The others were not harmed.
    whole.sendFrame(1, "still here");
    ASSERT_TRUE(served.received.waitFor(2));
    EXPECT_EQ(served.received.messages().back(), "still here");
    EXPECT_EQ(served.received.messages().size(), 2u);
}

// A continuation frame whose length, added to what the message holds
// already, wraps round the 64-bit sum (or, on the board, the 32-bit one)
// would pass a plain "sum > limit" check and let the message grow without
// bound.
TEST(WsServerLimits, AContinuationLengthThatWrapsTheSumIsRefused)
{
    const std::uint64_t kAlready = 10;
    const std::uint64_t lengths[] = {
        ~std::uint64_t(0),                   // sum 9
        ~std::uint64_t(0) - kAlready + 1,    // sum 0
        std::uint64_t(1) << 63,              // the top bit a frame must not use
        (std::uint64_t(1) << 32) - 1,        // a 32-bit size's wrap
        (std::uint64_t(1) << 32) - kAlready, // the same, sum 0 in 32 bits
    };
    ServerOptions options;
    options.frameTimeLimit = 0ms; // only the size limit may stop it
    Served served(options);
    tr_testing::StderrCapture stderrCapture;
    for (const std::uint64_t length : lengths) {
        RawPeer peer(served.port);
        ASSERT_EQ(peer.handshake(), 101);
        peer.sendFrame(2, std::string(kAlready, 'a'), false);
        peer.sendRaw(RawPeer::frameHeader(0, length, true));
        // Twice the limit: taken in, it would be a message over it.
        const std::string chunk(64 * 1024, 'z');
        for (std::size_t sent = 0; sent < 2 * options.maxMessageSize; sent += chunk.size()) {
            peer.sendRaw(chunk);
        }
        EXPECT_EQ(peer.closeCode(5s), 1009) << "length " << length;
    }
    stderrCapture.stop();
    EXPECT_TRUE(served.received.messages().empty());
}

TEST(WsServerLimits, PingsOfAPeerThatDoesNotReadQueueNoPongsWithoutBound)
{
    ServerOptions options;
    options.maxUnsentBytes = 64 * 1024 * 1024; // so that only the pings are at issue
    Served served(options);
    RawPeer peer(served.port, 4096);
    ASSERT_EQ(peer.handshake(), 101);
    peer.sendFrame(1, "registered");
    ASSERT_TRUE(served.received.waitFor(1));

    // Far more than the kernel's buffers hold: what follows waits in ours.
    const std::string block(64 * 1024, 'd');
    constexpr std::size_t kBlocks = 128;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        ASSERT_TRUE(served.server.send(block.data(), block.size()));
    }
    constexpr int kPings = 3000;
    std::string pings;
    for (int i = 0; i < kPings; ++i) {
        const std::string payload = std::to_string(i);
        pings += RawPeer::frameHeader(9, payload.size());
        for (std::size_t j = 0; j < payload.size(); ++j) {
            pings += static_cast<char>(payload[j] ^ static_cast<char>(test::kMask[j % 4]));
        }
    }
    peer.sendRaw(pings);
    peer.sendFrame(1, "pinged");
    ASSERT_TRUE(served.received.waitFor(2));

    // Now it reads: the data, a few pongs, and the answer to the latest ping.
    std::size_t blocks = 0;
    std::size_t pongs = 0;
    std::string lastPong;
    const std::string latest = std::to_string(kPings - 1);
    while (lastPong != latest) {
        const auto frame = peer.nextFrame(10s);
        ASSERT_TRUE(frame.has_value()) << blocks << " blocks, " << pongs << " pongs, the last " << lastPong;
        if (frame->opcode == 10) {
            ++pongs;
            lastPong = frame->payload;
        } else if (frame->opcode == 2 && frame->payload == block) {
            ++blocks;
        }
    }
    EXPECT_LE(pongs, 17u);
    // The connection was left open and delivered everything it was sent.
    while (blocks < kBlocks) {
        const auto frame = peer.nextFrame(10s);
        ASSERT_TRUE(frame.has_value()) << blocks;
        blocks += frame->opcode == 2 ? 1 : 0;
    }
    // A peer that reads has each of its pings answered at once.
    for (const char* payload : {"a", "b", "c"}) {
        peer.sendFrame(9, payload);
        const auto pong = peer.nextFrame(10s);
        ASSERT_TRUE(pong.has_value());
        EXPECT_EQ(pong->opcode, 10);
        EXPECT_EQ(pong->payload, payload);
    }
}

// Only the library's own frames hold pongs back: a client behind on a
// stream of data that pings (a keep-alive) gets its pong in the stream's
// order, not after everything sent later.
TEST(WsServerLimits, DataWaitingToGoOutDoesNotHoldBackAPong)
{
    Served served;
    RawPeer peer(served.port, 4096);
    ASSERT_EQ(peer.handshake(), 101);
    peer.sendFrame(1, "registered"); // open on the server's side too
    ASSERT_TRUE(served.received.waitFor(1));
    const std::string block(16 * 1024, 'd');
    constexpr std::size_t kBefore = 48; // well beyond what the kernel's buffers hold
    for (std::size_t i = 0; i < kBefore; ++i) {
        ASSERT_TRUE(served.server.send(block.data(), block.size()));
    }
    peer.sendFrame(9, "keep-alive");
    peer.sendFrame(1, "pinged");
    ASSERT_TRUE(served.received.waitFor(2));
    const std::string after = "sent after the ping";
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(served.server.send(after.data(), after.size()));
    }

    std::size_t blocks = 0;
    for (;;) {
        const auto frame = peer.nextFrame(10s);
        ASSERT_TRUE(frame.has_value()) << blocks << " blocks";
        if (frame->opcode == 10) {
            EXPECT_EQ(frame->payload, "keep-alive");
            break;
        }
        ASSERT_NE(frame->payload, after) << "the pong came after data sent later";
        ++blocks;
    }
    EXPECT_EQ(blocks, kBefore);
}

TEST(WsServerLimits, AFrameLeftUnfinishedIsClosedAfterTheTimeLimit)
{
    ServerOptions options;
    options.frameTimeLimit = 400ms;
    Served served(options);

    // Sends its messages slowly but finishes each within the limit, with
    // pauses longer than it between them.
    RawPeer steady(served.port);
    ASSERT_EQ(steady.handshake(), 101);

    tr_testing::StderrCapture stderrCapture;
    RawPeer stalled(served.port);
    ASSERT_EQ(stalled.handshake(), 101);
    const auto begun = std::chrono::steady_clock::now();
    stalled.sendRaw(RawPeer::frameHeader(2, 1000000) + std::string(1000, 'x'));

    const std::string half = std::string(3000, 's');
    for (int i = 0; i < 3; ++i) {
        steady.sendRaw(RawPeer::frameHeader(2, 2 * half.size()));
        std::string masked;
        for (std::size_t j = 0; j < 2 * half.size(); ++j) {
            masked += static_cast<char>('s' ^ static_cast<char>(test::kMask[j % 4]));
        }
        steady.sendRaw(masked.substr(0, half.size()));
        std::this_thread::sleep_for(150ms);
        steady.sendRaw(masked.substr(half.size()));
        ASSERT_TRUE(served.received.waitFor(static_cast<std::size_t>(i + 1)));
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(stalled.closeCode(), 1008);
    const auto closedAfter = std::chrono::steady_clock::now() - begun;
    const std::string log = stderrCapture.stop();

    EXPECT_GE(closedAfter, options.frameTimeLimit);
    EXPECT_EQ(count(log, "a message unfinished after 400 ms"), 1u) << log;
    // The steady one is still served.
    steady.sendFrame(1, "done");
    ASSERT_TRUE(served.received.waitFor(4));
    EXPECT_EQ(served.received.messages().back(), "done");
    EXPECT_EQ(served.received.messages().front(), std::string(2 * half.size(), 's'));
}

TEST(WsServerLimits, AClientThatStopsReadingIsClosedAndTheOthersGetEverything)
{
    ServerOptions options;
    options.maxUnsentBytes = 256 * 1024;
    Served served(options);

    websocket_client reader;
    std::atomic<bool> open{false};
    std::atomic<std::size_t> frames{0};
    std::atomic<std::size_t> wrong{0};
    const std::string payload(64 * 1024, 'p');
    reader.openSignal.connect([&] { open = true; });
    reader.messageSignal.connect([&](const std::string& m) {
        if (m != payload) {
            ++wrong;
        }
        ++frames;
    });
    ASSERT_TRUE(reader.start(kLoopback, static_cast<uint16_t>(served.port)));
    ASSERT_TRUE(tr_testing::waitFor([&] { return open.load(); }, 20s, 5ms));
    reader.send("hi", 2);
    ASSERT_TRUE(served.received.waitFor(1)); // registered by now

    RawPeer idle(served.port, 4096);
    ASSERT_EQ(idle.handshake(), 101);
    idle.sendFrame(1, "hi");
    ASSERT_TRUE(served.received.waitFor(2));

    tr_testing::StderrCapture stderrCapture;
    // Far more than the kernel's buffers between the two hold, at the pace
    // of the reader.
    constexpr std::size_t kFrames = 256;
    for (std::size_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(served.server.send(payload.data(), payload.size()));
        if (i % 2 == 1) {
            ASSERT_TRUE(tr_testing::waitFor([&] { return frames >= i + 1; }, 20s, 1ms));
        }
    }
    // Now it reads: what it was sent ends with the close frame.
    const int code = idle.closeCode();
    ASSERT_TRUE(tr_testing::waitFor([&] { return frames >= kFrames; }, 20s, 5ms));
    const std::string log = stderrCapture.stop();
    EXPECT_EQ(code, 1008);
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(count(log, "bytes it has not taken yet"), 1u) << log;
    reader.stop();
}

TEST(WsServerLimits, ConnectionsOverTheCapAreRefusedAtOnceAndTheOthersGoOn)
{
    ServerOptions options;
    options.maxConnections = 2;
    Served served(options);
    auto first = std::make_unique<RawPeer>(served.port);
    RawPeer second(served.port);
    ASSERT_EQ(first->handshake(), 101);
    ASSERT_EQ(second.handshake(), 101);

    tr_testing::StderrCapture stderrCapture;
    RawPeer third(served.port);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(third.handshake(), 503);
    // At once: not after the library's five-second handshake time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_FALSE(third.nextFrame().has_value());

    ASSERT_TRUE(served.server.send("to both", 7));
    for (RawPeer* peer : {first.get(), &second}) {
        const auto frame = peer->nextFrame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->payload, "to both");
    }
    // A place that frees is taken again.
    first.reset();
    int status = 0;
    tr_testing::waitFor(
        [&] {
            RawPeer again(served.port);
            status = again.handshake();
            return status == 101;
        },
        20s, 20ms);
    const std::string log = stderrCapture.stop();
    EXPECT_EQ(status, 101);
    EXPECT_GE(count(log, "connections already"), 1u) << log;
}

// The descriptors of this process that are the server's end of a
// connection on `port`. Read through the names of /proc/self/fd and the
// kernel's table, without touching the descriptors the network thread may
// be closing.
std::size_t acceptedSockets(int port)
{
    std::vector<std::string> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        return 0;
    }
    while (const dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // "socket:[12345]"
        if (n > 9 && std::strncmp(target, "socket:[", 8) == 0) {
            inodes.emplace_back(target + 8, static_cast<std::size_t>(n) - 9);
        }
    }
    closedir(dir);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    std::size_t found = 0;
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port ||
            state == "0A") { // listening
            continue;
        }
        found += std::count(inodes.begin(), inodes.end(), inode) > 0 ? 1 : 0;
    }
    return found;
}

// Connections that never finish their handshake (or send a byte now and
// then) are bounded too: otherwise they take every descriptor of the process
// until the library's handshake time-out, again and again, and keep pages
// out.
TEST(WsServerLimits, HandshakesInProgressAreBoundedAndTheOldestMakeRoom)
{
    ServerOptions options;
    options.maxConnections = 3;
    Served served(options);
    RawPeer admitted(served.port);
    ASSERT_EQ(admitted.handshake(), 101);
    EXPECT_EQ(acceptedSockets(served.port), 1u);

    tr_testing::StderrCapture stderrCapture;
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawPeer>(served.port));
        ASSERT_TRUE(idle.back()->connected());
        idle.back()->sendRaw("GET / HTTP/1.1\r\n"); // and no more
    }
    const auto ended = [](const std::unique_ptr<RawPeer>& peer) {
        char byte;
        const ssize_t got = recv(peer->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    // The first 37 are closed at once, not after the five-second handshake
    // time-out; the last three wait.
    EXPECT_TRUE(
        tr_testing::waitFor([&] { return std::all_of(idle.begin(), idle.end() - 3, ended); }, 3s, 10ms));
    EXPECT_TRUE(std::none_of(idle.end() - 3, idle.end(), ended));
    EXPECT_LE(acceptedSockets(served.port), 4u);

    // A page gets in while they wait.
    RawPeer page(served.port);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(page.handshake(), 101);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    page.sendFrame(1, "page");
    admitted.sendFrame(1, "still here");
    ASSERT_TRUE(served.received.waitFor(2));
    const std::string log = stderrCapture.stop();
    EXPECT_GE(count(log, "still in its handshake"), 1u) << log;
    EXPECT_LT(count(log, "\n"), 40u) << log;
}

// Live bytes of the sanitizer's allocator (quarantine left out); absent
// without a sanitizer.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// A handshake stalled at the head of the waiting ones must not keep the
// memory of every connection that came and went behind it.
TEST(WsServerLimits, ConnectionsGoneBehindAStalledHandshakeLeaveNoMemory)
{
    if (!__sanitizer_get_current_allocated_bytes) {
        GTEST_SKIP() << "needs a sanitizer's allocator statistics";
    }
    Served served;
    RawPeer stalled(served.port);
    stalled.sendRaw("GET / HTTP/1.1\r\n"); // and no more, for the library's handshake time-out
    ASSERT_TRUE(tr_testing::waitFor([&] { return acceptedSockets(served.port) == 1; }, 3s, 10ms));
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    constexpr int kCycles = 1500;
    for (int i = 0; i < kCycles; ++i) {
        RawPeer passing(served.port);
        ASSERT_TRUE(passing.connected());
    }
    {
        // Accepted in order: once this one is answered, so were all before it.
        RawPeer last(served.port);
        ASSERT_EQ(last.handshake(), 101);
    }
    ASSERT_TRUE(tr_testing::waitFor([&] { return acceptedSockets(served.port) == 1; }, 10s, 10ms));
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    // A connection object is over 16 KiB: kept ones would be over 24 MB.
    EXPECT_LT(after - std::min(after, before), std::size_t{6} * 1024 * 1024);
}

TEST(WsServerLimits, TheDraftProtocolWithoutLengthsIsRefused)
{
    Served served;
    tr_testing::StderrCapture stderrCapture;
    RawPeer old(served.port);
    // hixie-76: no version header, two keys and eight bytes after the head.
    old.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
                "\r\n^n:ds[4U");
    const int status = old.handshake({}, 10s);
    // Whatever follows the head would be one endless message.
    old.sendRaw(std::string(1, '\0') + std::string(100000, 'x'));
    stderrCapture.stop();
    EXPECT_NE(status, 101) << old.response();
    EXPECT_TRUE(served.received.messages().empty());
}

TEST(WsServerLimits, ARequestAnnouncingALongBodyIsRefusedAtOnce)
{
    Served served;
    RawPeer peer(served.port);
    // Not a handshake: left to itself the library would read and keep up
    // to 32 MB of it.
    peer.sendRaw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n" +
                 std::string(65536, 'b'));
    EXPECT_EQ(peer.readResponse(), 413) << peer.response();
}

// The descriptors of this process that are TCP sockets connected to `peer`.
std::vector<int> socketsConnectedTo(const sockaddr_in& peer)
{
    std::vector<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (entry->d_name[0] == '.' || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        sockaddr_in other{};
        socklen_t size = sizeof other;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&other), &size) == 0 && other.sin_family == AF_INET &&
            other.sin_port == peer.sin_port && other.sin_addr.s_addr == peer.sin_addr.s_addr) {
            found.push_back(fd);
        }
    }
    closedir(dir);
    return found;
}

int noDelay(int fd)
{
    int value = -1;
    socklen_t size = sizeof value;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 ? value : -1;
}

TEST(WsServerLimits, AcceptedConnectionsSendWithoutNagleDelay)
{
    Served served;
    RawPeer peer(served.port);
    ASSERT_EQ(peer.handshake(), 101);
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    ASSERT_EQ(getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&mine), &size), 0);
    // The server's end of this connection lives in this process too.
    const std::vector<int> accepted = socketsConnectedTo(mine);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(noDelay(accepted.front()), 1);
    EXPECT_EQ(noDelay(peer.fd()), 0); // what a socket has unless told
}

// --- Out of descriptors, seen from outside ---------------------------------------------

// ws_serve in a child process, its standard error in a file.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& args, const std::string& errorFile)
        : m_process(serveArgv(args), errorOptions(errorFile))
    {}
    // It stops when its input closes; a hung one is ended.
    ~ServerProcess() { m_process.finish(10s); }

    pid_t pid() const { return m_process.pid(); }

    // The port it printed, 0 when none came.
    int port()
    {
        const std::optional<std::string> line = m_process.readLine(20s);
        return line && line->rfind("port ", 0) == 0 ? std::atoi(line->c_str() + 5) : 0;
    }

    // User and system time it has used, in clock ticks.
    long cpuTicks() const
    {
        std::ifstream stat("/proc/" + std::to_string(m_process.pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name in parentheses; utime and stime
        // are the 14th and 15th of the whole line.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) {
                utime = std::atol(field.c_str());
            } else if (i == 15) {
                stime = std::atol(field.c_str());
                break;
            }
        }
        return utime + stime;
    }

private:
    static std::vector<std::string> serveArgv(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {TR_WS_SERVE};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static tr_testing::RunOptions errorOptions(const std::string& errorFile)
    {
        tr_testing::RunOptions options;
        options.errorFile = errorFile;
        return options;
    }

    tr_testing::Process m_process;
};

long fileSize(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

TEST(WsServerOutOfDescriptors, WaitsInsteadOfSpinningAndServesAgainWhenSomeFree)
{
    const std::string errors = testing::TempDir() + "ws_serve_nofile.err";
    ServerProcess process({"--nofile", "32"}, errors);
    ASSERT_GT(process.pid(), 0);
    const int port = process.port();
    ASSERT_NE(port, 0);

    // More connections than it has descriptors: the rest wait in the backlog.
    std::vector<std::unique_ptr<RawPeer>> crowd;
    for (int i = 0; i < 60; ++i) {
        crowd.push_back(std::make_unique<RawPeer>(port));
        ASSERT_TRUE(crowd.back()->connected());
    }
    // A window of a busy core for a loop that spins on a failing accept.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    std::this_thread::sleep_for(300ms);
    const long before = process.cpuTicks();
    std::this_thread::sleep_for(2s);
    const long used = process.cpuTicks() - before;
    EXPECT_LT(used, ticksPerSecond / 2) << "CPU time in 2 s: " << used << " ticks of " << ticksPerSecond;
    EXPECT_LT(fileSize(errors), 16 * 1024);

    crowd.clear();
    // With descriptors free again a client is served.
    std::optional<test::PythonPeer> peer;
    peer.emplace(test::PythonPeer::client(port));
    const test::PeerEvent opened = peer->next();
    ASSERT_EQ(opened.event, "open") << opened.reason;
    peer->sendText("echo");
    const test::PeerEvent echoed = peer->waitFor("message");
    EXPECT_EQ(echoed.data, "echo");
    peer.reset();
    std::ifstream log(errors);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("accepting a connection failed"), std::string::npos) << text;
}

} // namespace
} // namespace tr_websocket
