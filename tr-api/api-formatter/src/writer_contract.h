// What every writer shares: the stream binding and the reading of a pack.
#ifndef TR_WRITER_CONTRACT_H
#define TR_WRITER_CONTRACT_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tr_buffer_pack.h"

namespace tr_formatter_api {

// A writer binds the first stream it writes to and rejects any other stream,
// and every stream after the bound one was closed, until reset().
class StreamBinding {
public:
    // Checks a write without binding yet, so that a rejected write changes
    // nothing. Prints the writer's "[ERROR]" line on rejection.
    bool admits(const std::iostream* stream, const char* writerName) const;
    void bind(std::iostream* stream);
    void notifyClosed(const std::iostream* stream);
    void reset();

private:
    std::iostream* m_boundStream = nullptr;
    bool m_streamBound = false;
};

// One present channel as a writer reads it.
struct ChannelView {
    tr_channel_t channel;
    tr_bits_t bits;
    std::uint32_t samples;
    const unsigned char* data;
    std::string name; // the registered name, or the default one when empty
};

// The common checks before a write: pack and stream given, stream admitted,
// and every channel with samples has a buffer. Prints why it refuses. On
// success `channels` holds the present channels among `order`.
bool admitWrite(const StreamBinding& binding, const SBufferPack* pack, const std::iostream* stream,
                const std::vector<tr_channel_t>& order, const char* writerName,
                std::vector<ChannelView>& channels);

} // namespace tr_formatter_api

#endif // TR_WRITER_CONTRACT_H
