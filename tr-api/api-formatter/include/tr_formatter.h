// Front class of the data file formatter: registers a capture's channel
// buffers and writes them as WAV, TDMS or CSV to a file or a caller's stream.
#ifndef TR_FORMATTER_H
#define TR_FORMATTER_H

#include <iosfwd>
#include <memory>
#include <string>

#include "tr_buffer_pack.h"

namespace tr_formatter_api {

class CFormatter {
public:
    // A mode other than WAV, TDMS or CSV gives a formatter whose writes all fail.
    CFormatter(tr_mode_t mode, unsigned int rate);
    ~CFormatter();
    CFormatter(const CFormatter&) = delete;
    CFormatter& operator=(const CFormatter&) = delete;

    // WAV only; false and no change for the other modes.
    bool setEndiannes(tr_endianness_t order);

    // Registers (or replaces) a channel's buffer. The buffer is not copied: it
    // must stay valid until the next write has returned. A negative count is
    // stored as 0.
    void setChannel(tr_channel_t channel, unsigned char* buffer, int samples, std::string name = "");
    void setChannel(tr_channel_t channel, unsigned short* buffer, int samples, std::string name = "");
    void setChannel(tr_channel_t channel, unsigned int* buffer, int samples, std::string name = "");
    void setChannel(tr_channel_t channel, int* buffer, int samples, std::string name = "");
    void setChannel(tr_channel_t channel, unsigned long long* buffer, int samples, std::string name = "");
    void setChannel(tr_channel_t channel, long long* buffer, int samples, std::string name = "");
    void setChannel(tr_channel_t channel, float* buffer, int samples, std::string name = "");
    void setChannel(tr_channel_t channel, double* buffer, int samples, std::string name = "");

    // The same, under names that need no overload resolution (for bindings).
    void setChannelUI8NP(tr_channel_t channel, unsigned char* buffer, int samples, std::string name = "");
    void setChannelUI16NP(tr_channel_t channel, unsigned short* buffer, int samples, std::string name = "");
    void setChannelUI32NP(tr_channel_t channel, unsigned int* buffer, int samples, std::string name = "");
    void setChannelI32NP(tr_channel_t channel, int* buffer, int samples, std::string name = "");
    void setChannelUI64NP(tr_channel_t channel, unsigned long long* buffer, int samples,
                          std::string name = "");
    void setChannelI64NP(tr_channel_t channel, long long* buffer, int samples, std::string name = "");
    void setChannelFNP(tr_channel_t channel, float* buffer, int samples, std::string name = "");
    void setChannelDNP(tr_channel_t channel, double* buffer, int samples, std::string name = "");

    void clearBuffer();
    // Largest sample count over all registered channels, TIME and INDEX included.
    unsigned int getMaxSamples() const;

    // Opens (creating or emptying) a binary read/write file; false when a file
    // is already open or the file cannot be opened.
    bool openFile(std::string path);
    bool isOpenFile() const;
    // Flushes and closes the file; the writer then rejects writes until resetWriter().
    bool closeFile();
    bool writeToFile();
    bool writeToStream(std::iostream* stream);
    // The next write starts a new output: new header, new stream binding.
    void resetWriter();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tr_formatter_api

#endif // TR_FORMATTER_H
