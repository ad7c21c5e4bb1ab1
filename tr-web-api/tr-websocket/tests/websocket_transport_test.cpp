// The transports against real peers on loopback: Debian's python3-websockets
// and each other.
#include "websocket_client.h"
#include "websocket_server.h"

#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inbox.h"
#include "python_peer.h"

namespace tr_websocket {
namespace {

using namespace std::chrono_literals;
using test::Inbox;
using test::PeerEvent;
using test::PythonPeer;

// Runs websocket_server and websocket_client over loopback against Python peers, raw sockets and
// each other. The server tests share a fixture that starts a server on a port picked by the kernel
// and collects incoming messages in an Inbox; the client tests record signals through ClientWatch.
// Signals arrive asynchronously, so tests wait on an inbox or a peer event before checking state.
// Slots are connected before start, so that no early event is missed.
constexpr const char* kLoopback = "127.0.0.1";

std::string allBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Since 7 and 256 share no factor, 256 consecutive bytes hold each value once: 3, 10, 17
        // and so on, wrapping from 255 at index 36 to 6 at index 37. A payload of 1024 therefore
        // carries each byte value four times, NUL and invalid UTF-8 included.
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    return bytes;
}

class WsServerTransport : public testing::Test {
protected:
    void SetUp() override
    {
        server.messageSignal.connect([this](const std::string& m) { inbox.add(m); });
        // Port 0 lets the kernel choose a free port, so the real one has to be read back from
        // listeningPort.
        server.start(0, kLoopback);
        ASSERT_TRUE(server.isRun());
        port = server.listeningPort();
        ASSERT_NE(port, 0);
    }

    // A client whose connection the server has certainly registered: its
    // hello went through the server's message handler, which runs after the
    // open handler.
    PythonPeer connectedClient()
    {
        PythonPeer peer = PythonPeer::client(port);
        EXPECT_EQ(peer.next().event, "open");
        // Earlier clients have left their hellos in the inbox, so the wait is for one more than
        // the present count. For a second client with one message already there, that means
        // waiting for 2.
        const std::size_t seen = inbox.messages().size();
        peer.sendText("hello");
        EXPECT_TRUE(inbox.waitFor(seen + 1));
        return peer;
    }

    bool broadcast(const std::string& bytes) { return server.send(bytes.data(), bytes.size()); }

    // Room for the swarm below, a hundred at once.
    static ServerOptions roomy()
    {
        ServerOptions options;
        options.maxConnections = 200;
        return options;
    }

