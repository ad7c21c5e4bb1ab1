/*
 * Decides whether a write may go ahead and gathers the channels to be written. admitWrite()
 * refuses a null pack or stream, asks the StreamBinding about the stream, then collects the
 * channels the pack holds, in the caller's order, and refuses one that has samples but no buffer.
 * It takes the binding as const, so calling bind() is left to the caller.
 */
#include "writer_contract.h"

#include <cstdio>

namespace tr_formatter_api {

namespace {

// Maps of a hand-built pack left without an entry read as 0 samples / UI8 /
// default name.
std::vector<ChannelView> presentChannels(const SBufferPack& pack, const std::vector<tr_channel_t>& order)
{
    std::vector<ChannelView> channels;
    for (tr_channel_t channel : order) {
        const auto data = pack.data.find(channel);
        // Only a missing entry drops the channel. An entry holding a null pointer stays in the
        // list, so that admitWrite() can judge it by its sample count.
        if (data == pack.data.end()) {
            continue;
        }
        const auto bits = pack.bits.find(channel);
        const auto samples = pack.samples.find(channel);
        const auto name = pack.channelNames.find(channel);
        ChannelView view{channel, bits != pack.bits.end() ? bits->second : UI8,
                         samples != pack.samples.end() ? samples->second : 0u,
                         static_cast<const unsigned char*>(data->second),
                         name != pack.channelNames.end() ? name->second : std::string()};
        if (view.name.empty()) {
            view.name = SBufferPack::getChannelName(channel);
        }
        channels.push_back(std::move(view));
    }
    return channels;
}

} // namespace

bool StreamBinding::admits(const std::iostream* stream, const char* writerName) const
{
    if (!m_streamBound || (m_boundStream != nullptr && m_boundStream == stream)) {
        return true;
    }
    std::fprintf(stderr, "[ERROR] %s: output stream replaced without resetWriter(), write rejected\n",
                 writerName);
    return false;
}

void StreamBinding::bind(std::iostream* stream)
{
    if (!m_streamBound) {
        m_boundStream = stream;
        m_streamBound = true;
    }
}

void StreamBinding::notifyClosed(const std::iostream* stream)
{
    // The flag stays set while the pointer is cleared: admits() then refuses every stream, even a
    // new one at the old address, until reset().
    if (m_streamBound && stream == m_boundStream) {
        m_boundStream = nullptr;
    }
}

void StreamBinding::reset()
{
    m_boundStream = nullptr;
    m_streamBound = false;
}

bool admitWrite(const StreamBinding& binding, const SBufferPack* pack, const std::iostream* stream,
                const std::vector<tr_channel_t>& order, const char* writerName,
                std::vector<ChannelView>& channels)
{
    if (pack == nullptr || stream == nullptr) {
        std::fprintf(stderr, "[ERROR] %s: no buffer pack or no stream given, write rejected\n", writerName);
        return false;
    }
    if (!binding.admits(stream, writerName)) {
        return false;
    }
    channels = presentChannels(*pack, order);
    for (const ChannelView& view : channels) {
        // A null buffer is accepted with 0 samples. `channels` is already filled here, so it may
        // hold entries although the write is refused.
        if (view.data == nullptr && view.samples > 0) {
            std::fprintf(stderr, "[ERROR] %s: channel %s has %u samples but no buffer, write rejected\n",
                         writerName, SBufferPack::getChannelName(view.channel).c_str(),
                         static_cast<unsigned>(view.samples));
            return false;
        }
    }
    return true;
}

} // namespace tr_formatter_api
