#include "tr_tdms_writer.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tdms_writer.h"
#include "writer_contract.h"

namespace tr_formatter_api {

namespace {

const char kWriterName[] = "CTDMSWriter";
const char kGroup[] = "Group";
// Seconds from 1904-01-01 (the format's epoch) to 1970-01-01.
constexpr std::int64_t kEpochOffset = 2082844800;

const std::vector<tr_channel_t>& channelOrder()
{
    static const std::vector<tr_channel_t> order = {CH_1, CH_2, CH_3, CH_4,  CH_5, CH_6,
                                                    CH_7, CH_8, CH_9, CH_10, TIME, INDEX};
    return order;
}

// UI8 and UI16 are stored as the signed types: readers of our files expect that.
std::uint32_t typeCode(tr_bits_t bits)
{
    switch (bits) {
    case UI8: return tdms::kI8;
    case UI16: return tdms::kI16;
    case UI32: return tdms::kU32;
    case I32: return tdms::kI32;
    case UI64: return tdms::kU64;
    case I64: return tdms::kI64;
    case FLOAT: return tdms::kSingle;
    case DOUBLE: return tdms::kDouble;
    }
    return tdms::kI8;
}

std::int64_t secondsSince1904()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::int64_t>(ns / 1000000000) + kEpochOffset;
}

// The objects of a segment as readers track them from segment to segment.
using ObjectList = std::vector<std::pair<std::string, bool>>;

ObjectList objectList(const tdms::Segment& segment)
{
    ObjectList list;
    for (const auto& object : segment.objects()) {
        list.emplace_back(object.path, object.hasRaw);
    }
    return list;
}

// Readers keep a channel's data type for the whole file and refuse a file in
// which it changes. The name of the first channel whose type differs from the
// one written before, or none.
const std::string* changedType(const tdms::Segment& segment, const std::vector<ChannelView>& channels,
                               const std::map<std::string, std::uint32_t>& types)
{
    for (const ChannelView& channel : channels) {
        const std::string path = tdms::ChannelPath(kGroup, channel.name);
        const auto known = types.find(path);
        // A later channel of the same name replaces this one in the segment:
        // compare the type its object actually holds.
        const auto id = segment.find(path);
        if (known != types.end() && id && segment.objects()[*id].raw.type != known->second) {
            return &channel.name;
        }
    }
    return nullptr;
}

} // namespace

struct CTDMSWriter::Impl {
    unsigned int rate;
    StreamBinding binding;
    // Objects of the last segment written to the bound stream; meaningful only
    // once a segment has been written since construction or reset.
    ObjectList previousObjects;
    bool previousKnown = false;
    // Data type of every channel path written to `typesStream`. Kept over a
    // reset: readers see one file, whatever the writer was told in between.
    std::map<std::string, std::uint32_t> channelTypes;
    const std::iostream* typesStream = nullptr;

    explicit Impl(unsigned int r) : rate(r) {}

    // Before the first segment since construction or reset: the recorded
    // types still hold when this stream is the one they were written to and
    // it was not emptied since.
    void adoptStream(std::iostream& stream)
    {
        stream.seekp(0, std::ios_base::end);
        if (&stream != typesStream || stream.tellp() == std::streampos(0)) {
            channelTypes.clear();
            typesStream = &stream;
        }
    }

    // With no record of the previous segment (a fresh writer, or one reset
    // on a stream that already holds segments) the list is declared new
    // unless nothing precedes it, so readers never carry an old list over.
    bool newObjectList(const ObjectList& objects, std::iostream& stream) const
    {
        if (previousKnown) {
            return objects != previousObjects;
        }
        stream.seekp(0, std::ios_base::end);
        return stream.tellp() != std::streampos(0);
    }
};

CTDMSWriter::CTDMSWriter(unsigned int rate) : m_impl(new Impl(rate)) {}
CTDMSWriter::~CTDMSWriter() = default;

bool CTDMSWriter::writeToStream(SBufferPack* pack, std::iostream* stream)
{
    std::vector<ChannelView> channels;
    if (!admitWrite(m_impl->binding, pack, stream, channelOrder(), kWriterName, channels)) {
        return false;
    }
    try {
        if (!m_impl->previousKnown) {
            m_impl->adoptStream(*stream);
        }
        tdms::Segment segment;
        const tdms::Segment::ObjectId group = segment.AddGroup(kGroup);
        segment.SetProperty(group, "time", tdms::TimeStampValue(secondsSince1904()));
        segment.SetProperty(group, "osc_rate", tdms::U64Value(m_impl->rate));
        for (const ChannelView& channel : channels) {
            segment.AddChannel(kGroup, channel.name,
                               tdms::RawView{typeCode(channel.bits), channel.data, channel.samples});
        }
        if (const std::string* changed = changedType(segment, channels, m_impl->channelTypes)) {
            std::fprintf(stderr,
                         "[ERROR] %s: channel %s changed its sample type within one output, "
                         "write rejected\n",
                         kWriterName, changed->c_str());
            return false;
        }
        m_impl->binding.bind(stream);
        // Each segment lists all its objects; a reader carries the previous
        // list over unless told that this one is new.
        ObjectList objects = objectList(segment);
        const bool newList = m_impl->newObjectList(objects, *stream);
        tdms::WriteSegment(*stream, segment, newList);
        m_impl->previousObjects = std::move(objects);
        m_impl->previousKnown = true;
        for (const auto& object : segment.objects()) {
            if (object.hasRaw) {
                m_impl->channelTypes[object.path] = object.raw.type;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] CTDMSWriter::write %s\n", e.what());
        return false;
    }
    return true;
}

void CTDMSWriter::resetHeaderInit()
{
    m_impl->binding.reset();
    m_impl->previousObjects.clear();
    m_impl->previousKnown = false;
}

void CTDMSWriter::notifyStreamClosed(std::iostream* stream)
{
    m_impl->binding.notifyClosed(stream);
    if (stream == m_impl->typesStream) {
        m_impl->channelTypes.clear();
        m_impl->typesStream = nullptr;
    }
}

} // namespace tr_formatter_api
