/* skylisten: HPSDR Protocol 1 receiver on the board's FPGA. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "skylisten.h"

/* Maps the FPGA windows, sets each receiver to a known frequency and rate, then handles datagrams
   one at a time for as long as the process runs. Discovery requests get a reply, start and stop
   requests control the detached streaming thread, and endpoint 2 packets are decoded into
   registers. One socket serves both threads, so the stream leaves from the port that receives the
   commands. */
static const char usage[] = "Usage: skylisten 1|2 1|2 1|2 1|2 1|2 1|2 1|2 1|2\n";

static void start_streaming(const struct sockaddr_in* from)
{
    /* A running stream is stopped first, because its thread sends to sl_addr_ep6, which is
       rewritten below. A second start request thus moves the stream to the new sender. */
    sdr_stream_stop(&sl.stream);
    memset(&sl_addr_ep6, 0, sizeof sl_addr_ep6);
    sl_addr_ep6.sin_family = AF_INET;
    sl_addr_ep6.sin_addr = from->sin_addr;
    sl_addr_ep6.sin_port = from->sin_port;
    sdr_stream_begin(&sl.stream);
    pthread_t thread;
    int r = pthread_create(&thread, NULL, sl_handler_ep6, NULL);
    /* pthread_create returns its error code instead of setting errno, so the code is copied there
       before sdr_fail. */
    if (r != 0) {
        errno = r;
        sdr_fail("pthread_create");
    }
    /* The thread is never joined; it clears stream.active itself when it ends. */
    pthread_detach(thread);
}

int main(int argc, char** argv)
{
    unsigned channels;
    if (sdr_parse_channels(argc, argv, 8, &channels) < 0) {
        fputs(usage, stderr);
        return 1;
    }
    if (fpga_open("/dev/mem") < 0)
        sdr_fail("open");
    sl_fpga.cfg = sdr_map(0x40000000u, 1);
    sl_fpga.sts = sdr_map(0x41000000u, 1);
    sl_fpga.fifo = sdr_map(0x42000000u, 16);
    for (int i = 0; i < SL_RECEIVERS; ++i)
        fpga_wr32(sl_fpga.cfg, (uint32_t)(SL_RX_FREQ + 4 * i), SL_FREQ_INIT);
    fpga_wr16(sl_fpga.cfg, SL_RX_RATE, 1000);
    fpga_wr8(sl_fpga.cfg, SL_CHANNEL, (uint8_t)channels);

    if ((sl_sock = socket(AF_INET, SOCK_DGRAM, 0)) < 0)
        sdr_fail("socket");
    uint8_t mac[6];
    sdr_read_mac(sl_sock, "eth0", mac);
    int yes = 1;
    setsockopt(sl_sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons(SDR_PORT)};
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sl_sock, (struct sockaddr*)&local, sizeof local) < 0)
        sdr_fail("bind");

    static uint8_t buf[SDR_PACKET];
    for (;;) {
        struct sockaddr_in from;
        socklen_t fromlen = sizeof from;
        ssize_t len = recvfrom(sl_sock, buf, sizeof buf, 0, (struct sockaddr*)&from, &fromlen);
        if (len < 0) {
            /* EINTR: a stop and continue (Ctrl-Z, fg) must not end the program. */
            if (errno == EINTR)
                continue;
            sdr_fail("recvfrom");
        }
        switch (sdr_classify(buf, (size_t)len)) {
        case SDR_DISCOVERY: {
            /* The reply overwrites the request in buf; the sender's address is still in from. */
            size_t n = sl_discovery_reply(buf, atomic_load(&sl.stream.active), mac);
            sendto(sl_sock, buf, n, 0, (struct sockaddr*)&from, fromlen);
            break;
        }
        case SDR_STOP: sdr_stream_stop(&sl.stream); break;
        case SDR_START: start_streaming(&from); break;
        case SDR_EP2:
            /* Skips the 8-byte packet header and the frame's 3 leading bytes to reach C0. */
            sl_process_ep2(buf + 11);
            sl_process_ep2(buf + 11 + SDR_FRAME);
            break;
        case SDR_IGNORED: break;
        }
    }
}