    // Declared before the server and so destroyed after it, because the server's message slot
    // writes here.
    Inbox inbox;
    websocket_server server{roomy()};
    int port = 0;
};

// A server that was never started refuses to send, reports port 0 and tolerates repeated stops.
TEST(WsServerTransportIdle, RefusesToSendWhenNotRunningAndStopsHarmlessly)
{
    websocket_server server;
    EXPECT_FALSE(server.send("x", 1));
    server.stop();
    server.stop();
    EXPECT_FALSE(server.isRun());
    EXPECT_EQ(server.listeningPort(), 0);
}

TEST_F(WsServerTransport, SendsNothingEmptyAndSucceedsWithNoClient)
{
    EXPECT_FALSE(server.send("x", 0));
    // True here means the running server took the broadcast, not that somebody received it.
    EXPECT_TRUE(broadcast("nobody listens"));
    server.stop();
    EXPECT_FALSE(server.isRun());
    EXPECT_FALSE(broadcast("after stop"));
    server.stop();
}

TEST_F(WsServerTransport, TwoClientsGetEveryBroadcastAsBinaryAndBothAreHeard)
{
    PythonPeer a = connectedClient();
    PythonPeer b = connectedClient();
    const std::string payload = allBytes(1024);
    ASSERT_TRUE(broadcast(payload));
    ASSERT_TRUE(broadcast("second"));
    // Each peer must see both frames in sending order. The payload has bytes that are not valid
    // UTF-8, so it could not travel as a text frame.
    for (PythonPeer* peer : {&a, &b}) {
        PeerEvent first = peer->waitFor("message");
        EXPECT_EQ(first.kind, "binary");
        EXPECT_EQ(first.data, payload);
        PeerEvent second = peer->waitFor("message");
        EXPECT_EQ(second.kind, "binary");
        EXPECT_EQ(second.data, "second");
    }
    a.sendText("text from a");
    // The explicit length keeps the leading NUL, at which a plain C string would end: two raw
    // bytes plus 14 characters make 16.
    b.sendBinary(std::string("\x00\xff binary from b", 16));
    // Two hellos from connectedClient plus the two messages just sent.
    ASSERT_TRUE(inbox.waitFor(4));
    const auto messages = inbox.messages();
    // Messages from different connections may arrive in either order, so they are counted instead
    // of compared by position.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "text from a"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string("\x00\xff binary from b", 16)), 1);
}

TEST_F(WsServerTransport, StopClosesEveryConnectionWith1000Shutdown)
{
    PythonPeer a = connectedClient();
    PythonPeer b = connectedClient();
    server.stop();
    EXPECT_FALSE(server.isRun());
    for (PythonPeer* peer : {&a, &b}) {
        const PeerEvent closed = peer->waitFor("close");
        EXPECT_EQ(closed.code, 1000);
        EXPECT_EQ(closed.reason, "shutdown");
    }
}

TEST_F(WsServerTransport, PortInUseLeavesTheSecondServerNotRunningWithAnErrorLine)
{
    // A separate server aimed at the port the fixture already holds. start returns nothing, so the
    // failure is seen through isRun, send and the captured error line.
    websocket_server second;
    tr_testing::StderrCapture stderrCapture;
    second.start(static_cast<uint16_t>(port), kLoopback);
    const std::string log = stderrCapture.stop();
    EXPECT_FALSE(second.isRun());
    EXPECT_FALSE(second.send("x", 1));
    EXPECT_NE(log.find("[E] {websocket_server.cpp:"), std::string::npos) << log;
    // The first one is untouched.
    PythonPeer peer = connectedClient();
    ASSERT_TRUE(broadcast("still here"));
    EXPECT_EQ(peer.waitFor("message").data, "still here");
}

TEST_F(WsServerTransport, ServesOneStartStopCycle)
{
    server.stop();
    tr_testing::StderrCapture stderrCapture;
    // A stopped server does not start a second time: the call logs an error and leaves it not
    // running.
    server.start(0, kLoopback);
    const std::string log = stderrCapture.stop();
    EXPECT_FALSE(server.isRun());
    EXPECT_NE(log.find("[E] {websocket_server.cpp:"), std::string::npos) << log;
}

TEST_F(WsServerTransport, AClientVanishingMidBroadcastHarmsNoOther)
{
    PythonPeer leaving = connectedClient();
    PythonPeer staying = connectedClient();
    constexpr int kFrames = 400;
    const std::string payload = allBytes(1024);
    // Counted in the sender thread and read after the join.
    std::atomic<int> refused{0};
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            if (!broadcast(payload)) {
                ++refused;
            }
            // At i = 100 the client is killed, right after the 101st broadcast, which leaves 299
            // more to send with one peer gone.
            if (i == kFrames / 4) {
                leaving.kill();
            }
        }
    });
    int received = 0;
    for (; received < kFrames; ++received) {
        const PeerEvent e = staying.waitFor("message");
        // Stops at the first missing or altered frame, so received equals kFrames only if an
        // unbroken run of 400 intact payloads arrived.
        if (e.event != "message" || e.data != payload) {
            break;
        }
    }
    sender.join();
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(refused, 0);
    server.stop();
    EXPECT_EQ(staying.waitFor("close").code, 1000);
}

TEST_F(WsServerTransport, ManyClientsConnectingAndVanishingLeaveItServing)
{
    // Stays below the fixture's limit of 200 connections, so no member is turned away for lack of
    // room.
    constexpr int kClients = 100;
    tr_testing::StderrCapture stderrCapture; // failed sends to vanished clients are logged
    PythonPeer swarm = PythonPeer::swarm(port, kClients);
    PeerEvent done;
    // Each member vanishes after its first message; keep broadcasting until
    // all have come and gone (bounded by the peer's own limit).
    for (int i = 0; i < 2000 && done.event.empty(); ++i) {
        // The result is ignored; what matters is that members which have just joined get a message
        // and can leave.
        broadcast("tick");
        // The short wait paces the broadcasts. With 2000 rounds of 10 ms, the waiting adds up to
        // about 20 seconds at most.
        done = swarm.next(10ms);
    }
    stderrCapture.stop();
    ASSERT_EQ(done.event, "done");
    EXPECT_EQ(done.opened, kClients);
    EXPECT_EQ(done.received, kClients);

    PythonPeer late = connectedClient();
    ASSERT_TRUE(broadcast("after the swarm"));
    EXPECT_EQ(late.waitFor("message").data, "after the swarm");
    server.stop();
    EXPECT_EQ(late.waitFor("close").reason, "shutdown");
}

