#include "websocket_server.h"

#include <poll.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "log_lines.h"
#include "network_thread.h"
#include "origin_policy.h"
#include "tr_diag.h"

namespace tr_websocket {

namespace {

using Clock = std::chrono::steady_clock;

// What a connection's message manager sees of its traffic.
struct Traffic {
    // The incoming data message being assembled, while it is.
    std::weak_ptr<void> message;
    Clock::time_point since;
    // Frames the library built itself (pongs, the close frame) that have not
    // been sent yet.
    std::atomic<std::size_t> ownFramesQueued{0};
    // Set while the server hands the library a data message: the library
    // then asks for a message to prepare it in, which is no frame of its own.
    bool sendingData = false;
};

// Hands a connection's Traffic record from its ConnectionExtras to its
// message manager: the library constructs both inside one connection
// object, the base first, on one thread, and offers no other link.
thread_local std::shared_ptr<Traffic> t_newTraffic;

// Holds one place in the count of live connections.
class LivePlace {
public:
    explicit LivePlace(std::shared_ptr<std::atomic<std::size_t>> count) : m_count(std::move(count))
    {
        ++*m_count;
    }
    LivePlace(const LivePlace&) = delete;
    LivePlace& operator=(const LivePlace&) = delete;
    ~LivePlace() { --*m_count; }

private:
    std::shared_ptr<std::atomic<std::size_t>> m_count;
};

// What the server keeps in every library connection object (its
// connection_base); touched on the network thread only.
class ConnectionExtras {
public:
    ConnectionExtras() : traffic(std::make_shared<Traffic>()) { t_newTraffic = traffic; }

    std::shared_ptr<Traffic> traffic;
    // From the accept until the handshake has been judged.
    std::unique_ptr<LivePlace> waiting;
    // From an admitting handshake on.
    std::unique_ptr<LivePlace> place;
    // The payload of the latest ping left unanswered for now.
    std::optional<std::string> unansweredPing;
};

// The first reservation for an incoming message: the library would reserve
// the whole length its first frame announces before a byte of it arrived.
constexpr std::size_t kFirstReserve = 64 * 1024;

// The library's per-connection message manager, noting when an incoming
// data message begins and which frames the library itself queues. The frame
// reader is its only caller with an opcode and a size; the connection asks
// for an empty message to build a pong or a close frame in. The server
// builds its own outgoing messages itself.
template <class Message>
class TrackingManager : public std::enable_shared_from_this<TrackingManager<Message>> {
public:
    using type = TrackingManager<Message>;
    using ptr = std::shared_ptr<type>;
    using weak_ptr = std::weak_ptr<type>;
    using message_ptr = typename Message::ptr;

    TrackingManager() : m_traffic(std::exchange(t_newTraffic, nullptr))
    {
        if (!m_traffic) {
            m_traffic = std::make_shared<Traffic>();
        }
    }

    message_ptr get_message()
    {
        if (m_traffic->sendingData) {
            return std::make_shared<Message>(this->shared_from_this());
        }
        ++m_traffic->ownFramesQueued;
        return message_ptr(new Message(this->shared_from_this()), [traffic = m_traffic](Message* message) {
            --traffic->ownFramesQueued;
            delete message;
        });
    }

    message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size)
    {
        auto message = std::make_shared<Message>(this->shared_from_this(), op, std::min(size, kFirstReserve));
        if (!websocketpp::frame::opcode::is_control(op)) {
            m_traffic->message = message;
            m_traffic->since = Clock::now();
        }
        return message;
    }

    bool recycle(Message*) { return false; }

private:
    std::shared_ptr<Traffic> m_traffic;
};

// The library's error log as it is (standard error, default channels), but
// a flood of one line per connection is cut down.
class LimitedErrorLog
    : public websocketpp::log::basic<websocketpp::concurrency::basic, websocketpp::log::elevel> {
public:
    using Base = websocketpp::log::basic<websocketpp::concurrency::basic, websocketpp::log::elevel>;
    using Base::Base;

    void write(websocketpp::log::level channel, const std::string& message)
    {
        if (!dynamic_test(channel)) {
            return;
        }
        std::uint64_t dropped = 0;
        if (m_limiter.admit(dropped)) {
            if (dropped > 0) {
                Base::write(channel, std::to_string(dropped) + " similar lines left out");
            }
            Base::write(channel, message);
        }
    }
    void write(websocketpp::log::level channel, const char* message) { write(channel, std::string(message)); }

private:
    detail::LogLimiter m_limiter;
};

struct ServerConfig : websocketpp::config::asio {
    using type = ServerConfig;
    using base = websocketpp::config::asio;

