// Writes buffer packs as comma-separated text, one header line per output.
#ifndef TR_CSV_WRITER_H
#define TR_CSV_WRITER_H

#include <iosfwd>
#include <memory>

#include "tr_buffer_pack.h"

namespace tr_formatter_api {

class CCSVWriter {
public:
    explicit CCSVWriter(unsigned int rate);
    ~CCSVWriter();
    CCSVWriter(const CCSVWriter&) = delete;
    CCSVWriter& operator=(const CCSVWriter&) = delete;

    // Appends one block of rows (after the header line on the first accepted
    // block). False when the stream is not the bound one or the pack is unusable.
    bool writeToStream(SBufferPack* pack, std::iostream* stream);
    void resetHeaderInit();
    void notifyStreamClosed(std::iostream* stream);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tr_formatter_api

#endif // TR_CSV_WRITER_H