// A raw TCP connection to the server on loopback.
int rawConnection(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(WsServerTransport, ProtocolBreakersComingAndGoingLeaveItServing)
{
    const std::string handshake =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // In the frames, the first byte gives the type (0x81 text, 0x82 binary, 0x89 ping) and the top
    // bit of the second marks masking. 0x85 announces five masked bytes, of which one follows.
    // 0xFE announces a 16-bit length, here 0x0080 = 128, above the 125 bytes a ping may carry.
    // Lengths are passed explicitly because some frames contain NUL bytes.
    const std::vector<std::string> openings = {
        "",                                          // connects and vanishes
        "garbage\r\n\r\n",                           // not HTTP
        handshake.substr(0, 40),                     // half a handshake
        std::string(70000, 'A'),                     // an endless request line
        handshake + std::string("\x81\x05hello", 7), // unmasked client frame
        handshake + std::string("\x82\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x02\x03\x04", 14), // 2^63 bytes
        handshake + std::string("\x81\x85\x01\x02\x03\x04\x61", 7),     // frame cut short
        handshake + std::string("\x81\x82\x00\x00\x00\x00\xff\xfe", 8), // text frame, not UTF-8
        handshake + std::string("\x89\xFE\x00\x80\x00\x00\x00\x00", 8), // oversized ping
    };
    tr_testing::StderrCapture stderrCapture; // the library reports each breach
    for (int round = 0; round < 5; ++round) {
        // The descriptors stay open until the round's nine openings have been sent, so broadcasts
        // run while connections in different broken states coexist.
        std::vector<int> open;
        for (const std::string& opening : openings) {
            const int fd = rawConnection(port);
            ASSERT_GE(fd, 0);
            if (!opening.empty()) {
                // The server may already have dropped the connection; without MSG_NOSIGNAL the
                // write could then raise SIGPIPE and end the test process. A partial write of the
                // long opening is enough.
                ASSERT_GT(::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL), 0);
            }
            open.push_back(fd);
            broadcast("while they come");
        }
        for (const int fd : open) {
            close(fd);
        }
    }
    stderrCapture.stop();
    EXPECT_TRUE(server.isRun());
    // Checked before connectedClient, whose hello would fill the inbox. None of the broken
    // openings may reach the message handler.
    EXPECT_TRUE(inbox.messages().empty());

    PythonPeer peer = connectedClient();
    ASSERT_TRUE(broadcast("after them"));
    EXPECT_EQ(peer.waitFor("message").data, "after them");
}

// --- Client transport --------------------------------------------------------------

// Counts the client's open and close signals.
struct ClientWatch {
    // The slots capture this, so the watch has to stay where it was constructed while the client
    // can still raise signals. Construct it before start to catch the first open or close.
    explicit ClientWatch(websocket_client& client)
    {
        client.openSignal.connect([this] { opens.add("open"); });
        client.closeSignal.connect([this] { closes.add("close"); });
        client.messageSignal.connect([this](const std::string& m) { inbox.add(m); });
    }
    // Kept apart so that a test can wait for a number of opens, closes or messages independently.
    Inbox opens;
    Inbox closes;
    Inbox inbox;
};

TEST(WsClientTransport, TalksToAPythonServerInTextFramesAndHearsBothKinds)
{
    PythonPeer peer = PythonPeer::server();
    // The peer's first event carries the port it listens on, which the client needs to connect.
    const PeerEvent listening = peer.next();
    ASSERT_EQ(listening.event, "listening");

    websocket_client client;
    ClientWatch watch(client);
    ASSERT_TRUE(client.start(kLoopback, static_cast<uint16_t>(listening.port)));
    ASSERT_TRUE(watch.opens.waitFor(1));
    EXPECT_TRUE(client.isConnected());
    ASSERT_EQ(peer.next().event, "open");

    EXPECT_FALSE(client.send("x", 0));
    // The last three bytes are the UTF-8 form of the euro sign, so the text is nine bytes long and
    // shows that sizes count bytes, not characters.
    const std::string hello = "hello \xE2\x82\xAC";
    ASSERT_TRUE(client.send(hello.data(), hello.size()));
    const PeerEvent got = peer.waitFor("message");
    EXPECT_EQ(got.kind, "text");
    EXPECT_EQ(got.data, hello);

    peer.sendText("a text");
    peer.sendBinary(std::string("\x01\x00\xfe", 3));
    ASSERT_TRUE(watch.inbox.waitFor(2));
    // Both messages came over one connection, which keeps their order, so the whole list can be
    // compared.
    EXPECT_EQ(watch.inbox.messages(), (std::vector<std::string>{"a text", std::string("\x01\x00\xfe", 3)}));

    peer.close(1001, "going away");
    // The close arrives asynchronously; only after the signal is it meaningful to expect a
    // disconnected client that refuses to send.
    ASSERT_TRUE(watch.closes.waitFor(1));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.send("late", 4));
}

