/*
 * Turns typed values into JSON messages and hands them to transmit(), which the server and the
 * client implement. send() writes one parameter and transmits it at once, whereas sendRequest()
 * stores it in the parameter cache until sendCache() transmits all stored ones as one message. In
 * the other direction dispatch() parses received text and emits the value signals.
 */
#include "tr_websocket_endpoint.h"

#include "log_lines.h"
#include "websocket_json.h"

namespace tr_websocket {

void ValueSignals::disconnectAll()
{
    boolSignal.disconnectAll();
    intSignal.disconnectAll();
    uintSignal.disconnectAll();
    doubleSignal.disconnectAll();
    stringSignal.disconnectAll();
}

CWEBEndpoint::CWEBEndpoint()
    : m_cache(std::make_unique<detail::ParameterCache>()), m_parseLog(std::make_unique<detail::LogLimiter>())
{}

// Defined here because the unique_ptr members need the complete types to delete them.
CWEBEndpoint::~CWEBEndpoint() = default;

bool CWEBEndpoint::send(std::string_view text)
{
    return transmit(text.data(), text.size());
}

template <class V>
bool CWEBEndpoint::sendOne(std::string_view name, V value)
{
    detail::MessageBuffer buffer;
    detail::writeParameter(buffer, name, value);
    return transmit(buffer.GetString(), buffer.GetSize());
}

bool CWEBEndpoint::send(std::string_view name, std::string_view value)
{
    return sendOne(name, value);
}
// Without this overload a string literal would pick the bool one, as pointer to bool is a built-in
// conversion and string_view a user-defined one. Null is sent as empty text.
bool CWEBEndpoint::send(std::string_view name, const char* value)
{
    return sendOne(name, std::string_view(value ? value : ""));
}
bool CWEBEndpoint::send(std::string_view name, float value)
{
    return sendOne(name, value);
}
bool CWEBEndpoint::send(std::string_view name, unsigned value)
{
    return sendOne(name, value);
}
bool CWEBEndpoint::send(std::string_view name, int value)
{
    return sendOne(name, value);
}
bool CWEBEndpoint::send(std::string_view name, bool value)
{
    return sendOne(name, value);
}

template <class V>
void CWEBEndpoint::putOne(std::string_view name, V value, bool reset)
{
    // With reset the value starts a new set: "a" stored before and "b" put with reset leaves "b"
    // alone.
    if (reset) {
        m_cache->clear();
    }
    m_cache->put(name, value);
}

void CWEBEndpoint::sendRequest(std::string_view name, std::string_view value, bool reset)
{
    putOne(name, value, reset);
}
void CWEBEndpoint::sendRequest(std::string_view name, const char* value, bool reset)
{
    putOne(name, std::string_view(value ? value : ""), reset);
}
void CWEBEndpoint::sendRequest(std::string_view name, float value, bool reset)
{
    putOne(name, value, reset);
}
void CWEBEndpoint::sendRequest(std::string_view name, unsigned value, bool reset)
{
    putOne(name, value, reset);
}
void CWEBEndpoint::sendRequest(std::string_view name, int value, bool reset)
{
    putOne(name, value, reset);
}
void CWEBEndpoint::sendRequest(std::string_view name, bool value, bool reset)
{
    putOne(name, value, reset);
}

bool CWEBEndpoint::sendCache()
{
    detail::MessageBuffer buffer;
    m_cache->write(buffer);
    // The cache keeps its values, so a second call sends them again.
    return transmit(buffer.GetString(), buffer.GetSize());
}

void CWEBEndpoint::resetCache()
{
    m_cache->clear();
}

void CWEBEndpoint::dispatch(std::string_view text) const
{
    // One limiter serves all messages of this endpoint, so a stream of bad ones shares one
    // allowance of log lines.
    detail::dispatchMessage(text, *this, *m_parseLog);
}

} // namespace tr_websocket
