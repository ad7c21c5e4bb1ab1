#include "websocket_server.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "network_thread.h"
#include "tr_diag.h"

namespace tr_websocket {

namespace {

using Endpoint = websocketpp::server<websocketpp::config::asio>;
using Handle = websocketpp::connection_hdl;
using HandleSet = std::set<Handle, std::owner_less<Handle>>;

} // namespace

class websocket_server::Impl {
public:
    explicit Impl(websocket_server& owner) : m_owner(owner)
    {
        m_endpoint.clear_access_channels(websocketpp::log::alevel::all);
        m_endpoint.init_asio();
        m_endpoint.set_open_handler([this](Handle handle) { on_open(handle); });
        m_endpoint.set_close_handler([this](Handle handle) { on_close(handle); });
        m_endpoint.set_message_handler(
            [this](Handle handle, Endpoint::message_ptr message) { on_message(handle, message); });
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
        HandleSet handles;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            handles = m_connections;
        }
        for (const Handle& handle : handles) {
            websocketpp::lib::error_code ec;
            m_endpoint.send(handle, data, len, websocketpp::frame::opcode::binary, ec);
            if (ec) {
                TR_ERROR("%s", ec.message().c_str());
            }
        }
        return true;
    }

    bool isRun() const { return m_running; }
    uint16_t listeningPort() const { return m_port; }

private:
    void run(uint16_t port, const std::string& address)
    {
        try {
            m_endpoint.set_reuse_addr(true);
            m_endpoint.listen(
                boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
            m_endpoint.start_accept();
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

    void closeEverything()
    {
        websocketpp::lib::error_code ec;
        m_endpoint.stop_listening(ec);
        if (ec) {
            TR_ERROR("%s", ec.message().c_str());
        }
        HandleSet handles;
        {
            std::lock_guard<std::mutex> lock(m_connectionMutex);
            m_stopping = true;
            handles.swap(m_connections);
        }
        for (const Handle& handle : handles) {
            close(handle);
        }
    }

    void close(const Handle& handle)
    {
        websocketpp::lib::error_code ec;
        m_endpoint.close(handle, websocketpp::close::status::normal, "shutdown", ec);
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
            close(handle);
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
    Endpoint m_endpoint;

    std::mutex m_connectionMutex;
    HandleSet m_connections;
    bool m_stopping = false;

    std::mutex m_startStopMutex;
    sem_t m_started;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_spent{false};
    std::atomic<uint16_t> m_port{0};
    detail::NetworkThread m_thread;
};

websocket_server::websocket_server() : m_impl(std::make_unique<Impl>(*this)) {}

websocket_server::~websocket_server()
{
    messageSignal.disconnectAll();
    m_impl->stop();
}

void websocket_server::start(uint16_t port, const std::string& address)
{
    m_impl->start(port, address);
}

void websocket_server::stop() { m_impl->stop(); }

bool websocket_server::send(const char* data, size_t len) { return m_impl->send(data, len); }

bool websocket_server::isRun() const { return m_impl->isRun(); }

uint16_t websocket_server::listeningPort() const { return m_impl->listeningPort(); }

} // namespace tr_websocket
