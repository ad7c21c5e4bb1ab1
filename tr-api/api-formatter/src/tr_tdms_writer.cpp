#include "tr_tdms_writer.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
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

const std::vector<tr_channel_t>& channelOrder() {
    static const std::vector<tr_channel_t> order = {CH_1, CH_2, CH_3, CH_4, CH_5, CH_6,
                                                    CH_7, CH_8, CH_9, CH_10, TIME, INDEX};
    return order;
}

// UI8 and UI16 are stored as the signed types: readers of our files expect that.
std::uint32_t typeCode(tr_bits_t bits) {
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

std::int64_t secondsSince1904() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::int64_t>(ns / 1000000000) + kEpochOffset;
}

// The objects of a segment as readers track them from segment to segment.
using ObjectList = std::vector<std::pair<std::string, bool>>;

ObjectList objectList(const tdms::Segment& segment) {
    ObjectList list;
    for (const auto& object : segment.objects()) {
        list.emplace_back(object.path, object.hasRaw);
    }
    return list;
}

}  // namespace

struct CTDMSWriter::Impl {
    unsigned int rate;
    StreamBinding binding;
    // Objects of the last segment written to the bound stream; empty before the first.
    ObjectList previousObjects;

    explicit Impl(unsigned int r) : rate(r) {}
};

CTDMSWriter::CTDMSWriter(unsigned int rate) : impl_(new Impl(rate)) {}
CTDMSWriter::~CTDMSWriter() = default;

bool CTDMSWriter::writeToStream(SBufferPack* pack, std::iostream* stream) {
    std::vector<ChannelView> channels;
    if (!admitWrite(impl_->binding, pack, stream, channelOrder(), kWriterName, channels)) {
        return false;
    }
    impl_->binding.bind(stream);
    try {
        tdms::Segment segment;
        const tdms::Segment::ObjectId group = segment.AddGroup(kGroup);
        segment.SetProperty(group, "time", tdms::TimeStampValue(secondsSince1904()));
        segment.SetProperty(group, "osc_rate", tdms::U64Value(impl_->rate));
        for (const ChannelView& channel : channels) {
            segment.AddChannel(kGroup, channel.name,
                               tdms::RawView{typeCode(channel.bits), channel.data, channel.samples});
        }
        // Each segment lists all its objects; a reader carries the previous
        // list over unless told that this one is new.
        ObjectList objects = objectList(segment);
        const bool newList = !impl_->previousObjects.empty() && objects != impl_->previousObjects;
        tdms::WriteSegment(*stream, segment, newList);
        impl_->previousObjects = std::move(objects);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] CTDMSWriter::write %s\n", e.what());
        return false;
    }
    return true;
}

void CTDMSWriter::resetHeaderInit() {
    impl_->binding.reset();
    impl_->previousObjects.clear();
}

void CTDMSWriter::notifyStreamClosed(std::iostream* stream) {
    impl_->binding.notifyClosed(stream);
}

}  // namespace tr_formatter_api