    using message_type = websocketpp::message_buffer::message<TrackingManager>;
    using con_msg_manager_type = TrackingManager<message_type>;
    using endpoint_msg_manager_type =
        websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
    using elog_type = LimitedErrorLog;
    using connection_base = ConnectionExtras;

    struct transport_config : base::transport_config {
        using elog_type = ServerConfig::elog_type;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

} // namespace
} // namespace tr_websocket

// The library checks a continuation frame against the message limit as
// length so far plus the frame's length: a length near 2^64 (2^32 on the
// board) wraps that sum to a small number, and the frame's payload then
// grows the message without any limit. The server's connections check each
// frame here first, without the wrap; the first two checks are the
// library's own.
template <>
websocketpp::lib::error_code
websocketpp::processor::hybi13<tr_websocket::ServerConfig>::validate_incoming_extended_header(
    frame::basic_header h, frame::extended_header e) const
{
    const uint8_t basicSize = frame::get_basic_size(h);
    const uint64_t length = frame::get_payload_size(h, e);
    if ((basicSize == frame::payload_size_code_16bit && length <= frame::limits::payload_size_basic) ||
        (basicSize == frame::payload_size_code_64bit && length <= frame::limits::payload_size_extended)) {
        return error::make_error_code(error::non_minimal_encoding);
    }
    if (sizeof(size_t) == 4 && (length >> 32) != 0) {
        return error::make_error_code(error::requires_64bit);
    }
    if (!frame::opcode::is_control(frame::get_opcode(h)) && m_data_msg.msg_ptr) {
        const uint64_t received = m_data_msg.msg_ptr->get_payload().size();
        if (received > m_max_message_size || length > m_max_message_size - received) {
            return error::make_error_code(error::message_too_big);
        }
    }
    return lib::error_code();
}

namespace tr_websocket {
namespace {

using Endpoint = websocketpp::server<ServerConfig>;
using Connection = Endpoint::connection_ptr;
using Message = ServerConfig::message_type;
using Handle = websocketpp::connection_hdl;
using HandleSet = std::set<Handle, std::owner_less<Handle>>;

// Waits between failed accepts: the connection stays in the backlog (out of
// descriptors, say), and trying again at once would spin.
constexpr std::chrono::milliseconds kFirstAcceptRetry{50};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};
// A connection whose peer reads may have this many times maxUnsentBytes
// queued before it is closed: a burst of broadcasts (many requests in one
// read, each answered) is queued before the loop gets to write any of it.
// A peer that reads, but less than it asks for, is stopped here.
constexpr std::size_t kBurstAllowance = 4;
// Pongs and close frames that may wait to be sent on one connection; a ping
// beyond them is answered once they have gone out.
constexpr std::size_t kOwnFramesQueued = 16;
// How often connections are looked over: messages left unfinished, pings
// left unanswered.
constexpr std::chrono::milliseconds kLongestSweepPeriod{250};
// Longest quoted origin in a log line.
constexpr std::size_t kLoggedOriginLimit = 200;

std::vector<std::string> allowedOrigins(const ServerOptions& options)
{
    std::vector<std::string> allowed = options.allowedOrigins;
    if (const char* extra = std::getenv(detail::kAllowedOriginsVariable)) {
        for (std::string& entry : detail::splitList(extra)) {
            allowed.push_back(std::move(entry));
        }
    }
    return allowed;
}

} // namespace

class websocket_server::Impl {
public:
    Impl(websocket_server& owner, const ServerOptions& options)
        : m_owner(owner), m_options(options), m_origins(allowedOrigins(options)),
          m_live(std::make_shared<std::atomic<std::size_t>>(0)),
          m_waiting(std::make_shared<std::atomic<std::size_t>>(0))
    {
        for (const std::string& entry : m_origins.rejected()) {
            TR_WARNING("allowed origin \"%s\" is not of the form http://host:port; left out",
                       detail::printable(entry, kLoggedOriginLimit).c_str());
        }
        m_endpoint.clear_access_channels(websocketpp::log::alevel::all);
        m_endpoint.init_asio();
        m_endpoint.set_max_message_size(m_options.maxMessageSize);
        // Handshakes carry no body; a request that announces one is not ours.
        m_endpoint.set_max_http_body_size(m_options.maxMessageSize);
        m_endpoint.set_validate_handler([this](Handle handle) { return validate(handle); });
        m_endpoint.set_open_handler([this](Handle handle) { on_open(handle); });
        m_endpoint.set_close_handler([this](Handle handle) { on_close(handle); });
        m_endpoint.set_message_handler(
            [this](Handle handle, Endpoint::message_ptr message) { on_message(handle, message); });
        m_endpoint.set_ping_handler(
            [this](Handle handle, const std::string& payload) { return answersPing(handle, payload); });
        m_acceptRetry.emplace(m_endpoint.get_io_service());
        m_watchdog.emplace(m_endpoint.get_io_service());
        sem_init(&m_started, 0, 0);
    }