TEST(WsClientTransport, StopClosesWith1000ShutdownAndTheClientStartsAgain)
{
    PythonPeer peer = PythonPeer::server();
    const int port = peer.next().port;
    ASSERT_NE(port, 0);

    websocket_client client;
    ClientWatch watch(client);
    for (std::size_t round = 1; round <= 2; ++round) {
        ASSERT_TRUE(client.start(kLoopback, static_cast<uint16_t>(port)));
        // The watch keeps counting across restarts, so round 2 has to wait for the second open;
        // waiting for 1 would return at once on the first round's entry.
        ASSERT_TRUE(watch.opens.waitFor(round));
        ASSERT_EQ(peer.waitFor("open").event, "open");
        client.stop();
        EXPECT_FALSE(client.isConnected());
        const PeerEvent closed = peer.waitFor("close");
        EXPECT_EQ(closed.code, 1000);
        EXPECT_EQ(closed.reason, "shutdown");
    }
}

// A TCP port nobody listens on (taken from the kernel, then released).
uint16_t freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialisation, so bind picks a free port and getsockname
    // below reads it back. The socket never listens.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

TEST(WsClientTransport, ARefusedConnectionRaisesCloseSignal)
{
    websocket_client client;
    ClientWatch watch(client);
    // start succeeds although the connection will fail: it reports that the attempt began, and the
    // refusal arrives later through closeSignal.
    ASSERT_TRUE(client.start(kLoopback, freePort()));
    ASSERT_TRUE(watch.closes.waitFor(1));
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(watch.opens.messages().empty());
    EXPECT_FALSE(client.send("x", 1));
}

TEST(WsClientTransport, SendsNothingBeforeTheHandshakeAndStopsWhileConnecting)
{
    // Accepts TCP connections (in its backlog) but never answers the handshake.
    const int mute = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes TCP connections for the backlog without an accept call, so the client
    // gets through to a peer that never answers its upgrade request.
    ASSERT_EQ(listen(mute, 4), 0);
    socklen_t size = sizeof address;
    getsockname(mute, reinterpret_cast<sockaddr*>(&address), &size);

    websocket_client client;
    ClientWatch watch(client);
    ASSERT_TRUE(client.start(kLoopback, ntohs(address.sin_port)));
    EXPECT_FALSE(client.isConnected());
    // An established TCP connection is not enough; until the handshake is done the client counts
    // as unconnected and refuses data.
    EXPECT_FALSE(client.send("early", 5));
    // Has to return even though the handshake is still pending.
    client.stop();
    EXPECT_TRUE(watch.opens.messages().empty());
    close(mute);
}

TEST(WsClientTransport, AnAddressTheLibraryRejectsStartsNothing)
{
    websocket_client client;
    ClientWatch watch(client);
    tr_testing::StderrCapture stderrCapture;
    // The bracket of the IPv6 literal is never closed. Unlike a refused connection, this fails
    // within start itself: it returns false, logs an error and raises no close signal.
    EXPECT_FALSE(client.start("[::1", 80));
    const std::string log = stderrCapture.stop();
    EXPECT_NE(log.find("[E] {websocket_client.cpp:"), std::string::npos) << log;
    EXPECT_FALSE(client.isConnected());
    // Stopping after a failed start must do nothing, and in particular raise no close signal.
    client.stop();
    EXPECT_TRUE(watch.closes.messages().empty());
}

TEST(WsTransports, ClientAndServerTalkToEachOther)
{
    websocket_server server;
    Inbox serverInbox;
    server.messageSignal.connect([&](const std::string& m) { serverInbox.add(m); });
    server.start(0, kLoopback);
    ASSERT_TRUE(server.isRun());

    websocket_client client;
    ClientWatch watch(client);
    ASSERT_TRUE(client.start(kLoopback, server.listeningPort()));
    ASSERT_TRUE(watch.opens.waitFor(1));
    // The client speaks first because its own open signal does not prove that the server has
    // registered the connection; a broadcast sent too early could miss it.
    ASSERT_TRUE(client.send("ping", 4));
    ASSERT_TRUE(serverInbox.waitFor(1)); // the server has registered the client by now
    EXPECT_EQ(serverInbox.messages().front(), "ping");
    ASSERT_TRUE(server.send("pong", 4));
    ASSERT_TRUE(watch.inbox.waitFor(1));
    EXPECT_EQ(watch.inbox.messages().front(), "pong");

    // Here the server ends the connection, and the client must learn of it through its close
    // signal without calling stop.
    server.stop();
    ASSERT_TRUE(watch.closes.waitFor(1));
    EXPECT_FALSE(client.isConnected());
}

} // namespace
} // namespace tr_websocket
