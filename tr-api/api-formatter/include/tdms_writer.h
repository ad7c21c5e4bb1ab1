// In-memory model of one TDMS segment and its little-endian byte encoding.
// Throws std::invalid_argument / std::out_of_range to its callers.
#ifndef TR_FORMATTER_TDMS_WRITER_H
#define TR_FORMATTER_TDMS_WRITER_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tr_formatter_api {
namespace tdms {

// TDMS data type codes this encoder knows.
enum TypeCode : std::uint32_t {
    kI8 = 1,
    kI16 = 2,
    kI32 = 3,
    kI64 = 4,
    kU8 = 5,
    kU16 = 6,
    kU32 = 7,
    kU64 = 8,
    kSingle = 9,
    kDouble = 10,
    kString = 32,
    kBool = 33,
    kTimeStamp = 68
};

// Element size of a type code; 0 for codes without a fixed size.
std::uint32_t TypeSize(std::uint32_t typeCode);

// A property value: type code and the value's bytes in file form.
struct Value {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// A channel's raw data, read from the caller's buffer when the segment is written.
struct RawView {
    std::uint32_t type = 0;
    const void* data = nullptr;
    std::uint64_t count = 0;
};

template <typename T>
void AppendLE(std::vector<std::uint8_t>& out, T value)
{
    static_assert(std::is_integral<T>::value, "integers only");
    using U = typename std::make_unsigned<T>::type;
    const std::uint64_t u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
}
void AppendBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size);
void WriteLE(std::ostream& out, std::uint64_t value);

Value U64Value(std::uint64_t value);
// Seconds since 1904-01-01 00:00 UTC and 2^-64 fractions of a second.
Value TimeStampValue(std::int64_t seconds, std::uint64_t fraction = 0);

// Object paths; a quote inside a name is doubled as the format requires.
std::string GroupPath(const std::string& group);
std::string ChannelPath(const std::string& group, const std::string& channel);

class Segment {
public:
    using ObjectId = unsigned int;

    struct Object {
        std::string path;
        std::map<std::string, Value> properties; // byte-wise name order
        RawView raw;
        bool hasRaw = false;
    };

    std::optional<ObjectId> find(const std::string& path) const;
    ObjectId AddGroup(const std::string& name);
    // Adds the group first when missing; a channel already present gets the new raw data.
    ObjectId AddChannel(const std::string& group, const std::string& channel, RawView raw);
    void SetProperty(ObjectId id, std::string name, Value value);

    bool hasRawData() const;
    std::uint64_t rawDataByteCount() const;
    const std::vector<Object>& objects() const { return m_objects; }

private:
    ObjectId append(Object object);
    std::vector<Object> m_objects;
};

std::vector<std::uint8_t> EncodeMetadata(const Segment& segment);

// Appends one segment at the end of the stream. newObjectList sets the
// lead-in's new-object-list flag: needed whenever the object list differs from
// the previous segment's, because readers otherwise carry the old list over.
void WriteSegment(std::ostream& out, const Segment& segment, bool newObjectList = false);

} // namespace tdms
} // namespace tr_formatter_api

#endif // TR_FORMATTER_TDMS_WRITER_H
