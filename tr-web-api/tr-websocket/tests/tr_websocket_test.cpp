// The JSON parameter server and client against real peers on loopback.
#include "tr_websocket.h"
#include "tr_websocket_client.h"

#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "python_peer.h"
#include "value_recorder.h"

namespace tr_websocket {
namespace {

using namespace std::chrono_literals;
using test::PeerEvent;
using test::PythonPeer;
using test::ValueRecorder;

// Drives CWEBServer and CWEBClient over loopback connections, against a Python peer and against
// each other, and compares what each end sends and receives. Values the endpoint signals collect
// as texts in a ValueRecorder, while a Python peer's side comes back as PeerEvent objects.
// Delivery is asynchronous, so a test waits for a count of values or for a named event before it
// compares. The server can address a peer once it has registered it, which is why frontEnd() sends
// one parameter and waits for its dispatch; that "hello" is then the first recorded value.
constexpr const char* kLoopback = "127.0.0.1";

// A message of every type, in the order it is received.
const char kEveryType[] =
    R"({"b":{"value":true,"type":"bool"},"i":{"value":-7,"type":"int"},"u":{"value":4000000000,"type":"uint"},)"
    R"("f":{"value":0.10000000149011612,"type":"float"},"d":{"value":2.5,"type":"double"},)"
    R"("s":{"type":"string","value":"caf\u00e9 \"q\""}})";
const std::vector<std::string> kEveryTypeEmitted = {"bool:b=true",       "int:i=-7",
                                                    "uint:u=4000000000", "double:f=0.10000000149011612",
                                                    "double:d=2.5",      "string:s=caf\xC3\xA9 \"q\""};

class WsParameterServer : public testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, so the port has to be read back with
        // listeningPort() after the start.
        server.startServer(0, kLoopback);
        ASSERT_TRUE(server.isRun());
    }

    // A front end whose connection the server has registered: its first
    // parameter has been dispatched.
    PythonPeer frontEnd()
    {
        PythonPeer peer = PythonPeer::client(server.listeningPort());
        EXPECT_EQ(peer.next().event, "open");
        // Counted before sending, so the wait below is for one value more than the recorder
        // already holds, whatever came earlier.
        const std::size_t seen = recorder.values().size();
        peer.sendText(R"({"hello":{"value":true}})");
        EXPECT_TRUE(recorder.waitFor(seen + 1));
        return peer;
    }

    // Declared before the recorder because members are built in this order and the recorder
    // connects to the server's signals in its constructor.
    CWEBServer server;
    ValueRecorder recorder{server};
};

TEST_F(WsParameterServer, ReceivesEveryTypeAsTextOrBinary)
{
    PythonPeer peer = frontEnd();
    peer.sendText(kEveryType);
    peer.sendBinary(kEveryType);
    // One "hello" plus six values from each of the two copies makes 13. The wait ends at that
    // count or above, and the comparison below then checks kinds, order and values.
    ASSERT_TRUE(recorder.waitFor(1 + 2 * kEveryTypeEmitted.size()));
    std::vector<std::string> expected = {"bool:hello=true"};
    expected.insert(expected.end(), kEveryTypeEmitted.begin(), kEveryTypeEmitted.end());
    expected.insert(expected.end(), kEveryTypeEmitted.begin(), kEveryTypeEmitted.end());
    EXPECT_EQ(recorder.values(), expected);
}

