// Byte builders for expected files, written from the file formats' field
// tables rather than through the writers.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

namespace tr_formatter_test {

class Bytes {
public:
    Bytes& tag(const char* text)
    {
        m_data.append(text, std::strlen(text));
        return *this;
    }
    Bytes& raw(const std::string& bytes)
    {
        m_data += bytes;
        return *this;
    }
    Bytes& le(std::uint64_t value, int size)
    {
        for (int i = 0; i < size; ++i) {
            m_data += static_cast<char>(value >> (8 * i));
        }
        return *this;
    }
    Bytes& be(std::uint64_t value, int size)
    {
        for (int i = size - 1; i >= 0; --i) {
            m_data += static_cast<char>(value >> (8 * i));
        }
        return *this;
    }
    Bytes& u8(std::uint8_t v) { return le(v, 1); }
    Bytes& u16(std::uint16_t v) { return le(v, 2); }
    Bytes& u32(std::uint32_t v) { return le(v, 4); }
    Bytes& u64(std::uint64_t v) { return le(v, 8); }
    Bytes& f32(float v)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Bytes& f64(double v)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return u64(bits);
    }
    // A length-prefixed string as TDMS stores names and paths.
    Bytes& str(const std::string& text) { return u32(static_cast<std::uint32_t>(text.size())).raw(text); }

    const std::string& str() const { return m_data; }
    std::size_t size() const { return m_data.size(); }

private:
    std::string m_data;
};

inline std::stringstream memoryStream()
{
    return std::stringstream(std::ios::in | std::ios::out | std::ios::binary);
}

// Little-endian field of a byte string, read without the code under test.
inline std::uint64_t readLE(const std::string& bytes, std::size_t offset, int size)
{
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    }
    return value;
}

} // namespace tr_formatter_test
