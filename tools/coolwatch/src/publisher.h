// Publishes named values to the front ends, sending each only when its text
// changed since it was last sent.
#ifndef COOLWATCH_PUBLISHER_H
#define COOLWATCH_PUBLISHER_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tr_websocket {
class CWEBServer;
}

namespace coolwatch {

class Publisher {
public:
    explicit Publisher(std::shared_ptr<tr_websocket::CWEBServer> server);

    // Queued for the next flush when the value's text changed.
    void send(const std::string& name, unsigned value);
    void send(const std::string& name, float value);
    void send(const std::string& name, bool value);
    void send(const std::string& name, int value);
    void send(const std::string& name, const std::string& value);
    void send(const std::string& name, const char* value) { send(name, std::string(value)); }
    // Queued whatever was sent before.
    void sendAlways(const std::string& name, const std::string& value);
    // Everything queued as one message; nothing when nothing is queued.
    void flush();
    // The latest value of every name as one message.
    void resendAll();

private:
    using Store = std::function<void(bool reset)>;

    template <class V>
    void offer(const std::string& name, std::string text, V value);
    void flushLocked();

    // Also keeps the server's parameter cache to one thread at a time: both
    // the service thread and the network thread flush.
    std::mutex m_mutex;
    std::shared_ptr<tr_websocket::CWEBServer> m_server;
    std::map<std::string, std::string> m_lastText;
    std::map<std::string, Store> m_store;
    std::vector<Store> m_pending;
};

} // namespace coolwatch

#endif
