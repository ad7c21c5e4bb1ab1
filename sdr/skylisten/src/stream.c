/* skylisten's endpoint 6 streaming thread. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "skylisten.h"

/* Waits in 1 ms steps for count records; gives up when streaming is to stop. */
static int wait_fifo(uint32_t records)
{
    while (fpga_rd16(sl_fpga.sts, SL_RX_CNTR) < records) {
        if (!atomic_load(&sl.stream.enable))
            return 0;
        sdr_sleep_ms(1);
    }
    return 1;
}

void* sl_handler_ep6(void* arg)
{
    (void)arg;
    static uint8_t packets[SL_MAX_PACKETS][SDR_PACKET];
    /* 2 x P x s records: at most 252 (one receiver) */
    static uint8_t rx[256 * SL_RECORD];
    struct iovec iov[SL_MAX_PACKETS];
    struct mmsghdr msgs[SL_MAX_PACKETS];
    sdr_mmsg_init(msgs, iov, packets, SL_MAX_PACKETS, &sl_addr_ep6, 0);
    int cc_index = 0;
    uint32_t seq = 0;
    fpga_pulse8(sl_fpga.cfg, SL_RX_RST, 0x01);

    while (atomic_load(&sl.stream.enable)) {
        /* One reading per batch: sizes and copy lengths must agree. */
        int n = atomic_load(&sl.receivers);
        int stride = 6 * n + 2;
        int s = sdr_samples_per_frame(n);
        int p = sl_packets(n);
        uint32_t records = (uint32_t)(2 * p * s);
        if (fpga_rd16(sl_fpga.sts, SL_RX_CNTR) > SL_FIFO_RECORDS - 1)
            fpga_pulse8(sl_fpga.cfg, SL_RX_RST, 0x01);
        if (!wait_fifo(records))
            break;
        fpga_read_fifo(sl_fpga.fifo, rx, records * SL_RECORD);
        const uint8_t* record = rx;
        for (int k = 0; k < p; ++k) {
            sdr_ep6_header(packets[k], seq++);
            for (int fr = 0; fr < 2; ++fr) {
                uint8_t* frame = packets[k] + 8 + fr * SDR_FRAME;
                uint8_t cc[5];
                sl_ep6_cc(cc_index, cc);
                cc_index = (cc_index + 1) % 5;
                sdr_ep6_frame(frame, cc); /* zeroes the samples: microphone bytes stay 0 */
                uint8_t* out = frame + 8;
                for (int j = 0; j < s; ++j, record += SL_RECORD, out += stride)
                    memcpy(out, record, (size_t)(6 * n));
            }
        }
        sdr_send_batch(sl_sock, msgs, p);
    }
    atomic_store(&sl.stream.active, 0);
    return NULL;
}
