/* skywave: HPSDR Protocol 1 transceiver on the board's FPGA. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "skywave.h"

/* Brings the board up and then serves the network from one loop. Start-up runs in a fixed order:
   the boxes are probed before the registers are written, because the codec flag selects part of
   the set-up, and the windows are mapped before either the registers or the keyer thread use them.
   Each pass of the loop takes up to eight packets, answers discovery, starts or stops the
   streaming thread, and passes endpoint 2 data to the transmit path and the C&C decoder. The
   deferred box writes follow each pass, with or without packets. */
extern int sw_sock;
extern struct sockaddr_in addr_ep6;

static const char usage[] = "Usage: skywave 1|2 1|2 1|2 1|2 1|2 1|2\n";

static void map_windows(void)
{
#define SW_MAP(name, addr, pages) sw_fpga.name = sdr_map(addr, pages);
    SW_WINDOWS(SW_MAP)
#undef SW_MAP
}

/* Writes n + 1 entries, so n may be at most 1001, the size of table less one. The 16-bit form
   needs a peak within int16_t, such as the 32000 used for the DAC. */
static void write_envelope(fpga_win* w, int n, float peak, int width)
{
    int32_t table[1002];
    sw_envelope(n, peak, table);
    for (int i = 0; i <= n; ++i) {
        if (width == 32)
            fpga_wr32(w, (uint32_t)(4 * i), (uint32_t)table[i]);
        else
            fpga_wr16(w, (uint32_t)(2 * i), (uint16_t)(int16_t)table[i]);
    }
}

static void start_up_registers(unsigned channels)
{
    fpga_win* cfg = sw_fpga.cfg;
    /* The six selection bits are split over two registers: 0x2D is written as 0x0D here and 0x02
       below. */
    fpga_wr8(cfg, CFG_CHANNEL_LO, (uint8_t)(channels & 0x0F));
    fpga_wr8(cfg, CFG_CHANNEL_HI, (uint8_t)((channels >> 4) & 0x03));
    fpga_wr8(cfg, CFG_GPIO_OUT, 0);
    /* At the model's scale of 125 MHz / 2^30 per step, 5153961 is about 600 kHz. */
    for (int i = 0; i < 3; ++i)
        fpga_wr32(cfg, (uint32_t)(CFG_RX_FREQ + 4 * i), 5153961);
    fpga_wr32(cfg, CFG_TX_FREQ, 5153961);
    fpga_wr16(cfg, CFG_RX_RATE, 1000);

    write_envelope(sw_fpga.txenv, TX_ENV_N, 6100000.0f, 32);
    fpga_wr16(cfg, CFG_TX_ENV_LEN, TX_ENV_N);
    fpga_wr16(cfg, CFG_TX_LEVEL, 32110);
    fpga_wr16(cfg, CFG_FIXED_1C, 23080);
    fpga_clear_bits8(cfg, CFG_TX_RST, 0x10);
    fpga_pulse8(cfg, CFG_TX_RST, 0x03);
    fpga_pulse8(cfg, CFG_LO_RST, 0x04);

    /* Relies on sw_probe having run already. */
    if (box.i2c_codec) {
        fpga_pulse8(cfg, CFG_RX_RST, 0x02);
        fpga_clear_bits8(cfg, CFG_RX_RST, 0x04);
        fpga_wr32(cfg, CFG_DAC_FREQ, 13421773);
        write_envelope(sw_fpga.dacenv, DAC_ENV_N, 32000.0f, 16);
        fpga_wr16(cfg, CFG_DAC_ENV_LEN, DAC_ENV_N);
        fpga_wr16(cfg, CFG_DAC_LEVEL, 3200);
    } else {
        fpga_set_bits8(cfg, CFG_RX_RST, 0x04);
    }
}

