// Writes every buffer pack as one self-contained TDMS segment.
#ifndef TR_TDMS_WRITER_H
#define TR_TDMS_WRITER_H

#include <iosfwd>
#include <memory>

#include "tr_buffer_pack.h"

namespace tr_formatter_api {

class CTDMSWriter {
public:
    explicit CTDMSWriter(unsigned int rate);
    ~CTDMSWriter();
    CTDMSWriter(const CTDMSWriter&) = delete;
    CTDMSWriter& operator=(const CTDMSWriter&) = delete;

    // Appends one segment at the end of the stream: group "Group" with the
    // properties "osc_rate" and "time", one channel object per present channel.
    // Refuses (false, "[ERROR]" line) a block in which a channel already
    // written to this file has another sample type: readers reject such files.
    // A reset does not forget the types while the same stream, not emptied,
    // is written on; closing it does.
    bool writeToStream(SBufferPack* pack, std::iostream* stream);
    void resetHeaderInit();
    void notifyStreamClosed(std::iostream* stream);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tr_formatter_api

#endif // TR_TDMS_WRITER_H
