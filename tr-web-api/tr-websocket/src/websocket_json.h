// The JSON form of parameter messages, shared by server and client: writing
// one parameter, the parameter cache, and dispatching a received message to
// the value signals.
#ifndef TR_WEBSOCKET_JSON_H
#define TR_WEBSOCKET_JSON_H

#include <cstddef>
#include <string_view>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include "tr_websocket_endpoint.h"

namespace tr_websocket::detail {

using MessageBuffer = rapidjson::StringBuffer;
class LogLimiter; // log_lines.h

// Deeper nesting than this is refused as malformed (RFC 8259 allows a
// limit): parameters need three levels, and an unbounded depth would let one
// message exhaust the network thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Writes {"name":{"value":...,"type":"..."}}.
void writeParameter(MessageBuffer& out, std::string_view name, std::string_view value);
void writeParameter(MessageBuffer& out, std::string_view name, float value);
void writeParameter(MessageBuffer& out, std::string_view name, unsigned value);
void writeParameter(MessageBuffer& out, std::string_view name, int value);
void writeParameter(MessageBuffer& out, std::string_view name, bool value);

// The latest value of each parameter, in the order the names were first put
// since the last clear. Its allocator frees what a replaced or cleared value
// held, so its memory follows the current parameters, however long it runs.
class ParameterCache {
public:
    ParameterCache() = default;
    ParameterCache(const ParameterCache&) = delete;
    ParameterCache& operator=(const ParameterCache&) = delete;

    void put(std::string_view name, std::string_view value);
    void put(std::string_view name, float value);
    void put(std::string_view name, unsigned value);
    void put(std::string_view name, int value);
    void put(std::string_view name, bool value);
    void clear();
    std::size_t size() const { return m_root.MemberCount(); }
    void write(MessageBuffer& out) const;

private:
    using Allocator = rapidjson::CrtAllocator;
    using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;

    void putValueObject(std::string_view name, Value&& object);
    template <class V>
    void putTyped(std::string_view name, V value);

    Allocator m_allocator;
    Value m_root{rapidjson::kObjectType};
};

// Parses a received message and emits one signal per parameter; a text that
// is not a JSON object is logged ("Error parse json: ...", as `log` admits)
// and emits nothing. One complete UTF-8 byte-order mark may lead the text.
void dispatchMessage(std::string_view text, const ValueSignals& signals, LogLimiter& log);
// The same with every refusal logged.
void dispatchMessage(std::string_view text, const ValueSignals& signals);

} // namespace tr_websocket::detail

#endif