TEST_F(WsParameterServer, SendsEveryTypeAsOneBinaryMessageEach)
{
    PythonPeer peer = frontEnd();
    ASSERT_TRUE(server.send("b", false));
    // Written as a subtraction because 2147483648 does not fit an int: -2147483648 would have a
    // wider type and not match the int argument meant here.
    ASSERT_TRUE(server.send("i", -2147483647 - 1));
    ASSERT_TRUE(server.send("u", 4294967295u));
    ASSERT_TRUE(server.send("f", 3.0f));
    // JSON has no text for NaN, so the value goes out as null while the type still says float.
    ASSERT_TRUE(server.send("n", std::numeric_limits<float>::quiet_NaN()));
    ASSERT_TRUE(server.send("s", "line\nbreak"));
    ASSERT_TRUE(server.send("raw text as it is"));
    // The length is passed explicitly because the first byte is NUL; read as a C string, this data
    // would be empty.
    ASSERT_TRUE(server.sendInBinarayMode("\x00\x01", 2));
    const std::vector<std::string> expected = {R"({"b":{"value":false,"type":"bool"}})",
                                               R"({"i":{"value":-2147483648,"type":"int"}})",
                                               R"({"u":{"value":4294967295,"type":"uint"}})",
                                               R"({"f":{"value":3.0,"type":"float"}})",
                                               R"({"n":{"value":null,"type":"float"}})",
                                               R"({"s":{"value":"line\nbreak","type":"string"}})",
                                               "raw text as it is",
                                               std::string("\x00\x01", 2)};
    // Each wait takes the next message, so the expected texts must stand in the order of the sends
    // above. Plain text is expected as a binary message too.
    for (const std::string& text : expected) {
        const PeerEvent got = peer.waitFor("message");
        EXPECT_EQ(got.kind, "binary");
        EXPECT_EQ(got.data, text);
    }
}

TEST_F(WsParameterServer, FlushesTheCacheAsOneMessage)
{
    PythonPeer peer = frontEnd();
    // Flushing an empty cache still succeeds and sends an empty object.
    ASSERT_TRUE(server.sendCache());
    EXPECT_EQ(peer.waitFor("message").data, "{}");

    server.sendRequest("install", 1, false);
    server.sendRequest("download_done", true, false);
    // Replaces the first "install" where it stands: the flush below has it ahead of
    // "download_done", but with the value 2.
    server.sendRequest("install", 2, false);
    ASSERT_TRUE(server.sendCache());
    EXPECT_EQ(peer.waitFor("message").data,
              R"({"install":{"value":2,"type":"int"},"download_done":{"value":true,"type":"bool"}})");

    // With true as the last argument, the next flush holds this parameter alone and neither of the
    // two before it.
    server.sendRequest("unzip_progress_total", 9u, true);
    ASSERT_TRUE(server.sendCache());
    EXPECT_EQ(peer.waitFor("message").data, R"({"unzip_progress_total":{"value":9,"type":"uint"}})");

    server.resetCache();
    ASSERT_TRUE(server.sendCache());
    EXPECT_EQ(peer.waitFor("message").data, "{}");
}

TEST_F(WsParameterServer, HostileInputIsLoggedOnceEachAndTheServerCarriesOn)
{
    // The 4 MiB text below is for the parser, past the transport's default limit.
    ServerOptions options;
    options.maxMessageSize = 8 * 1024 * 1024;
    server.setServerOptions(options);
    // The fixture has already started the server, so it is started again after the options are
    // set. The peer connects afterwards and reads the port anew.
    server.startServer(0, kLoopback);
    ASSERT_TRUE(server.isRun());
    PythonPeer peer = frontEnd();
    const std::vector<std::string> hostile = {
        "",
        "[1,2]",
        R"({"a":{"value":1,"type":"int"},})",
        R"({"a":{"value":1,"type":"int"}} trailing)",
        std::string(200000, '['),
        std::string(200000, '{'),
        R"({"a":{"value":"\ud800","type":"string"}})",
        "{\"a\":" + std::string(4 * 1024 * 1024, '1') + "}", // a number too big, 4 MiB long
    };
    tr_testing::StderrCapture stderrCapture;
    for (const std::string& text : hostile) {
        peer.sendText(text);
    }
    peer.sendBinary("{\"a\":{\"value\":\"\xff\xfe\",\"type\":\"string\"}}"); // not UTF-8
    // The length of 9 covers the seven bytes of the object, the NUL and the brace after it. A
    // parser that stopped at the NUL would accept this text and log nothing.
    peer.sendBinary(std::string("{\"a\":1}\0{", 9));
    // A valid message sent last marks the end: when its value arrives, the refused ones before it
    // have been handled.
    peer.sendText(R"({"after":{"value":3,"type":"uint"}})");
    // Waited for while the capture still runs, so that the log holds the refusals, but asserted
    // after stop() has ended the capture.
    const bool arrived = recorder.waitFor(2);
    const std::string log = stderrCapture.stop();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(recorder.values(), (std::vector<std::string>{"bool:hello=true", "uint:after=3"}));

    std::size_t lines = 0;
    for (std::size_t at = log.find("Error parse json: "); at != std::string::npos;
         at = log.find("Error parse json: ", at + 1)) {
        ++lines;
    }
    // Eight texts in the list and the two binary messages make ten log entries.
    EXPECT_EQ(lines, hostile.size() + 2);
    // Ten newlines for ten entries shows that each entry keeps to one line, and that nothing else
    // was logged.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(hostile.size() + 2));
}

