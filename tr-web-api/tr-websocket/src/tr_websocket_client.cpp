/*
 * Gives each start() a websocket_client of its own and passes its events on: payloads to
 * dispatch(), opening and closing to connectSignal and disconnectSignal. The record holds the
 * current client; other methods copy the pointer under the mutex and call the client without it,
 * so a replaced client lives until such a call returns.
 */
#include "tr_websocket_client.h"

#include <mutex>
#include <string>
#include <utility>

#include "websocket_client.h"

namespace tr_websocket {

struct CWEBClient::Record {
    // Guards the pointer only: sends may come from any thread.
    mutable std::mutex mutex;
    std::shared_ptr<websocket_client> client;
};

CWEBClient::CWEBClient() : m_record(std::make_unique<Record>()) {}

CWEBClient::~CWEBClient()
{
    // The signals lose their slots first, so a close caused by the stop below reaches no listener.
    ValueSignals::disconnectAll();
    connectSignal.disconnectAll();
    disconnectSignal.disconnectAll();
    // Its slots point at this object: stop it here, whoever else still
    // holds it.
    std::shared_ptr<websocket_client> client;
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        client.swap(m_record->client);
    }
    if (client) {
        client->stop();
    }
}

bool CWEBClient::start(std::string_view host, uint16_t port)
{
    auto client = std::make_shared<websocket_client>();
    client->messageSignal.connect([this](const std::string& payload) { dispatch(payload); });
    client->openSignal.connect([this] { connectSignal(); });
    client->closeSignal.connect([this] { disconnectSignal(); });
    std::shared_ptr<websocket_client> previous;
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        previous = std::exchange(m_record->client, client);
    }
    if (previous) {
        previous->stop();
    }
    // The earlier client is stopped by now. True means that the attempt has begun; connectSignal
    // or disconnectSignal tells how it ended.
    return client->start(std::string(host), port);
}

void CWEBClient::stop()
{
    if (const auto client = transport()) {
        client->stop();
    }
}

bool CWEBClient::isConnected() const
{
    const auto client = transport();
    return client && client->isConnected();
}

bool CWEBClient::transmit(const char* data, std::size_t len)
{
    const auto client = transport();
    return client && client->send(data, len);
}

std::shared_ptr<websocket_client> CWEBClient::transport() const
{
    std::lock_guard<std::mutex> lock(m_record->mutex);
    return m_record->client;
}

} // namespace tr_websocket
