// Test support: asynchronous serial captures and a UART receiver driven over
// the bit decoder the way a protocol decoder above it would drive it.
#ifndef UART_CAPTURE_H
#define UART_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace la_test {

struct Capture {
    uint64_t sampleRate = 1000000;
    uint64_t baudRate = 115200;
    unsigned line = 0;        // bit of the sample that carries the line
    bool inverted = false;    // idle low, start bit high
    double phase = 0;         // fraction of a sample the first edge is delayed by
    unsigned sampleBytes = 1; // 1 or 2 (little-endian) bytes per sample
};

// Samples of `bytes` sent as 8N1 frames with random idle gaps (some frames
// back to back). The other lines carry unrelated activity.
std::vector<uint8_t> makeSamples(const Capture& capture, const std::vector<uint8_t>& bytes, uint32_t seed);

struct Receiver {
    uint64_t sampleRate = 1000000;
    uint64_t baudRate = 115200;
    unsigned line = 0;
    bool inverted = false;     // line polarity
    bool useInvertMode = true; // inverted lines: invert mode, or start mode 1
    float samplePoint = 0.5f;
};

struct Decoded {
    std::vector<uint8_t> bytes;
    unsigned framingErrors = 0;
};

// Decodes 8N1 frames from RLE data handed to the decoder in pieces of
// `chunk` bytes (even; 0 for all at once).
Decoded receive(const std::vector<uint8_t>& rle, const Receiver& receiver, size_t chunk = 0);

// Captures with rates that are not whole multiples of each other, both
// polarities, edges between samples and sample points off the middle.
struct UartCase {
    const char* name;
    Capture capture;
    float samplePoint;
    bool useInvertMode;

    Receiver receiver() const
    {
        return {capture.sampleRate, capture.baudRate, capture.line,
                capture.inverted,   useInvertMode,    samplePoint};
    }
};
const std::vector<UartCase>& uartCases();

// Every byte value once, then some random ones.
std::vector<uint8_t> uartMessage();

} // namespace la_test

#endif