    ~Impl() { sem_destroy(&m_started); }

    void start(uint16_t port, const std::string& address)
    {
        stop();
        std::lock_guard<std::mutex> lock(m_startStopMutex);
        if (m_spent) {
            TR_ERROR("%s", "a stopped server cannot be started again");
            return;
        }
        m_thread.start([this, port, address] { run(port, address); });
        // A signal arriving while we wait is no reason to give up.
        while (sem_wait(&m_started) != 0) {
            if (errno != EINTR) {
                fprintf(stderr, "Fatal error at line %d, file %s:%s %s\n", __LINE__,
                        tr_diag_basename(__FILE__), __PRETTY_FUNCTION__, "Can't lock semaphore");
                exit(1);
            }
        }
    }

    void stop()
    {
        std::lock_guard<std::mutex> lock(m_startStopMutex);
        if (!m_running) {
            m_thread.join();
            return;
        }
        // The acceptor and the connections are touched on their own thread;
        // the loop then runs dry once the close handshakes are done.
        boost::asio::post(m_endpoint.get_io_service(), [this] { closeEverything(); });
        m_thread.finish([this] { m_endpoint.stop(); });
    }

    bool send(const char* data, size_t len)
    {
        if (!m_running || len == 0) {
            return false;
        }
        // One copy for every connection; each builds its frame from it. The
        // network thread hands it out, where the connections' queues can be
        // measured without racing their writes.
        auto message =
            std::make_shared<Message>(Message::con_msg_man_ptr(), websocketpp::frame::opcode::binary, len);
        message->append_payload(data, len);
        boost::asio::post(m_endpoint.get_io_service(), [this, message] { broadcast(message); });
        return true;
    }

    bool isRun() const { return m_running; }
    uint16_t listeningPort() const { return m_port; }

private:
    void run(uint16_t port, const std::string& address)
    {
        try {
            m_endpoint.set_reuse_addr(true);
            m_endpoint.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
            acceptNext();
            sweepLater();
            websocketpp::lib::asio::error_code ec;
            const auto local = m_endpoint.get_local_endpoint(ec);
            m_port = ec ? 0 : local.port();
            // The loop cannot be run again once it has been stopped.
            m_spent = true;
            m_running = true;
            sem_post(&m_started);
            m_endpoint.run();
        } catch (const std::exception& e) {
            TR_ERROR("%s", e.what());
        }
        m_running = false;
        m_port = 0;
        sem_post(&m_started);
    }

    void acceptNext()
    {
        if (m_stopping || !m_endpoint.is_listening()) {
            return;
        }
        const Connection con = m_endpoint.get_connection();
        websocketpp::lib::error_code ec;
        if (con) {
            m_endpoint.async_accept(
                std::static_pointer_cast<Endpoint::transport_con_type>(con),
                [this, con](const websocketpp::lib::error_code& accepted) { onAccept(con, accepted); }, ec);
            if (!ec) {
                return;
            }
            con->terminate(ec);
        }
        TR_WS_LIMITED(m_acceptLog, TR_ERROR("cannot accept connections: %s",
                                            con ? ec.message().c_str() : "no connection object"));
        acceptLater();
    }

