/*
 * Builds one TDMS segment in memory and appends it to a stream. A Segment collects objects (groups
 * and channels) with their properties; WriteSegment encodes them as metadata, then emits lead-in,
 * metadata and raw data in that order. Samples are not copied into the Segment: RawView points at
 * the caller's buffer, which has to stay alive until WriteSegment returns. The order of m_objects
 * fixes both the metadata order and the raw data order, and a reader finds the samples through
 * that match.
 */
#include "tdms_writer.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace tr_formatter_api {
namespace tdms {

namespace {

constexpr char kLeadInTag[] = "TDSm";
constexpr std::uint32_t kVersion = 4713;
constexpr std::uint32_t kTocMetaData = 1u << 1;
constexpr std::uint32_t kTocNewObjList = 1u << 2;
constexpr std::uint32_t kTocRawData = 1u << 3;
constexpr std::uint32_t kRawIndexLength = 20;
constexpr std::uint32_t kNoRawData = 0xFFFFFFFFu;

// One path component. Quotes inside the name are doubled, so it's becomes /'it''s' and the inner
// quote cannot end the component early.
std::string quoted(const std::string& name)
{
    std::string out = "/'";
    for (char c : name) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

// The 32-bit prefix counts bytes, not characters, and no terminator is written.
void appendString(std::vector<std::uint8_t>& out, const std::string& text)
{
    AppendLE(out, static_cast<std::uint32_t>(text.size()));
    AppendBytes(out, text.data(), text.size());
}

void writeRaw(std::ostream& out, const RawView& raw)
{
    std::uint64_t remaining = raw.count * TypeSize(raw.type);
    const char* data = static_cast<const char*>(raw.data);
    // std::streamsize is 32 bits on the board.
    const std::uint64_t step = static_cast<std::uint64_t>(std::numeric_limits<std::streamsize>::max());
    // With a 32-bit streamsize a 3 GiB block takes two passes: 2147483647 bytes, then 1073741825.
    while (remaining > 0) {
        const std::uint64_t now = std::min(remaining, step);
        out.write(data, static_cast<std::streamsize>(now));
        data += now;
        remaining -= now;
    }
}

} // namespace

// Bytes per sample. Codes without a fixed size give 0, so rawDataByteCount and writeRaw both treat
// such a channel as empty and stay in step.
std::uint32_t TypeSize(std::uint32_t typeCode)
{
    switch (typeCode) {
    case kI8:
    case kU8:
    case kBool: return 1;
    case kI16:
    case kU16: return 2;
    case kI32:
    case kU32:
    case kSingle: return 4;
    case kI64:
    case kU64:
    case kDouble: return 8;
    case kTimeStamp: return 16;
    default: return 0;
    }
}

void AppendBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

// Shifting instead of copying memory makes the result independent of the host's byte order: 0x0102
// goes out as 02 01 and six zero bytes.
void WriteLE(std::ostream& out, std::uint64_t value)
{
    char bytes[8];
    for (std::size_t i = 0; i < sizeof(bytes); ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    out.write(bytes, sizeof(bytes));
}

Value U64Value(std::uint64_t value)
{
    Value v;
    v.type = kU64;
    AppendLE(v.bytes, value);
    return v;
}

Value TimeStampValue(std::int64_t seconds, std::uint64_t fraction)
{
    Value v;
    v.type = kTimeStamp;
    // The fraction goes first: the 16 bytes form one little-endian number whose low half is the
    // fraction and whose high half is the seconds.
    AppendLE(v.bytes, fraction);
    AppendLE(v.bytes, seconds);
    return v;
}

std::string GroupPath(const std::string& group)
{
    return quoted(group);
}

std::string ChannelPath(const std::string& group, const std::string& channel)
{
    return GroupPath(group) + quoted(channel);
}

// Ids are positions in m_objects. Objects are appended here and not removed or moved, so an id
// stays valid while the segment grows.
std::optional<Segment::ObjectId> Segment::find(const std::string& path) const
{
    for (std::size_t i = 0; i < m_objects.size(); ++i) {
        if (m_objects[i].path == path) {
            return static_cast<ObjectId>(i);
        }
    }
    return std::nullopt;
}

Segment::ObjectId Segment::append(Object object)
{
    m_objects.push_back(std::move(object));
    return static_cast<ObjectId>(m_objects.size() - 1);
}

// Adding a known group returns its existing id and keeps the properties already set on it.
Segment::ObjectId Segment::AddGroup(const std::string& name)
{
    const std::string path = GroupPath(name);
    if (const auto id = find(path)) {
        return *id;
    }
    Object group;
    group.path = path;
    return append(std::move(group));
}

Segment::ObjectId Segment::AddChannel(const std::string& group, const std::string& channel, RawView raw)
{
    if (raw.type == kString) {
        throw std::invalid_argument("[ERROR] tdms: string raw data is not supported");
    }
    // The group object is created on demand and so precedes its first channel.
    AddGroup(group);
    const std::string path = ChannelPath(group, channel);
    if (const auto id = find(path)) {
        // A second channel of the same name replaces the samples but keeps its place and
        // properties, so the last one added wins.
        m_objects[*id].raw = raw;
        m_objects[*id].hasRaw = true;
        return *id;
    }
    Object object;
    object.path = path;
    object.raw = raw;
    object.hasRaw = true;
    return append(std::move(object));
}

void Segment::SetProperty(ObjectId id, std::string name, Value value)
{
    if (id >= m_objects.size()) {
        throw std::out_of_range("tdms: no object " + std::to_string(id) + " in the segment");
    }
    m_objects[id].properties[std::move(name)] = std::move(value);
}

// True as soon as a channel was added, even one with zero samples; the raw data flag can therefore
// go with a raw size of 0.
bool Segment::hasRawData() const
{
    return std::any_of(m_objects.begin(), m_objects.end(),
                       [](const Object& object) { return object.hasRaw; });
}

// Has to equal what writeRaw emits over all objects, because the lead-in uses this sum to say
// where the next segment starts.
std::uint64_t Segment::rawDataByteCount() const
{
    std::uint64_t total = 0;
    for (const Object& object : m_objects) {
        if (object.hasRaw) {
            total += object.raw.count * TypeSize(object.raw.type);
        }
    }
    return total;
}

std::vector<std::uint8_t> EncodeMetadata(const Segment& segment)
{
    std::vector<std::uint8_t> out;
    const auto& objects = segment.objects();
    AppendLE(out, static_cast<std::uint32_t>(objects.size()));
    for (const Segment::Object& object : objects) {
        appendString(out, object.path);
        if (object.hasRaw) {
            // The index length counts itself: 4 bytes of length, 4 of type, 4 of dimension and 8
            // of sample count make 20.
            AppendLE(out, kRawIndexLength);
            AppendLE(out, object.raw.type);
            AppendLE(out, std::uint32_t{1}); // dimension
            AppendLE(out, object.raw.count);
        } else {
            AppendLE(out, kNoRawData);
        }
        AppendLE(out, static_cast<std::uint32_t>(object.properties.size()));
        for (const auto& property : object.properties) {
            appendString(out, property.first);
            AppendLE(out, property.second.type);
            AppendBytes(out, property.second.bytes.data(), property.second.bytes.size());
        }
    }
    return out;
}

void WriteSegment(std::ostream& out, const Segment& segment, bool newObjectList)
{
    const std::vector<std::uint8_t> metadata = EncodeMetadata(segment);
    const std::uint64_t rawBytes = segment.rawDataByteCount();
    std::uint32_t toc = kTocMetaData;
    if (segment.hasRawData()) {
        toc |= kTocRawData;
    }
    if (newObjectList) {
        toc |= kTocNewObjList;
    }

    std::vector<std::uint8_t> leadIn;
    // Four bytes, leaving out the terminating null of the array.
    AppendBytes(leadIn, kLeadInTag, 4);
    AppendLE(leadIn, toc);
    AppendLE(leadIn, kVersion);
    // Both offsets count from the end of the lead-in: first to the next segment, then to the raw
    // data. 100 bytes of metadata and 400 of samples give 500 and 100.
    AppendLE(leadIn, static_cast<std::uint64_t>(metadata.size()) + rawBytes);
    AppendLE(leadIn, static_cast<std::uint64_t>(metadata.size()));

    // Segments are appended wherever the put position was left before.
    out.seekp(0, std::ios_base::end);
    out.write(reinterpret_cast<const char*>(leadIn.data()), static_cast<std::streamsize>(leadIn.size()));
    out.write(reinterpret_cast<const char*>(metadata.data()), static_cast<std::streamsize>(metadata.size()));
    for (const Segment::Object& object : segment.objects()) {
        if (object.hasRaw) {
            writeRaw(out, object.raw);
        }
    }
}

} // namespace tdms
} // namespace tr_formatter_api
