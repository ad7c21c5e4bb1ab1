// Writes the signal channels of buffer packs as one RIFF/WAVE file per output.
#ifndef TR_WAV_WRITER_H
#define TR_WAV_WRITER_H

#include <iosfwd>
#include <memory>

#include "tr_buffer_pack.h"

namespace tr_formatter_api {

class CWaveWriter {
public:
    explicit CWaveWriter(unsigned int rate);
    ~CWaveWriter();
    CWaveWriter(const CWaveWriter&) = delete;
    CWaveWriter& operator=(const CWaveWriter&) = delete;

    // Byte order of the header fields written from now on; samples stay little-endian.
    void setEndiannes(tr_endianness_t order);
    // The stream must be readable, writable and seekable with the header at
    // position 0: the size fields are brought up to date after every block.
    bool writeToStream(SBufferPack* pack, std::iostream* stream);
    void resetHeaderInit();
    void notifyStreamClosed(std::iostream* stream);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tr_formatter_api

#endif // TR_WAV_WRITER_H
