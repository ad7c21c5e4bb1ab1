/*
 * Runs one outgoing WebSocket connection on a network thread of its own. start() prepares an
 * endpoint and lets the thread run its event loop; the library's handlers then set the connected
 * state and emit the owner's signals on that thread. send() and stop() come from other threads and
 * work on copies of the endpoint and handle taken under m_stateMutex. Starting and stopping
 * exclude each other through m_startStopMutex, and stop() has to come before the object goes,
 * since it is what ends the loop.
 */
#include "websocket_client.h"

#include <atomic>
#include <exception>
#include <mutex>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "network_thread.h"
#include "tr_diag.h"

namespace tr_websocket {

namespace {

using Endpoint = websocketpp::client<websocketpp::config::asio_client>;
using Handle = websocketpp::connection_hdl;

} // namespace

class websocket_client::Impl {
public:
    explicit Impl(websocket_client& owner) : m_owner(owner) {}

    bool start(const std::string& host, uint16_t port)
    {
        // Comes before the lock because stop() takes the same non-recursive mutex. It also joins
        // the old thread; assigning to a std::thread that is still joinable would terminate the
        // program.
        stop();
        std::lock_guard<std::mutex> lock(m_startStopMutex);
        m_address = "ws://" + host + ":" + std::to_string(port);
        // A fresh endpoint per connection: an abandoned attempt's pending
        // handlers die with the old one instead of firing in a later run.
        auto endpoint = makeEndpoint();
        websocketpp::lib::error_code ec;
        Endpoint::connection_ptr connection = endpoint->get_connection(m_address, ec);
        if (ec) {
            TR_ERROR("%s", ec.message().c_str());
            return false;
        }
        // Queues the attempt; nothing happens on the network until the thread runs the loop. The
        // true returned below therefore says that the attempt has begun, not that it succeeded.
        endpoint->connect(connection);
        {
            std::lock_guard<std::mutex> stateLock(m_stateMutex);
            m_endpoint = endpoint;
            m_handle.reset();
        }
        // Set before the thread starts: a run that ends at once clears the flag, and setting it
        // later would leave it true with no loop running.
        m_running = true;
        m_thread.start([this, endpoint] { run(*endpoint); });
        return true;
    }

    // Ends by joining the network thread, so it has to be called from another thread, not from a
    // slot of the three signals.
    void stop()
    {
        std::lock_guard<std::mutex> lock(m_startStopMutex);
        // A loop that ended by itself, as after a failed attempt, has cleared m_running but left a
        // thread to join, so both are asked.
        if (!m_running && !m_thread.joinable()) {
            return;
        }
        std::shared_ptr<Endpoint> endpoint;
        Handle handle;
        {
            // Held just for the copies: on_open takes this mutex on the network thread, and
            // holding it through the join would block both.
            std::lock_guard<std::mutex> stateLock(m_stateMutex);
            endpoint = m_endpoint;
            handle = m_handle;
        }
        if (endpoint) {
            // An open connection gets a close frame and up to kCloseGrace to finish the handshake.
            // An attempt still under way has no peer to tell, so its loop is ended at once.
            if (m_connected) {
                websocketpp::lib::error_code ignored;
                endpoint->close(handle, websocketpp::close::status::normal, "shutdown", ignored);
                m_thread.finish([&endpoint] { endpoint->stop(); });
            } else {
                endpoint->stop();
            }
        }
        m_thread.join();
        m_connected = false;
        m_running = false;
        std::lock_guard<std::mutex> stateLock(m_stateMutex);
        m_endpoint.reset();
        m_handle.reset();
    }

    bool send(const char* data, size_t len)
    {
        // Empty data is refused like a missing connection.
        if (!m_connected || len == 0) {
            return false;
        }
        std::shared_ptr<Endpoint> endpoint;
        Handle handle;
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            endpoint = m_endpoint;
            handle = m_handle;
        }
        if (!endpoint) {
            return false;
        }
        // The connection may close between the check above and the send; the error code then
        // reports it instead of an exception.
        websocketpp::lib::error_code ec;
        endpoint->send(handle, data, len, websocketpp::frame::opcode::text, ec);
        if (ec) {
            TR_ERROR("%s", ec.message().c_str());
            return false;
        }
        return true;
    }

    bool isConnected() const { return m_connected; }

private:
    std::shared_ptr<Endpoint> makeEndpoint()
    {
        auto endpoint = std::make_shared<Endpoint>();
        endpoint->clear_access_channels(websocketpp::log::alevel::all);
        endpoint->clear_error_channels(websocketpp::log::elevel::all);
        // The endpoint needs its Asio context before a connection can be made, and the handlers
        // are set here too because a connection takes them over when it is created.
        endpoint->init_asio();
        endpoint->set_open_handler([this](Handle handle) { on_open(handle); });
        endpoint->set_close_handler([this](Handle) { on_close(); });
        endpoint->set_fail_handler([this](Handle) { on_close(); });
        endpoint->set_message_handler([this](Handle, Endpoint::message_ptr message) { on_message(message); });
        return endpoint;
    }

    // An exception that left the thread's body would end the process, so it is logged, and the
    // flags are cleared on either way out.
    void run(Endpoint& endpoint)
    {
        try {
            endpoint.run();
        } catch (const std::exception& e) {
            TR_ERROR("%s", e.what());
        }
        m_running = false;
        m_connected = false;
    }

    void on_open(Handle handle)
    {
        {
            // The handle is stored before m_connected turns true, so a send() that sees the flag
            // finds the handle.
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_handle = handle;
        }
        m_connected = true;
        detail::emitLogged(m_owner.openSignal);
    }

    // Closing and failing to connect are the same news for the owner.
    void on_close()
    {
        m_connected = false;
        detail::emitLogged(m_owner.closeSignal);
    }

    void on_message(Endpoint::message_ptr message)
    {
        detail::emitLogged(m_owner.messageSignal, message->get_payload());
    }

    websocket_client& m_owner;
    std::string m_address;

    // Guards the endpoint and handle that send and stop read from other threads.
    std::mutex m_stateMutex;
    std::shared_ptr<Endpoint> m_endpoint;
    Handle m_handle;

    std::mutex m_startStopMutex;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_running{false};
    // Last member, so destroyed first: its destructor joins while the members used by the loop
    // still exist.
    detail::NetworkThread m_thread;
};

websocket_client::websocket_client() : m_impl(std::make_unique<Impl>(*this)) {}

websocket_client::~websocket_client()
{
    // The slots go first, so that the close made by stop() does not call into an owner that is
    // being destroyed.
    messageSignal.disconnectAll();
    openSignal.disconnectAll();
    closeSignal.disconnectAll();
    m_impl->stop();
}

bool websocket_client::start(const std::string& host, uint16_t port)
{
    return m_impl->start(host, port);
}

void websocket_client::stop()
{
    m_impl->stop();
}

bool websocket_client::send(const char* data, size_t len)
{
    return m_impl->send(data, len);
}

bool websocket_client::isConnected() const
{
    return m_impl->isConnected();
}

} // namespace tr_websocket
