// What the JSON parameter server and client have in common: the value
// signals a received message is dispatched to, and the sending of named,
// typed values, one at a time or collected in a parameter cache.
//
// A message is a JSON object whose members are parameters:
//   {"name":{"value":<value>,"type":"bool|int|uint|float|string"},...}
// ("double" is accepted on input as well). A float that is NaN or infinite
// has no JSON form and is sent as {"value":null,"type":"float"}, which
// receivers ignore.
#ifndef TR_WEBSOCKET_ENDPOINT_H
#define TR_WEBSOCKET_ENDPOINT_H

#include <cstddef>
#include <memory>
#include <string_view>

#include "websocket_signal.h"

namespace tr_websocket {

namespace detail {
class ParameterCache;
class LogLimiter;
} // namespace detail

// One signal per value type. They fire on the transport's network thread;
// the name and string views are valid only during the call.
struct ValueSignals {
    Signal<std::string_view, bool> boolSignal;
    Signal<std::string_view, int> intSignal;
    Signal<std::string_view, unsigned> uintSignal;
    Signal<std::string_view, double> doubleSignal;
    Signal<std::string_view, std::string_view> stringSignal;

    void disconnectAll();
};

class CWEBEndpoint : public ValueSignals {
public:
    virtual ~CWEBEndpoint();
    CWEBEndpoint(const CWEBEndpoint&) = delete;
    CWEBEndpoint& operator=(const CWEBEndpoint&) = delete;

    // The text as it is. False when there is nowhere to send it.
    bool send(std::string_view text);

    // A message of this one parameter, sent at once; the cache is untouched.
    // Safe from any thread.
    bool send(std::string_view name, std::string_view value);
    // Keeps a string literal from being taken for a bool.
    bool send(std::string_view name, const char* value);
    bool send(std::string_view name, float value);
    bool send(std::string_view name, unsigned value);
    bool send(std::string_view name, int value);
    bool send(std::string_view name, bool value);

    // Puts the parameter into the cache (emptied first when reset is true):
    // a name already there keeps its place and takes the new value. Sends
    // nothing. The cache has no lock: one thread at a time.
    void sendRequest(std::string_view name, std::string_view value, bool reset);
    void sendRequest(std::string_view name, const char* value, bool reset);
    void sendRequest(std::string_view name, float value, bool reset);
    void sendRequest(std::string_view name, unsigned value, bool reset);
    void sendRequest(std::string_view name, int value, bool reset);
    void sendRequest(std::string_view name, bool value, bool reset);

    // The whole cache as one message ({} when empty); the cache is kept.
    bool sendCache();
    void resetCache();

protected:
    CWEBEndpoint();
    // Hands a finished message to the transport; false when there is none.
    virtual bool transmit(const char* data, std::size_t len) = 0;
    // Runs a received message through the value signals. Refused texts are
    // logged, at most about one line a second once 20 have gone out at once.
    void dispatch(std::string_view text) const;

private:
    template <class V>
    bool sendOne(std::string_view name, V value);
    template <class V>
    void putOne(std::string_view name, V value, bool reset);

    std::unique_ptr<detail::ParameterCache> m_cache;
    std::unique_ptr<detail::LogLimiter> m_parseLog;
};

} // namespace tr_websocket

#endif