TEST_F(WsParameterServer, RestartsOnAFreshTransport)
{
    server.stopServer();
    EXPECT_FALSE(server.isRun());
    EXPECT_FALSE(server.send("x", 1));
    server.startServer(0, kLoopback);
    ASSERT_TRUE(server.isRun());
    PythonPeer peer = frontEnd();
    ASSERT_TRUE(server.send("again", true));
    EXPECT_EQ(peer.waitFor("message").data, R"({"again":{"value":true,"type":"bool"}})");
    server.stopServer();
    // Stopping the server closes the connection with code 1000 and a reason, which the peer sees
    // as an ordinary close.
    const PeerEvent closed = peer.waitFor("close");
    EXPECT_EQ(closed.code, 1000);
    EXPECT_EQ(closed.reason, "shutdown");
}

TEST(WsParameterServerIdle, SendsNothingWhenNotStartedButFillsTheCache)
{
    CWEBServer server;
    EXPECT_FALSE(server.send("a", 1));
    EXPECT_FALSE(server.send("text"));
    EXPECT_FALSE(server.sendInBinarayMode("x", 1));
    server.sendRequest("kept", 5, false);
    // The flush fails without a running server but leaves "kept" in the cache, where the loop
    // below still finds it.
    EXPECT_FALSE(server.sendCache());
    EXPECT_FALSE(server.isRun());

    server.startServer(0, kLoopback);
    PythonPeer peer = PythonPeer::client(server.listeningPort());
    ASSERT_EQ(peer.next().event, "open");
    // The cache outlived the start; the message reaches the peer once the
    // server has registered it, so try until then.
    PeerEvent got;
    // An empty event means that nothing came within 50 ms. 200 tries bound the wait to about 10
    // seconds.
    for (int i = 0; i < 200 && got.event.empty(); ++i) {
        server.sendCache();
        got = peer.next(50ms);
    }
    EXPECT_EQ(got.data, R"({"kept":{"value":5,"type":"int"}})");
}

TEST(WsParameterServerIdle, BinaryModeDeliversNothingToTheSignals)
{
    CWEBServer server;
    ValueRecorder recorder(server);
    server.startServerBinaray(0, kLoopback);
    ASSERT_TRUE(server.isRun());
    PythonPeer peer = PythonPeer::client(server.listeningPort());
    ASSERT_EQ(peer.next().event, "open");
    peer.sendText(kEveryType);
    peer.sendBinary(kEveryType);
    // The server handles the close after the messages sent before it.
    peer.close(1000, "done");
    // Values that must not arrive cannot be waited for, so the finished close serves as the sign
    // that both messages were handled.
    ASSERT_EQ(peer.waitFor("close").code, 1000);
    EXPECT_TRUE(recorder.values().empty());
}

// --- Client -----------------------------------------------------------------------

