/*
 * Sorts received datagrams by kind, writes reply and frame headers into the caller's buffers,
 * turns frequencies into phase increments, and wraps the socket, window and thread hand-over
 * calls. No state is kept here between calls: buffers, descriptors and flags belong to the caller.
 * For sending, sdr_mmsg_init ties buffers to descriptors and sdr_send_batch then works on those.
 * sdr_stream_begin must come before the streaming thread is created, and sdr_stream_stop relies on
 * that thread clearing active.
 */
#define _GNU_SOURCE
#include "sdr_common.h"

#include <errno.h>
#include <math.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

sdr_kind sdr_classify(const uint8_t* d, size_t len)
{
    if (len < 4 || d[0] != 0xef || d[1] != 0xfe)
        return SDR_IGNORED;
    if (d[2] == 0x02 && d[3] == 0x00)
        return SDR_DISCOVERY;
    if (d[2] == 0x04 && d[3] == 0x00)
        return SDR_STOP;
    if (d[2] == 0x04 && d[3] >= 0x01 && d[3] <= 0x03)
        return SDR_START;
    /* The length matters for this kind alone: a start or stop of 4 bytes is accepted, an endpoint
       2 datagram of 1031 is not. */
    if (d[2] == 0x01 && d[3] == 0x02)
        return len >= SDR_PACKET ? SDR_EP2 : SDR_IGNORED;
    return SDR_IGNORED;
}

size_t sdr_discovery_reply(uint8_t* buf, int streaming, const uint8_t mac[6], uint8_t version, uint8_t board)
{
    /* Clearing comes first, so mac must not point into these 60 bytes. */
    memset(buf, 0, 60);
    buf[0] = 0xef;
    buf[1] = 0xfe;
    buf[2] = streaming ? 3 : 2;
    memcpy(buf + 3, mac, 6);
    buf[9] = version;
    buf[10] = board;
    return 60;
}

void sdr_ep6_header(uint8_t* p, uint32_t seq)
{
    p[0] = 0xef;
    p[1] = 0xfe;
    p[2] = 0x01;
    p[3] = 0x06;
    p[4] = (uint8_t)(seq >> 24);
    p[5] = (uint8_t)(seq >> 16);
    p[6] = (uint8_t)(seq >> 8);
    p[7] = (uint8_t)seq;
}

void sdr_ep6_frame(uint8_t* frame, const uint8_t cc[5])
{
    frame[0] = frame[1] = frame[2] = 0x7f;
    memcpy(frame + 3, cc, 5);
    memset(frame + 8, 0, SDR_FRAME_DATA);
}

uint32_t sdr_phase30(double f, double clock)
{
    return (uint32_t)floor(f / clock * 1073741824.0 + 0.5);
}

uint32_t sdr_phase32(double f, double clock)
{
    double x = f / clock;
    /* Keeping only the fraction wraps high frequencies: f = 1.25 clock leaves 0.25, and
       1073741823.75 + 0.5 floors to 1073741824. */
    return (uint32_t)floor((x - floor(x)) * 4294967295.0 + 0.5);
}

int sdr_parse_channels(int argc, char** argv, int count, unsigned* word)
{
    if (argc != count + 1)
        return -1;
    *word = 0;
    for (int k = 1; k <= count; ++k) {
        char* end;
        /* strtol reports overflow only through errno, so it is cleared first. The arguments 1 2 2
           give word 6; after -1 *word may be partly filled. */
        errno = 0;
        long v = strtol(argv[k], &end, 10);
        if (end == argv[k] || *end != '\0' || errno != 0 || (v != 1 && v != 2))
            return -1;
        if (v == 2)
            *word |= 1u << (k - 1);
    }
    return 0;
}

void sdr_fail(const char* what)
{
    perror(what);
    exit(1);
}

fpga_win* sdr_map(uint32_t phys, long pages)
{
    fpga_win* w = fpga_map(phys, (uint32_t)(pages * sysconf(_SC_PAGESIZE)));
    if (!w)
        sdr_fail("mmap");
    return w;
}

void sdr_mmsg_init(struct mmsghdr* msgs, struct iovec* iov, uint8_t (*bufs)[SDR_PACKET], int n,
                   struct sockaddr_in* addr, int per_message)
{
    memset(msgs, 0, sizeof *msgs * (size_t)n);
    for (int i = 0; i < n; ++i) {
        iov[i].iov_base = bufs[i];
        iov[i].iov_len = SDR_PACKET;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = per_message ? &addr[i] : addr;
        msgs[i].msg_hdr.msg_namelen = sizeof *addr;
    }
}

void sdr_send_batch(int sock, struct mmsghdr* msgs, int n)
{
    int sent = 0;
    while (sent < n) {
        int r = sendmmsg(sock, msgs + sent, (unsigned)(n - sent), 0);
        /* A result of 0 also ends the loop, which would otherwise spin. */
        if (r <= 0)
            break;
        sent += r;
    }
}

void sdr_sleep_ms(unsigned ms)
{
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

void sdr_stream_stop(sdr_stream_flags* f)
{
    atomic_store(&f->enable, 0);
    while (atomic_load(&f->active))
        sdr_sleep_ms(1);
}

void sdr_stream_begin(sdr_stream_flags* f)
{
    atomic_store(&f->enable, 1);
    /* Set here and not by the thread, so that a stop right after the start still waits for it. */
    atomic_store(&f->active, 1);
}

void sdr_read_mac(int sock, const char* name, uint8_t mac[6])
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memset(mac, 0, 6);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
        fprintf(stderr, "warning: no MAC address of %s (%s), sending zeros\n", name, strerror(errno));
        return;
    }
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
}
