// Datagram fuzz target: whatever arrives on port 1024 is classified into a
// reused 1032-byte buffer, a discovery reply built over it, and an endpoint
// 2 packet's two C&C sets decoded into the FPGA model. Checks: no fault,
// the reply's bytes 20-59 zero, only full packets taken as EP2, receivers
// 1-8 and a decimation of 1000, 500 or 250.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "skylisten.h"

namespace {

bool setUp()
{
    if (fpga_open("/dev/mem") != 0)
        std::abort();
    sl_fpga.cfg = fpga_map(0x40000000u, 4096);
    sl_fpga.sts = fpga_map(0x41000000u, 4096);
    sl_fpga.fifo = fpga_map(0x42000000u, 16 * 4096);
    if (!sl_fpga.cfg || !sl_fpga.sts || !sl_fpga.fifo)
        std::abort();
    fpga_wr16(sl_fpga.cfg, SL_RX_RATE, 1000);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    static uint8_t buf[SDR_PACKET];
    const size_t len = size < sizeof buf ? size : sizeof buf; // a datagram is cut to the buffer
    std::memset(buf + len, 0xA5, sizeof buf - len);           // stale bytes of older packets
    std::memcpy(buf, data, len);
    const sdr_kind kind = sdr_classify(buf, len);
    if (kind == SDR_EP2 && len < SDR_PACKET)
        std::abort();
    if (kind == SDR_DISCOVERY) {
        const uint8_t mac[6] = {};
        sl_discovery_reply(buf, 1, mac);
        for (int i = 20; i < 60; ++i)
            if (buf[i] != 0)
                std::abort();
        if (std::memcmp(buf + 11, "TRELVIKA", 8) != 0 || buf[19] != 8)
            std::abort();
    }
    if (kind == SDR_EP2) {
        sl_process_ep2(buf + 11);
        sl_process_ep2(buf + 11 + SDR_FRAME);
        const int n = atomic_load(&sl.receivers);
        const uint16_t rate = fpga_rd16(sl_fpga.cfg, SL_RX_RATE);
        if (n < 1 || n > 8 || (rate != 1000 && rate != 500 && rate != 250))
            std::abort();
    }
    return 0;
}