    void onAccept(const Connection& con, const websocketpp::lib::error_code& ec)
    {
        if (ec) {
            // As the library does with a connection that never started.
            con->terminate(ec);
            if (ec != websocketpp::error::operation_canceled && !m_stopping) {
                acceptLater();
            }
            return;
        }
        m_acceptDelay = std::chrono::milliseconds(0);
        makeRoomForHandshake();
        static_cast<ConnectionExtras&>(*con).waiting = std::make_unique<LivePlace>(m_waiting);
        m_waitingOrder.push_back(con->get_handle());
        // Parameter messages are small: Nagle's algorithm would hold each
        // one back until the peer's delayed acknowledgement of the last.
        boost::system::error_code option;
        con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), option);
        if (option) {
            TR_WS_LIMITED(m_acceptLog, TR_WARNING("TCP_NODELAY: %s", option.message().c_str()));
        }
        con->start();
        acceptNext();
    }

    // Connections still in their handshake hold descriptors too: a peer that
    // opens many and sends nothing, or a byte now and then, would take every
    // descriptor of the process until the library's handshake time-out, and
    // keep pages out. When maxConnections of them wait, the oldest goes.
    void makeRoomForHandshake()
    {
        // Behind a handshake that stalls at the front, the handles of
        // connections long gone would keep their memory (the library
        // allocates a connection with its handle's count).
        if (m_waitingOrder.size() > 2 * m_options.maxConnections) {
            m_waitingOrder.erase(
                std::remove_if(m_waitingOrder.begin(), m_waitingOrder.end(),
                               [this](const Handle& handle) {
                                   websocketpp::lib::error_code ec;
                                   const Connection con = m_endpoint.get_con_from_hdl(handle, ec);
                                   return ec || !static_cast<ConnectionExtras&>(*con).waiting;
                               }),
                m_waitingOrder.end());
        }
        while (!m_waitingOrder.empty()) {
            websocketpp::lib::error_code ec;
            const Connection oldest = m_endpoint.get_con_from_hdl(m_waitingOrder.front(), ec);
            if (!ec && static_cast<ConnectionExtras&>(*oldest).waiting) {
                if (m_waiting->load() < m_options.maxConnections) {
                    return;
                }
                TR_WS_LIMITED(m_refusalLog,
                              TR_WARNING("closing the connection of %s: still in its handshake while "
                                         "%zu others wait",
                                         oldest->get_remote_endpoint().c_str(), m_options.maxConnections));
                static_cast<ConnectionExtras&>(*oldest).waiting.reset();
                oldest->terminate(
                    websocketpp::error::make_error_code(websocketpp::error::open_handshake_timeout));
            }
            m_waitingOrder.pop_front();
        }
    }

    // After a failed accept (the library has logged why, typically "Too
    // many open files"): wait, longer each time it fails again.
    void acceptLater()
    {
        m_acceptDelay =
            m_acceptDelay.count() == 0 ? kFirstAcceptRetry : std::min(m_acceptDelay * 2, kLastAcceptRetry);
        TR_WS_LIMITED(m_acceptLog, TR_WARNING("accepting a connection failed; next try in %lld ms",
                                              static_cast<long long>(m_acceptDelay.count())));
        m_acceptRetry->expires_after(m_acceptDelay);
        m_acceptRetry->async_wait([this](const boost::system::error_code& ec) {
            if (!ec) {
                acceptNext();
            }
        });
    }

    bool validate(Handle handle)
    {
        websocketpp::lib::error_code ec;
        const Connection con = m_endpoint.get_con_from_hdl(handle, ec);
        if (ec) {
            return false;
        }
        static_cast<ConnectionExtras&>(*con).waiting.reset();
        if (m_live->load() >= m_options.maxConnections) {
            con->set_status(websocketpp::http::status_code::service_unavailable);
            TR_WS_LIMITED(m_refusalLog,
                          TR_WARNING("refused a connection from %s: %zu connections already",
                                     con->get_remote_endpoint().c_str(), m_options.maxConnections));
            return false;
        }
        // The draft protocol without a version header (hixie-76) has no
        // length in its frames, so the library cannot limit its messages.
        if (con->get_request_header("Sec-WebSocket-Version").empty()) {
            con->set_status(websocketpp::http::status_code::upgrade_required);
            con->replace_header("Sec-WebSocket-Version", "13");
            TR_WS_LIMITED(m_refusalLog, TR_WARNING("refused a connection from %s: obsolete protocol",
                                                   con->get_remote_endpoint().c_str()));
            return false;
        }
        // Browsers of the drafts of versions 7 and 8 name the page in
        // Sec-WebSocket-Origin instead; whichever a request carries counts.
        for (const char* header : {"Origin", "Sec-WebSocket-Origin"}) {
            const std::string& origin = con->get_request_header(header);
            if (!origin.empty() && !m_origins.allows(origin)) {
                con->set_status(websocketpp::http::status_code::forbidden);
                TR_WS_LIMITED(m_refusalLog,
                              TR_WARNING("refused a connection from %s for a page of \"%s\": not this "
                                         "board's nor one in %s",
                                         con->get_remote_endpoint().c_str(),
                                         detail::printable(origin, kLoggedOriginLimit).c_str(),
                                         detail::kAllowedOriginsVariable));
                return false;
            }
        }
        static_cast<ConnectionExtras&>(*con).place = std::make_unique<LivePlace>(m_live);
        return true;
    }

    void sweepLater()
    {
        const auto period =
            m_options.frameTimeLimit.count() > 0
                ? std::clamp<std::chrono::milliseconds>(m_options.frameTimeLimit / 4,
                                                        std::chrono::milliseconds(10), kLongestSweepPeriod)
                : kLongestSweepPeriod;
        m_watchdog->expires_after(period);
        m_watchdog->async_wait([this](const boost::system::error_code& ec) {
            if (!ec && !m_stopping) {
                sweep();
                sweepLater();
            }
        });
    }

    // Answers the pings left for later whose connection has sent what it
    // owed, and closes connections stuck inside an incoming message: a peer
    // that announces a long frame and sends it slowly, or not at all, would
    // hold its memory for as long as it likes.
    void sweep()
    {
        const auto now = Clock::now();
        for (const Handle& handle : connections()) {
            websocketpp::lib::error_code ec;
            const Connection con = m_endpoint.get_con_from_hdl(handle, ec);
            if (ec || con->get_state() != websocketpp::session::state::open) {
                continue;
            }
            auto& extras = static_cast<ConnectionExtras&>(*con);
            const Traffic& traffic = *extras.traffic;
            if (extras.unansweredPing && traffic.ownFramesQueued.load() < kOwnFramesQueued) {
                con->pong(*extras.unansweredPing, ec);
                extras.unansweredPing.reset();
            }
            if (m_options.frameTimeLimit.count() > 0 && !traffic.message.expired() &&
                now - traffic.since >= m_options.frameTimeLimit) {
                TR_WS_LIMITED(m_overloadLog,
                              TR_WARNING("closing the connection of %s: a message unfinished "
                                         "after %lld ms",
                                         con->get_remote_endpoint().c_str(),
                                         static_cast<long long>(m_options.frameTimeLimit.count())));
                close(handle, websocketpp::close::status::policy_violation, "message too slow");
            }
        }
    }

    void broadcast(const Endpoint::message_ptr& message)
    {
        const std::size_t len = message->get_payload().size();
        for (const Handle& handle : connections()) {
            websocketpp::lib::error_code ec;
            const Connection con = m_endpoint.get_con_from_hdl(handle, ec);
            if (!ec) {
                if (con->get_state() != websocketpp::session::state::open) {
                    continue; // closing: it takes nothing more
                }
                const std::size_t unsent = con->get_buffered_amount();
                if (unsent > 0 && unsent + len > m_options.maxUnsentBytes &&
                    (unsent + len > kBurstAllowance * m_options.maxUnsentBytes || !takesData(*con))) {
                    TR_WS_LIMITED(m_overloadLog,
                                  TR_WARNING("closing the connection of %s: %zu bytes it has not "
                                             "taken yet, %zu more to send",
                                             con->get_remote_endpoint().c_str(), unsent, len));
                    close(handle, websocketpp::close::status::policy_violation, "not reading");
                    continue;
                }
                Traffic& traffic = *static_cast<ConnectionExtras&>(*con).traffic;
                traffic.sendingData = true;
                ec = con->send(message);
                traffic.sendingData = false;
            }
            if (ec) {
                TR_WS_LIMITED(m_sendLog, TR_ERROR("%s", ec.message().c_str()));
            }
        }
    }

    // The library would queue a pong for every ping, whether or not the
    // peer reads: a peer that sends pings and reads nothing would fill our
    // memory with pongs (empty ones do not even count as unsent data). Past
    // a few pongs waiting, only the latest ping is kept and answered once
    // they have gone out, as RFC 6455 allows.
    bool answersPing(const Handle& handle, const std::string& payload)
    {
        websocketpp::lib::error_code ec;
        const Connection con = m_endpoint.get_con_from_hdl(handle, ec);
        if (ec) {
            return false;
        }
        auto& extras = static_cast<ConnectionExtras&>(*con);
        if (extras.traffic->ownFramesQueued.load() < kOwnFramesQueued) {
            extras.unansweredPing.reset();
            return true;
        }
        extras.unansweredPing = payload;
        return false;
    }

    // Whether the connection's socket has room for more: its queue may have
    // grown in a burst of broadcasts before the loop got to write, while
    // its peer reads well. A peer that reads nothing fills the socket.
    static bool takesData(Endpoint::connection_type& con)
    {
        pollfd socket{con.get_raw_socket().native_handle(), POLLOUT, 0};
        return poll(&socket, 1, 0) == 1 && (socket.revents & POLLOUT) != 0;
    }

    HandleSet connections()
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        return m_connections;
    }

    void closeEverything()
    {
        websocketpp::lib::error_code ec;
        m_endpoint.stop_listening(ec);
        if (ec) {
            TR_ERROR("%s", ec.message().c_str());
        }
        m_acceptRetry->cancel();
        m_watchdog->cancel();
        HandleSet handles;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            m_stopping = true;
            handles.swap(m_connections);
        }
        for (const Handle& handle : handles) {
            close(handle, websocketpp::close::status::normal, "shutdown");
        }
    }

    void close(const Handle& handle, websocketpp::close::status::value code, const char* reason)
    {
        websocketpp::lib::error_code ec;
        m_endpoint.close(handle, code, reason, ec);
        if (ec) {
            TR_ERROR("%s", ec.message().c_str());
        }
    }

    void on_open(Handle handle)
    {
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            stopping = m_stopping;
            if (!stopping) {
                m_connections.insert(handle);
            }
        }
        // A handshake that completes while we stop must not keep the loop alive.
        if (stopping) {
            close(handle, websocketpp::close::status::normal, "shutdown");
        }
    }

    void on_close(Handle handle)
    {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_connections.erase(handle);
    }

    void on_message(Handle, Endpoint::message_ptr message)
    {
        detail::emitLogged(m_owner.messageSignal, message->get_payload());
    }

    websocket_server& m_owner;
    const ServerOptions m_options;
    const detail::OriginPolicy m_origins;
    Endpoint m_endpoint;
    // Network thread only; declared after the endpoint, whose event loop
    // they use.
    std::optional<boost::asio::steady_timer> m_acceptRetry;
    std::optional<boost::asio::steady_timer> m_watchdog;
    std::chrono::milliseconds m_acceptDelay{0};

    // Connections admitted by their handshake, closing ones included: each
    // holds its place until the library destroys it.
    std::shared_ptr<std::atomic<std::size_t>> m_live;
    // Accepted connections whose handshake has not been judged yet, at most
    // maxConnections, and (network thread only) the order they came in;
    // entries of connections judged or gone are dropped from the front.
    std::shared_ptr<std::atomic<std::size_t>> m_waiting;
    std::deque<Handle> m_waitingOrder;

    std::mutex m_connectionMutex;
    HandleSet m_connections;
    bool m_stopping = false;

    std::mutex m_startStopMutex;
    sem_t m_started;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_spent{false};
    std::atomic<uint16_t> m_port{0};

    detail::LogLimiter m_acceptLog;
    detail::LogLimiter m_refusalLog;
    detail::LogLimiter m_overloadLog;
    detail::LogLimiter m_sendLog;

    detail::NetworkThread m_thread;
};

websocket_server::websocket_server(const ServerOptions& options)
    : m_impl(std::make_unique<Impl>(*this, options))
{}

websocket_server::~websocket_server()
{
    messageSignal.disconnectAll();
    m_impl->stop();
}

void websocket_server::start(uint16_t port, const std::string& address)
{
    m_impl->start(port, address);
}

void websocket_server::stop()
{
    m_impl->stop();
}

bool websocket_server::send(const char* data, size_t len)
{
    return m_impl->send(data, len);
}

bool websocket_server::isRun() const
{
    return m_impl->isRun();
}

uint16_t websocket_server::listeningPort() const
{
    return m_impl->listeningPort();
}

} // namespace tr_websocket
