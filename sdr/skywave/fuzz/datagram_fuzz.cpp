// Datagram fuzz target: whatever arrives on port 1024 is classified, a
// discovery reply built over it, and an endpoint 2 packet's two C&C sets
// decoded into the FPGA model and the (recorded) boxes, with every box
// present, followed by the main loop's deferred box writes. Checks: no
// fault, the reply's bytes 11-59 zero, only full packets taken as EP2.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fpga_model.h"
#include "recorder_io.h"
#include "skywave.h"

namespace {

bool setUp()
{
    if (fpga_open("/dev/mem") != 0)
        std::abort();
#define MAP(name, addr, pages)                                                                               \
    if (!(sw_fpga.name = fpga_map(addr, (pages)*4096u)))                                                     \
        std::abort();
    SW_WINDOWS(MAP)
#undef MAP
    present = {0x20, 0x21, 0x22, 0x23, 0x28, 0x40, 0x55, 0x60, 0x61};
    sw_boxes_init();
    sw_probe();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setUp();
    (void)ready;
    std::vector<uint8_t> buf(data, data + size);
    buf.resize(1032 > size ? 1032 : size, 0xA5); // stale bytes of a reused buffer
    const sdr_kind kind = sdr_classify(buf.data(), size);
    if (kind == SDR_EP2 && size < SDR_PACKET)
        std::abort();
    if (kind == SDR_DISCOVERY) {
        const uint8_t mac[6] = {};
        sdr_discovery_reply(buf.data(), 0, mac, 0x20, 1);
        for (int i = 11; i < 60; ++i)
            if (buf[static_cast<size_t>(i)] != 0)
                std::abort();
    }
    if (kind == SDR_EP2) {
        process_ep2(buf.data() + 11);
        process_ep2(buf.data() + 11 + SDR_FRAME);
        sw_box_writers();
    }
    i2c_writes.clear();
    uart_writes.clear();
    return 0;
}
