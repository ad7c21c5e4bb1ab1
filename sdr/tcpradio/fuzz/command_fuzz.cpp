// Command fuzz target: the input is a control connection's byte stream;
// its first byte picks receiver or transmitter control, the rest are
// little-endian command words applied in order to the FPGA model, then the
// start values restored as when the connection closes. Checks: no fault,
// the sync flag set exactly when the increment came from a frequency of 0,
// rates only from the table, PTT only on transmitter control, and the
// start values back at the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tcpradio.h"

namespace {

bool setUp()
{
    if (fpga_open("/dev/mem") != 0)
        std::abort();
    tr_fpga.cfg = fpga_map(0x40000000u, 4096);
    tr_fpga.sts = fpga_map(0x41000000u, 4096);
    tr_fpga.fifo = fpga_map(0x42000000u, 8 * 4096);
    if (!tr_fpga.cfg || !tr_fpga.sts || !tr_fpga.fifo)
        std::abort();
    tr_rx_defaults();
    tr_tx_defaults();
    return true;
}

bool known_rate(uint16_t r)
{
    for (uint32_t c = 0; c < 7; ++c)
        if (tr_rate_value(c) == r)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    if (size == 0)
        return 0;
    const int role = (data[0] & 1) ? TR_ROLE_TX_CONTROL : TR_ROLE_RX_CONTROL;
    const uint32_t freq = role ? TR_TX_FREQ : TR_RX_FREQ, sync = role ? TR_TX_SYNC : TR_RX_SYNC,
                   rate = role ? TR_TX_RATE : TR_RX_RATE;
    for (size_t i = 1; i + 4 <= size; i += 4) {
        uint32_t w;
        std::memcpy(&w, data + i, 4); // little-endian as on the wire (x86, armhf)
        const uint8_t gpio = fpga_rd8(tr_fpga.cfg, TR_GPIO);
        tr_command(role, w);
        if (w < 0x10000000u &&
            (fpga_rd8(tr_fpga.cfg, sync) != (w == 0) || (w == 0) != (fpga_rd32(tr_fpga.cfg, freq) == 0)))
            std::abort();
        if (!known_rate(fpga_rd16(tr_fpga.cfg, rate)))
            std::abort();
        if (role == TR_ROLE_RX_CONTROL && fpga_rd8(tr_fpga.cfg, TR_GPIO) != gpio)
            std::abort();
    }
    role ? tr_tx_defaults() : tr_rx_defaults();
    if (fpga_rd32(tr_fpga.cfg, freq) != TR_FREQ_INIT || fpga_rd8(tr_fpga.cfg, sync) != 0 ||
        fpga_rd16(tr_fpga.cfg, rate) != TR_RATE_INIT || (role && fpga_rd8(tr_fpga.cfg, TR_GPIO) != 0))
        std::abort();
    return 0;
}
