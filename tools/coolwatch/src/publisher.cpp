/*
 * Turns each value into a closure that writes it to the server's cache. offer keeps the newest
 * closure per name for resendAll and queues it if the text changed; nothing goes out until flush
 * or resendAll replays the queue.
 */
#include "publisher.h"

#include <cstdio>
#include <utility>

#include "tr_websocket.h"

namespace coolwatch {

namespace {

std::string formatFloat(float value)
{
    char text[32];
    // This text only decides whether the value changed: 295.1231 and 295.1234 both read 295.123,
    // so the second is not queued.
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

} // namespace

Publisher::Publisher(std::shared_ptr<tr_websocket::CWEBServer> server) : m_server(std::move(server)) {}

template <class V>
void Publisher::offer(const std::string& name, std::string text, V value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    tr_websocket::CWEBServer* server = m_server.get();
    // The raw pointer stays valid because m_server keeps the server alive as long as the stored
    // closures.
    Store store = [server, name, value](bool reset) { server->sendRequest(name, value, reset); };
    m_store[name] = store;
    auto last = m_lastText.find(name);
    if (last == m_lastText.end() || last->second != text) {
        m_lastText[name] = std::move(text);
        m_pending.push_back(std::move(store));
    }
}

void Publisher::send(const std::string& name, unsigned value)
{
    offer(name, std::to_string(value), value);
}

void Publisher::send(const std::string& name, float value)
{
    offer(name, formatFloat(value), value);
}

void Publisher::send(const std::string& name, bool value)
{
    offer(name, value ? "1" : "0", value);
}

void Publisher::send(const std::string& name, int value)
{
    offer(name, std::to_string(value), value);
}

void Publisher::send(const std::string& name, const std::string& value)
{
    offer(name, value, value);
}

void Publisher::sendAlways(const std::string& name, const std::string& value)
{
    {
        // Released before send, which locks the same non-recursive mutex in offer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastText.erase(name);
    }
    send(name, value);
}

void Publisher::flush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    flushLocked();
}

void Publisher::flushLocked()
{
    if (m_pending.empty()) {
        return;
    }
    // The first store empties the cache, so the message holds exactly the
    // pending values.
    bool reset = true;
    for (const Store& store : m_pending) {
        store(reset);
        reset = false;
    }
    m_pending.clear();
    m_server->sendCache();
}

void Publisher::resendAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appended after values already queued, so the latest one is written last.
    for (const auto& entry : m_store) {
        m_pending.push_back(entry.second);
    }
    flushLocked();
}

} // namespace coolwatch
