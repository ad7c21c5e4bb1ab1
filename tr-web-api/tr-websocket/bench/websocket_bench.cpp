// Broadcast throughput, parameter-sized frames to one client against plain
// TCP on loopback, dispatch of a 100-parameter message and the flush of a
// 100-parameter cache.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tr_websocket.h"
#include "websocket_client.h"
#include "websocket_json.h"
#include "websocket_server.h"

namespace {

using namespace tr_websocket;

constexpr const char* kLoopback = "127.0.0.1";
// Both the WebSocket loops and the plain TCP baseline send in bursts of this size, which keeps
// their rates comparable.
constexpr int kFramesPerBatch = 100;

// Waits (bounded) until the counter reaches the goal.
template <class Counter>
bool waitUntil(const Counter& counter, long goal)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The cast lets an atomic flag serve as a counter too: true becomes 1, so a goal of 1 waits
    // for the flag to be set.
    while (static_cast<long>(counter.load()) < goal) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Yielding instead of sleeping keeps a timer's wake-up delay out of the measured batches.
        std::this_thread::yield();
    }
    return true;
}

// One 1 KiB binary frame to every connected client; counted as delivered
// once each client's message handler has it.
void BM_Broadcast1KiB(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    ServerOptions options;
    options.maxConnections = static_cast<std::size_t>(clients); // more than the default allows
    websocket_server server(options);
    std::atomic<long> hellos{0};
    server.messageSignal.connect([&](const std::string&) { ++hellos; });
    // start returns once the network thread listens, so the free port taken for 0 can be read by
    // the clients right below.
    server.start(0, kLoopback);

    std::atomic<long> delivered{0};
    std::vector<std::unique_ptr<websocket_client>> peers;
    for (int i = 0; i < clients; ++i) {
        auto client = std::make_unique<websocket_client>();
        std::atomic<bool> open{false};
        client->openSignal.connect([&open] { open = true; });
        client->messageSignal.connect([&delivered](const std::string&) { ++delivered; });
        client->start(kLoopback, server.listeningPort());
        if (!waitUntil(open, 1)) {
            state.SkipWithError("a client did not connect");
            return;
        }
        client->send("hi", 2); // once heard, the server has registered it
        // The slot refers to open, which ends with this pass of the loop while the client lives on
        // in peers, so the slot has to go first.
        client->openSignal.disconnectAll();
        peers.push_back(std::move(client));
    }
    if (!waitUntil(hellos, clients)) {
        state.SkipWithError("clients did not connect");
        return;
    }

    const std::string payload(1024, 'x');
    long goal = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFramesPerBatch; ++i) {
            server.send(payload.data(), payload.size());
        }
        // delivered is never reset, so the goal grows along with it: with 10 clients each batch
        // adds 100 * 10 = 1000 frames.
        goal += static_cast<long>(kFramesPerBatch) * clients;
        // Waiting inside the timed loop makes an iteration cover delivery and not just queueing.
        // It also limits the backlog to one batch, about 100 KiB per connection, well below the
        // default maxUnsentBytes of 1 MiB.
        if (!waitUntil(delivered, goal)) {
            state.SkipWithError("frames were lost");
            break;
        }
    }
    state.SetItemsProcessed(delivered.load());
    state.SetLabel("items = frames delivered");
    // Destroying the clients disconnects their slots and joins their threads, so nothing counts
    // into delivered after this.
    peers.clear();
    server.stop();
}
// Much of the work happens on the network threads, so the rates are based on wall-clock time and
// not on the CPU time of this thread.
BENCHMARK(BM_Broadcast1KiB)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: `count` messages of `size` bytes over a plain loopback TCP
// connection (TCP_NODELAY on) in bursts of kFramesPerBatch, each burst sent
// once the last has been read in full on the other side. Messages a second.
double plainTcpRate(std::size_t size, int count)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind picks a free one; getsockname writes it back into
    // address, where the connect below finds it. A failure yields a rate of 0, which the caller
    // treats as no baseline.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener);
        return 0;
    }
    const int writer = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(writer);
        close(listener);
        return 0;
    }
    // The listening socket's backlog completes the connection, so connect and accept can follow
    // one another on the same thread without blocking each other.
    const int reader = accept(listener, nullptr, nullptr);
    close(listener);
    std::atomic<long> messages{0};
    std::thread receiving([&] {
        std::vector<char> buffer(65536);
        std::size_t bytes = 0;
        ssize_t n;
        while ((n = read(reader, buffer.data(), buffer.size())) > 0) {
            bytes += static_cast<std::size_t>(n);
            // TCP keeps no message boundaries, so whole messages are derived from the byte total:
            // 2500 bytes at size 1024 count as 2, and the rest is completed by later reads.
            messages = static_cast<long>(bytes / size);
        }
    });
    const std::string message(size, 'x');
    const auto begun = std::chrono::steady_clock::now();
    long goal = 0;
    // Bursts are sent whole, so a count that is no multiple of kFramesPerBatch is rounded up: 250
    // would send 300.
    for (int sent = 0; sent < count;) {
        for (int i = 0; i < kFramesPerBatch; ++i, ++sent) {
            if (write(writer, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
                // A failed or partial write is marked by a count of 0; the check after the burst
                // then leaves the loop without waiting for messages that will not arrive.
                count = 0;
            }
        }
        goal += kFramesPerBatch;
        if (count == 0 || !waitUntil(messages, goal)) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const long done = messages.load();
    // Ending the write side makes read return 0 on the other end, which lets the receiving thread
    // finish. Without it the join would wait forever.
    shutdown(writer, SHUT_WR);
    receiving.join();
    close(writer);
    close(reader);
    return seconds > 0 ? static_cast<double>(done) / seconds : 0;
}

// Frames of a parameter message's size to one client in bursts of
// kFramesPerBatch, each burst once the last has arrived: what Nagle's
// algorithm with delayed acknowledgements slows down. vs_plain_tcp is the
// rate over that of plain TCP on loopback, measured in the same run.
void BM_OneClientFrames(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    // Measured before the server exists, so the two do not compete for the processor. 100 bursts
    // of 100 make 10000 messages.
    const double baseline = plainTcpRate(size, 100 * kFramesPerBatch);

    websocket_server server;
    std::atomic<long> hellos{0};
    server.messageSignal.connect([&](const std::string&) { ++hellos; });
    server.start(0, kLoopback);
    websocket_client client;
    std::atomic<bool> open{false};
    std::atomic<long> delivered{0};
    client.openSignal.connect([&open] { open = true; });
    client.messageSignal.connect([&delivered](const std::string&) { ++delivered; });
    client.start(kLoopback, server.listeningPort());
    // The order matters: send returns false until the connection is open, and the greeting heard
    // by the server proves that broadcasts will reach this client.
    if (!waitUntil(open, 1) || !client.send("hi", 2) || !waitUntil(hellos, 1)) {
        state.SkipWithError("the client did not connect");
        return;
    }

    const std::string payload(size, 'x');
    long goal = 0;
    // Timed here in addition to the benchmark's own clock, because the ratio to the baseline needs
    // the rate as a number within this function.
    const auto begun = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kFramesPerBatch; ++i) {
            server.send(payload.data(), payload.size());
        }
        goal += kFramesPerBatch;
        if (!waitUntil(delivered, goal)) {
            state.SkipWithError("frames were lost");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const double rate = seconds > 0 ? static_cast<double>(delivered.load()) / seconds : 0;
    state.counters["frames_per_s"] = rate;
    // 0.5 means half the message rate of plain TCP; 0 also stands for a baseline that could not be
    // measured.
    state.counters["vs_plain_tcp"] = baseline > 0 ? rate / baseline : 0;
    state.SetItemsProcessed(delivered.load());
    state.SetLabel("items = frames delivered");
    client.stop();
    server.stop();
}
BENCHMARK(BM_OneClientFrames)->Arg(100)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

// Builds one message in the form described in tr_websocket_endpoint.h, with the five value types
// taking turns, so each type occurs 20 times.
std::string hundredParameters()
{
    std::string text = "{";
    for (int i = 0; i < 100; ++i) {
        if (i) {
            text += ",";
        }
        const std::string name = "\"PTCC_PARAMETER_" + std::to_string(i) + "\":";
        // For example, 0 gives "PTCC_PARAMETER_0":{"value":0.25,"type":"float"} and 6 gives the
        // int -6. The int case starts at 1, so it never writes -0.
        switch (i % 5) {
        case 0: text += name + R"({"value":)" + std::to_string(i) + R"(.25,"type":"float"})"; break;
        case 1: text += name + R"({"value":-)" + std::to_string(i) + R"(,"type":"int"})"; break;
        case 2: text += name + R"({"value":)" + std::to_string(i) + R"(,"type":"uint"})"; break;
        case 3: text += name + R"({"value":true,"type":"bool"})"; break;
        default: text += name + R"({"value":"text )" + std::to_string(i) + R"(","type":"string"})"; break;
        }
    }
    return text + "}";
}

// Measures parsing and signal emission alone, with no transport involved: the slots run
// synchronously on this thread, so a plain long is enough for the count.
void BM_Dispatch100Parameters(benchmark::State& state)
{
    ValueSignals signals;
    long count = 0;
    signals.boolSignal.connect([&](std::string_view, bool) { ++count; });
    signals.intSignal.connect([&](std::string_view, int) { ++count; });
    signals.uintSignal.connect([&](std::string_view, unsigned) { ++count; });
    // There is no signal for float; the parameters typed "float" are counted here.
    signals.doubleSignal.connect([&](std::string_view, double) { ++count; });
    signals.stringSignal.connect([&](std::string_view, std::string_view) { ++count; });
    const std::string message = hundredParameters();
    for (auto _ : state) {
        detail::dispatchMessage(message, signals);
    }
    // Each pass must emit exactly 100 signals, so a refused message or a skipped parameter shows
    // up as an error instead of a better time.
    if (count != 100 * static_cast<long>(state.iterations())) {
        state.SkipWithError("parameters were lost");
    }
    state.SetItemsProcessed(count);
    state.SetLabel("items = parameters");
}
BENCHMARK(BM_Dispatch100Parameters);

// sendRequest of 100 parameters (the first with reset) and one sendCache,
// as the services publish, on a running server with no client.
void BM_CacheFlush100Parameters(benchmark::State& state)
{
    CWEBServer server;
    server.startServer(0, kLoopback);
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        // The names are built ahead so that their construction stays out of the timed loop.
        names.push_back("PTCC_PARAMETER_" + std::to_string(i));
    }
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            // Only the first parameter empties the cache, so each round fills it anew with 100
            // entries. Without the reset, later rounds would merely replace the values of names
            // already there.
            const bool reset = i == 0;
            switch (i % 5) {
            // The values follow the round, so successive messages differ: round 3 gives about 0.3,
            // -3, 3 and true. Each name keeps its type across rounds.
            case 0: server.sendRequest(names[i], static_cast<float>(round) * 0.1f, reset); break;
            case 1: server.sendRequest(names[i], -round, reset); break;
            case 2: server.sendRequest(names[i], static_cast<unsigned>(round), reset); break;
            case 3: server.sendRequest(names[i], (round & 1) != 0, reset); break;
            default: server.sendRequest(names[i], std::string_view("a text value"), reset); break;
            }
        }
        benchmark::DoNotOptimize(server.sendCache());
        ++round;
    }
    // One item is a whole round, the 100 sendRequest calls together with the sendCache, and not a
    // single parameter.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = flushes");
}
BENCHMARK(BM_CacheFlush100Parameters);

} // namespace
