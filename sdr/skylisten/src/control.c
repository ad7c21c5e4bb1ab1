/* skylisten's state, discovery reply and C&C decoding. */
#include <netinet/in.h>
#include <string.h>

#include "skylisten.h"

/* Defines the state the two threads share and turns C&C sets into register writes and an atomic
   receiver count, which the streaming thread reads afresh for each batch. */
sl_windows sl_fpga;
sl_shared sl = {.receivers = 1};
int sl_sock = -1;
struct sockaddr_in sl_addr_ep6;

static const uint8_t ep6_cc[5][5] = {
    {0x00, 0x00, 0x21, 0x11, 0x19}, {0x08, 0, 0, 0, 0}, {0x10, 0, 0, 0, 0}, {0x18, 0, 0, 0, 0},
    {0x20, 0x42, 0x42, 0x42, 0x42},
};

void sl_ep6_cc(int k, uint8_t cc[5])
{
    memcpy(cc, ep6_cc[k], 5);
}

int sl_packets(int n)
{
    /* For n = 8, 504 / 50 leaves 10 samples a frame, so 128 / 10 gives 12 packets. */
    return 128 / sdr_samples_per_frame(n);
}

size_t sl_discovery_reply(uint8_t* buf, int streaming, const uint8_t mac[6])
{
    size_t len = sdr_discovery_reply(buf, streaming, mac, 0x19, 0x01);
    memcpy(buf + 11, "TRELVIKA", 8);
    buf[19] = SL_RECEIVERS;
    return len;
}

void sl_process_ep2(const uint8_t* c)
{
    static const uint16_t rates[3] = {1000, 500, 250};
    uint32_t f = (uint32_t)c[1] << 24 | (uint32_t)c[2] << 16 | (uint32_t)c[3] << 8 | c[4];
    int rx = -1;
    switch (c[0]) {
    case 0x00:
    case 0x01:
        atomic_store(&sl.receivers, ((c[4] >> 3) & 7) + 1);
        /* Rate code 3 has no table entry, so the old rate stays while the receiver count still
           changes. */
        if ((c[1] & 3) < 3)
            fpga_wr16(sl_fpga.cfg, SL_RX_RATE, rates[c[1] & 3]);
        return;
    case 0x24:
    case 0x25: rx = 7; break;
    default:
        /* Halving drops the low bit: 0x10 and 0x11 both give 6. */
        if (c[0] >= 0x04 && c[0] <= 0x11)
            rx = (c[0] - 0x04) / 2;
        break;
    }
    if (rx >= 0)
        fpga_wr32(sl_fpga.cfg, (uint32_t)(SL_RX_FREQ + 4 * rx), sdr_phase32(f, SL_CLOCK));
}
