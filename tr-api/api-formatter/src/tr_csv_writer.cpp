/*
 * Writes channel buffers as CSV text, one column per channel and one row per sample index.
 * writeToStream gets its columns from admitWrite, binds the stream, writes the header line if one
 * is pending, then formats the rows into a chunk buffer that goes out in large writes. The header
 * state lives across calls, so later blocks add rows under the same header until resetHeaderInit
 * asks for a new one.
 */
#include "tr_csv_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "csv_cell_text.h"
#include "writer_contract.h"

namespace tr_formatter_api {

namespace {

const char kWriterName[] = "CCSVWriter";
const char kLineEnd[] = "\r\n";
// Rows are gathered into chunks of about this size, whole rows only.
constexpr std::size_t kChunkSize = 64 * 1024;

const std::vector<tr_channel_t>& columnOrder()
{
    static const std::vector<tr_channel_t> order = {INDEX, TIME, CH_1, CH_2, CH_3, CH_4,
                                                    CH_5,  CH_6, CH_7, CH_8, CH_9, CH_10};
    return order;
}

template <typename T>
T element(const unsigned char* data, std::uint32_t index)
{
    // Copied rather than dereferenced because the buffer need not be aligned for T. The index is
    // widened before the multiplication: sample 600000000 of a double column lies at byte
    // 4800000000, past 32 bits.
    T value;
    std::memcpy(&value, data + static_cast<std::size_t>(index) * sizeof(T), sizeof(T));
    return value;
}

// What the row loop reads of a column.
struct Column {
    tr_bits_t bits;
    std::uint32_t samples;
    const unsigned char* data;
};

// Writes without a terminator and returns the position after the cell; the caller guarantees the
// room. A column shorter than the longest one is filled with 0, which keeps every row at the same
// number of cells. A sample type outside the switch also prints 0.
char* appendCell(char* out, const Column& column, std::uint32_t row)
{
    using namespace csv_text;
    if (row >= column.samples) {
        *out = '0';
        return out + 1;
    }
    switch (column.bits) {
    case UI8: return appendShortUnsigned(out, element<std::uint8_t>(column.data, row));
    case UI16: return appendShortUnsigned(out, element<std::uint16_t>(column.data, row));
    case UI32: return appendUnsigned32(out, element<std::uint32_t>(column.data, row));
    case I32: return appendSigned32(out, element<std::int32_t>(column.data, row));
    case UI64: return appendUnsigned(out, element<std::uint64_t>(column.data, row));
    case I64: return appendSigned(out, element<std::int64_t>(column.data, row));
    case FLOAT: return appendFixed6(out, element<float>(column.data, row));
    case DOUBLE: return appendFixed6(out, element<double>(column.data, row));
    }
    *out = '0';
    return out + 1;
}

// A name that holds the separator, a quote or a line break is quoted (quotes
// doubled) so that it stays one header cell; other names are written as given.
void appendName(std::string& line, const std::string& name)
{
    if (name.find_first_of(",\"\r\n") == std::string::npos) {
        line += name;
        return;
    }
    line += '"';
    for (char c : name) {
        if (c == '"') {
            line += '"';
        }
        line += c;
    }
    line += '"';
}

} // namespace

struct CCSVWriter::Impl {
    unsigned int rate;
    // One character: copied per cell without a call.
    char separator = ',';
    // Cleared by writeHeader and set again by resetHeaderInit.
    bool headerPending = true;
    StreamBinding binding;
    // A member so that its allocation is reused by the next block.
    std::vector<char> chunk;

    explicit Impl(unsigned int r) : rate(r) {}

    void writeHeader(const std::vector<ChannelView>& columns, std::iostream& stream)
    {
        std::string line;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i != 0) {
                line += separator;
            }
            appendName(line, columns[i].name);
        }
        line += kLineEnd;
        stream.write(line.data(), static_cast<std::streamsize>(line.size()));
        headerPending = false;
    }

    void writeRows(const std::vector<ChannelView>& columns, std::iostream& stream)
    {
        std::uint32_t rows = 0;
        for (const ChannelView& column : columns) {
            rows = std::max(rows, column.samples);
        }
        // Upper bound for one row: the longest cell plus a separator per column, and two
        // characters for the line end.
        const std::size_t maxRowLength = columns.size() * (csv_text::kMaxCellLength + 1) + 2;
        // A row starts with fewer than kChunkSize characters in the buffer, since the check after
        // each row empties it at that size. The extra maxRowLength therefore holds any row whole,
        // and no bounds check is needed per cell.
        chunk.resize(kChunkSize + maxRowLength);
        // Locals, not members: every character stored could otherwise alias
        // them and force a reload per cell.
        std::vector<Column> cells;
        for (const ChannelView& column : columns) {
            cells.push_back(Column{column.bits, column.samples, column.data});
        }
        const Column* const first = cells.data();
        const Column* const last = first + cells.size();
        const char sep = separator;
        char* const begin = chunk.data();
        char* out = begin;
        // The longest column sets the row count; with no samples at all nothing is written after
        // the header.
        for (std::uint32_t row = 0; row < rows; ++row) {
            for (const Column* column = first; column != last; ++column) {
                if (column != first) {
                    *out++ = sep;
                }
                out = appendCell(out, *column, row);
            }
            out[0] = '\r';
            out[1] = '\n';
            out += 2;
            if (static_cast<std::size_t>(out - begin) >= kChunkSize) {
                stream.write(begin, out - begin);
                out = begin;
            }
        }
        // The last chunk is usually partly filled and has not been written by the loop.
        if (out != begin) {
            stream.write(begin, out - begin);
        }
    }
};

CCSVWriter::CCSVWriter(unsigned int rate) : m_impl(new Impl(rate)) {}
CCSVWriter::~CCSVWriter() = default;

bool CCSVWriter::writeToStream(SBufferPack* pack, std::iostream* stream)
{
    std::vector<ChannelView> columns;
    if (!admitWrite(m_impl->binding, pack, stream, columnOrder(), kWriterName, columns)) {
        return false;
    }
    // Bound after admitWrite has accepted the block, so a refused call leaves the binding as it
    // was here.
    m_impl->binding.bind(stream);
    try {
        if (m_impl->headerPending) {
            m_impl->writeHeader(columns, *stream);
        }
        m_impl->writeRows(columns, *stream);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] CCSVWriter::write %s\n", e.what());
        return false;
    }
    return true;
}

// The next accepted write starts with a header line again.
void CCSVWriter::resetHeaderInit()
{
    m_impl->headerPending = true;
    m_impl->binding.reset();
}

void CCSVWriter::notifyStreamClosed(std::iostream* stream)
{
    m_impl->binding.notifyClosed(stream);
}

} // namespace tr_formatter_api
