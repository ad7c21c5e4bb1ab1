/*
 * Lets one object start and stop a websocket_server repeatedly. start() builds a transport from
 * the stored options, publishes it in the record and runs it. Sends and queries copy the shared
 * pointer through transport() and use it outside the lock, so a stopServer() on another thread
 * cannot destroy the transport under them. Received text goes to dispatch() when startServer() was
 * used.
 */
#include "tr_websocket.h"

#include <mutex>

namespace tr_websocket {

struct CWEBServer::Record {
    // Guards the pointer and the options: typed sends may come from any
    // thread while the owner starts or stops the server.
    mutable std::mutex mutex;
    std::shared_ptr<websocket_server> server;
    ServerOptions options;
};

CWEBServer::CWEBServer() : m_record(std::make_unique<Record>()) {}

CWEBServer::~CWEBServer()
{
    stopServer();
    ValueSignals::disconnectAll();
}

void CWEBServer::startServer(uint16_t port, const std::string& address)
{
    start(port, address, true);
}

void CWEBServer::startServerBinaray(uint16_t port, const std::string& address)
{
    start(port, address, false);
}

// A running transport was built from a copy, so new options count from the next start.
void CWEBServer::setServerOptions(const ServerOptions& options)
{
    std::lock_guard<std::mutex> lock(m_record->mutex);
    m_record->options = options;
}

ServerOptions CWEBServer::serverOptions() const
{
    std::lock_guard<std::mutex> lock(m_record->mutex);
    return m_record->options;
}

void CWEBServer::start(uint16_t port, const std::string& address, bool dispatching)
{
    // stopServer() and serverOptions() lock the record themselves, so both come before the block
    // that takes its non-recursive mutex.
    stopServer();
    // A transport serves one start-stop cycle, so every start gets a new one.
    auto server = std::make_shared<websocket_server>(serverOptions());
    if (dispatching) {
        server->messageSignal.connect([this](const std::string& payload) { dispatch(payload); });
    }
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->server = server;
    }
    server->start(port, address);
}

void CWEBServer::stopServer()
{
    std::shared_ptr<websocket_server> server;
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        // Taking the pointer out under the lock and stopping it outside keeps senders from waiting
        // on the stop; a second call finds null and does nothing.
        server.swap(m_record->server);
    }
    if (server) {
        server->stop();
    }
}

bool CWEBServer::sendInBinarayMode(const char* data, size_t len)
{
    return transmit(data, len);
}

bool CWEBServer::isRun() const
{
    const auto server = transport();
    return server && server->isRun();
}

uint16_t CWEBServer::listeningPort() const
{
    const auto server = transport();
    return server ? server->listeningPort() : 0;
}

bool CWEBServer::transmit(const char* data, size_t len)
{
    const auto server = transport();
    return server && server->send(data, len);
}

std::shared_ptr<websocket_server> CWEBServer::transport() const
{
    std::lock_guard<std::mutex> lock(m_record->mutex);
    return m_record->server;
}

} // namespace tr_websocket
