/*
 * Collects channel buffers and hands them to the WAV, TDMS or CSV writer chosen at construction.
 * The setChannel calls fill a pack with pointers and sample counts; writeToFile and writeToStream
 * pass that pack to the same writer, which keeps its own state between blocks. Samples are not
 * copied here, so the caller's buffers have to stay valid through each write that uses them. The
 * pack survives a write, and clearBuffer empties it.
 */
#include "tr_formatter.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <variant>

#include "tr_csv_writer.h"
#include "tr_tdms_writer.h"
#include "tr_wav_writer.h"

namespace tr_formatter_api {

namespace {

using Writer = std::variant<std::monostate, std::unique_ptr<CWaveWriter>, std::unique_ptr<CTDMSWriter>,
                            std::unique_ptr<CCSVWriter>>;

Writer makeWriter(tr_mode_t mode, unsigned int rate)
{
    switch (mode) {
    case WAV: return std::make_unique<CWaveWriter>(rate);
    case TDMS: return std::make_unique<CTDMSWriter>(rate);
    case CSV: return std::make_unique<CCSVWriter>(rate);
    }
    // A mode outside the three leaves the formatter without a writer; its writes then return false
    // through withWriter.
    return std::monostate{};
}

// Calls f with the writer; `otherwise` without one.
template <typename F, typename R>
R withWriter(Writer& writer, F f, R otherwise)
{
    return std::visit(
        [&](auto& w) -> R {
            // The lambda is instantiated for each alternative, and monostate cannot be
            // dereferenced. The constexpr branch keeps f(*w) from being compiled for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(w)>, std::monostate>) {
                return otherwise;
            } else {
                return f(*w);
            }
        },
        writer);
}

} // namespace

struct CFormatter::Impl {
    unsigned int rate;
    SBufferPack pack;
    std::unique_ptr<std::fstream> file;
    Writer writer;

    Impl(tr_mode_t mode, unsigned int r) : rate(r), writer(makeWriter(mode, r)) {}

    void setChannel(tr_channel_t channel, tr_bits_t bits, void* buffer, int samples, std::string name)
    {
        if (samples < 0) {
            std::fprintf(stderr,
                         "[ERROR] CFormatter::setChannel: negative sample count %d for channel %s, "
                         "stored as 0\n",
                         samples, SBufferPack::getChannelName(channel).c_str());
            samples = 0;
        }
        // The four maps are filled together under the same key, and clearBuffer empties them
        // together, so a channel found in one is found in all. Setting a channel again replaces
        // its entry.
        pack.bits[channel] = bits;
        pack.samples[channel] = static_cast<std::uint32_t>(samples);
        pack.data[channel] = buffer;
        pack.channelNames[channel] = std::move(name);
    }

    bool write(std::iostream* stream)
    {
        return withWriter(
            writer, [&](auto& w) { return w.writeToStream(&pack, stream); }, false);
    }
};

CFormatter::CFormatter(tr_mode_t mode, unsigned int rate) : m_impl(new Impl(mode, rate)) {}

CFormatter::~CFormatter()
{
    // Runs while m_impl still exists, so the writer can be told about the closed stream before it
    // is destroyed.
    closeFile();
}

// Applies to the WAV writer; with another writer nothing changes and the result is false.
bool CFormatter::setEndiannes(tr_endianness_t order)
{
    if (auto* wav = std::get_if<std::unique_ptr<CWaveWriter>>(&m_impl->writer)) {
        (*wav)->setEndiannes(order);
        return true;
    }
    return false;
}

// Defines two methods per sample type, an overload of setChannel and one with a name of its own,
// both with the same effect.
#define TR_FORMATTER_SET_CHANNEL(TYPE, BITS, NAME)                                                           \
    void CFormatter::setChannel(tr_channel_t channel, TYPE* buffer, int samples, std::string name)           \
    {                                                                                                        \
        m_impl->setChannel(channel, BITS, buffer, samples, std::move(name));                                 \
    }                                                                                                        \
    void CFormatter::NAME(tr_channel_t channel, TYPE* buffer, int samples, std::string name)                 \
    {                                                                                                        \
        m_impl->setChannel(channel, BITS, buffer, samples, std::move(name));                                 \
    }

// TYPE and BITS have to agree in size and kind: the buffer is stored as an untyped pointer, and
// the writers read it by the tag alone.
TR_FORMATTER_SET_CHANNEL(unsigned char, UI8, setChannelUI8NP)
TR_FORMATTER_SET_CHANNEL(unsigned short, UI16, setChannelUI16NP)
TR_FORMATTER_SET_CHANNEL(unsigned int, UI32, setChannelUI32NP)
TR_FORMATTER_SET_CHANNEL(int, I32, setChannelI32NP)
TR_FORMATTER_SET_CHANNEL(unsigned long long, UI64, setChannelUI64NP)
TR_FORMATTER_SET_CHANNEL(long long, I64, setChannelI64NP)
TR_FORMATTER_SET_CHANNEL(float, FLOAT, setChannelFNP)
TR_FORMATTER_SET_CHANNEL(double, DOUBLE, setChannelDNP)

#undef TR_FORMATTER_SET_CHANNEL

void CFormatter::clearBuffer()
{
    m_impl->pack.bits.clear();
    m_impl->pack.samples.clear();
    m_impl->pack.data.clear();
    m_impl->pack.channelNames.clear();
}

// The longest channel in the pack, or 0 when the pack is empty.
unsigned int CFormatter::getMaxSamples() const
{
    unsigned int most = 0;
    for (const auto& entry : m_impl->pack.samples) {
        most = std::max<unsigned int>(most, entry.second);
    }
    return most;
}

bool CFormatter::openFile(std::string path)
{
    // One file at a time: closeFile has to come before the next open.
    if (m_impl->file) {
        return false;
    }
    // Opened for reading too because the WAV writer reads its size fields back. Binary mode keeps
    // line ends and samples unchanged, and trunc discards what the file held.
    auto file = std::make_unique<std::fstream>(path, std::ios::in | std::ios::out | std::ios::binary |
                                                         std::ios::trunc);
    if (!file->is_open()) {
        return false;
    }
    // Stored after a successful open, so a failed attempt can be repeated.
    m_impl->file = std::move(file);
    return true;
}

bool CFormatter::isOpenFile() const
{
    return m_impl->file && m_impl->file->is_open();
}

bool CFormatter::closeFile()
{
    if (!m_impl->file) {
        return false;
    }
    if (m_impl->file->is_open()) {
        m_impl->file->flush();
        m_impl->file->close();
    }
    // The writer is notified before the stream object is freed. A later fstream may get the same
    // address, and a writer that compares addresses would take it for the old file.
    std::iostream* stream = m_impl->file.get();
    withWriter(
        m_impl->writer,
        [&](auto& w) {
            w.notifyStreamClosed(stream);
            return true;
        },
        false);
    m_impl->file.reset();
    return true;
}

bool CFormatter::writeToFile()
{
    if (!isOpenFile()) {
        return false;
    }
    return m_impl->write(m_impl->file.get());
}

bool CFormatter::writeToStream(std::iostream* stream)
{
    return m_impl->write(stream);
}

// Affects the writer's state alone; the pack and an open file stay as they are.
void CFormatter::resetWriter()
{
    withWriter(
        m_impl->writer,
        [](auto& w) {
            w.resetHeaderInit();
            return true;
        },
        false);
}

} // namespace tr_formatter_api