struct ClientEvents {
    // Must be built before client.start(), or the connect signal could fire with nobody counting
    // it. The handlers keep a pointer to this object.
    explicit ClientEvents(CWEBClient& client)
    {
        client.connectSignal.connect([this] { add(connects); });
        client.disconnectSignal.connect([this] { add(disconnects); });
    }
    void add(int& counter)
    {
        // Notified under the lock: a waiter that has seen the count may
        // destroy this object as soon as it can take the lock.
        std::lock_guard<std::mutex> lock(mutex);
        ++counter;
        changed.notify_all();
    }
    // The counter is taken by reference and read again under the lock at each wake-up, so pass the
    // member itself and not a copy. An event that came before the call also satisfies the wait.
    bool waitFor(const int& counter, int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return counter >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int connects = 0;
    int disconnects = 0;
};

TEST(WsParameterClient, ExchangesParametersWithOurServer)
{
    CWEBServer server;
    ValueRecorder atServer(server);
    server.startServer(0, kLoopback);
    ASSERT_TRUE(server.isRun());

    CWEBClient client;
    ValueRecorder atClient(client);
    ClientEvents events(client);
    ASSERT_TRUE(client.start(kLoopback, server.listeningPort()));
    ASSERT_TRUE(events.waitFor(events.connects, 1));
    EXPECT_TRUE(client.isConnected());

    ASSERT_TRUE(client.send("b", true));
    ASSERT_TRUE(client.send("i", -3));
    ASSERT_TRUE(client.send("u", 3u));
    ASSERT_TRUE(client.send("f", 0.5f));
    ASSERT_TRUE(client.send("s", std::string_view("x")));
    // The cached values stay here until sendCache() and then travel as one message, which the
    // server emits in cache order after the five sent directly: seven values in all.
    client.sendRequest("c1", 1, true);
    client.sendRequest("c2", "two", false);
    ASSERT_TRUE(client.sendCache());
    ASSERT_TRUE(atServer.waitFor(7));
    EXPECT_EQ(atServer.values(),
              (std::vector<std::string>{"bool:b=true", "int:i=-3", "uint:u=3", "double:f=0.5", "string:s=x",
                                        "int:c1=1", "string:c2=two"}));

    // The server knows the client now: it has heard from it.
    ASSERT_TRUE(server.send("from_server", 1.5f));
    ASSERT_TRUE(atClient.waitFor(1));
    EXPECT_EQ(atClient.values(), std::vector<std::string>{"double:from_server=1.5"});

    server.stopServer();
    ASSERT_TRUE(events.waitFor(events.disconnects, 1));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.send("late", true));
    EXPECT_FALSE(client.sendCache());
}

TEST(WsParameterClient, TalksTextToAPythonServer)
{
    PythonPeer peer = PythonPeer::server();
    // The Python server's first event carries the port it listens on; 0 would mean that it did not
    // report one.
    const int port = peer.next().port;
    ASSERT_NE(port, 0);

    CWEBClient client;
    ValueRecorder recorder(client);
    ClientEvents events(client);
    ASSERT_TRUE(client.start(kLoopback, static_cast<uint16_t>(port)));
    ASSERT_TRUE(events.waitFor(events.connects, 1));
    ASSERT_EQ(peer.waitFor("open").event, "open");

    ASSERT_TRUE(client.send("setpoint", 23.5f));
    const PeerEvent got = peer.waitFor("message");
    // The client sends its parameters as text messages, whereas the server sends binary ones.
    EXPECT_EQ(got.kind, "text");
    EXPECT_EQ(got.data, R"({"setpoint":{"value":23.5,"type":"float"}})");

    peer.sendBinary(kEveryType);
    tr_testing::StderrCapture stderrCapture;
    peer.sendText("{not json");
    // Comes after the malformed text, so its arrival shows that the refusal was handled and that
    // the connection still delivers.
    peer.sendText(R"({"last":{"value":false}})");
    const bool arrived = recorder.waitFor(kEveryTypeEmitted.size() + 1);
    const std::string log = stderrCapture.stop();
    ASSERT_TRUE(arrived);
    std::vector<std::string> expected = kEveryTypeEmitted;
    expected.push_back("bool:last=false");
    EXPECT_EQ(recorder.values(), expected);
    EXPECT_NE(log.find("Error parse json: {not json\n"), std::string::npos) << log;

    client.stop();
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(peer.waitFor("close").reason, "shutdown");
}

TEST(WsParameterClient, SendsNothingWithoutAConnection)
{
    CWEBClient client;
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.send("a", 1));
    client.sendRequest("a", 1, false);
    EXPECT_FALSE(client.sendCache());
    // Stopping a client that was never started has to return normally.
    client.stop();
}

} // namespace
} // namespace tr_websocket