static void start_thread(void* (*fn)(void*), int realtime)
{
    pthread_t thread;
    pthread_attr_t attr, *pa = NULL;
    if (realtime) {
        struct sched_param param = {.sched_priority = 99};
        pthread_attr_init(&attr);
        /* Without explicit scheduling the new thread would inherit the caller's policy and ignore
           the two settings below. */
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &param);
        pa = &attr;
    }
    int r = pthread_create(&thread, pa, fn, NULL);
    if (pa)
        pthread_attr_destroy(pa);
    if (r != 0) {
        /* pthread_create returns its error and does not set errno, so it is copied there for
           sdr_fail. */
        errno = r;
        sdr_fail("pthread_create");
    }
    /* Nobody joins these threads; detaching lets their resources go when they end. */
    pthread_detach(thread);
}

enum {
    BATCH = 8
};

int main(int argc, char** argv)
{
    unsigned channels;
    if (sdr_parse_channels(argc, argv, 6, &channels) < 0) {
        fputs(usage, stderr);
        return 1;
    }
    if (fpga_open("/dev/mem") < 0)
        sdr_fail("open");
    sw_boxes_init();
    box.uart_fd = sw_uart_open("/dev/ttyPS1");
    if (sw_i2c_open("/dev/i2c-0") >= 0)
        sw_probe();
    map_windows();
    start_up_registers(channels);

    if ((sw_sock = socket(AF_INET, SOCK_DGRAM, 0)) < 0)
        sdr_fail("socket");
    uint8_t mac[6];
    sdr_read_mac(sw_sock, "eth0", mac);
    int yes = 1;
    setsockopt(sw_sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    /* A 1 ms receive timeout keeps the loop turning, so the box writers run when no packets
       arrive. */
    struct timeval tv = {0, 1000};
    setsockopt(sw_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons(SDR_PORT)};
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sw_sock, (struct sockaddr*)&local, sizeof local) < 0)
        sdr_fail("bind");

    start_thread(handler_keyer, 1);

    static uint8_t bufs[BATCH][SDR_PACKET];
    struct sockaddr_in from[BATCH];
    struct iovec iov[BATCH];
    struct mmsghdr msgs[BATCH];
    for (;;) {
        /* recvmmsg overwrites lengths and flags in the headers, so they are set up again for each
           call. */
        sdr_mmsg_init(msgs, iov, bufs, BATCH, from, 1);
        /* Blocks for the first packet only, then takes what is already queued. */
        int n = recvmmsg(sw_sock, msgs, BATCH, MSG_WAITFORONE, NULL);
        if (n < 0) {
            /* EINTR: a stop and continue (Ctrl-Z, fg) must not end the program. */
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                sdr_fail("recvfrom");
            n = 0;
        }
        for (int i = 0; i < n; ++i) {
            uint8_t* d = bufs[i];
            switch (sdr_classify(d, msgs[i].msg_len)) {
            case SDR_DISCOVERY: {
                size_t len = sdr_discovery_reply(d, atomic_load(&sw.stream.active), mac, 0x20, 0x01);
                sendto(sw_sock, d, len, 0, (struct sockaddr*)&from[i], sizeof from[i]);
                break;
            }
            case SDR_STOP: sdr_stream_stop(&sw.stream); break;
            case SDR_START:
                /* The old stream is stopped before addr_ep6 changes, because the streaming
                   thread's message headers are built on that address. */
                sdr_stream_stop(&sw.stream);
                memset(&addr_ep6, 0, sizeof addr_ep6);
                addr_ep6.sin_family = AF_INET;
                addr_ep6.sin_addr = from[i].sin_addr;
                addr_ep6.sin_port = from[i].sin_port;
                atomic_store(&sw.rx_sync_data, 0);
                /* Must come before the thread is started, as handler_ep6 runs only while the
                   enable flag is set. */
                sdr_stream_begin(&sw.stream);
                fpga_pulse8(sw_fpga.cfg, CFG_LO_RST, 0x03);
                start_thread(handler_ep6, 0);
                break;
            case SDR_EP2:
                sw_transmit(d);
                /* C0 of the first frame follows 8 header bytes and 3 sync bytes; the second frame
                   lies SDR_FRAME further on. */
                process_ep2(d + 11);
                process_ep2(d + 11 + SDR_FRAME);
                break;
            case SDR_IGNORED: break;
            }
        }
        sw_box_writers();
    }
}
