/* tcpradio's registers, command decoding and role threads. */
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tcpradio.h"

/* Role threads move data between one TCP socket each and the FPGA windows in tr_fpga, which must
   be mapped before any thread or tr_command runs. The control threads turn 4-byte little-endian
   words into register writes; the data threads copy TR_BLOCK-byte blocks to or from the FIFO port,
   paced by the fill counters. Each thread runs until its connection ends, then frees its slot in
   sock_thread. */
tr_windows tr_fpga;
/* The explicit -1 matters: take_role claims a slot only by swapping -1 for the socket, and 0 is a
   valid descriptor. */
SDR_ATOMIC(int) sock_thread[TR_ROLES] = {-1, -1, -1, -1};

static const tr_channel channels[2] = {
    {0x40000000u, 0x41000000u, 0x42000000u, 1001},
    {0x80000000u, 0x81000000u, 0x82000000u, 1002},
};

const tr_channel* tr_channel_of(int number)
{
    return number == 1 || number == 2 ? &channels[number - 1] : NULL;
}

uint16_t tr_rate_value(uint32_t code)
{
    static const uint16_t rates[8] = {2560, 1280, 640, 320, 160, 80, 40, 0};
    return rates[code & 7];
}

void tr_rx_defaults(void)
{
    fpga_wr32(tr_fpga.cfg, TR_RX_FREQ, TR_FREQ_INIT);
    fpga_wr8(tr_fpga.cfg, TR_RX_SYNC, 0);
    fpga_wr16(tr_fpga.cfg, TR_RX_RATE, TR_RATE_INIT);
}

void tr_tx_defaults(void)
{
    fpga_wr8(tr_fpga.cfg, TR_GPIO, 0);
    fpga_wr32(tr_fpga.cfg, TR_TX_FREQ, TR_FREQ_INIT);
    fpga_wr8(tr_fpga.cfg, TR_TX_SYNC, 0);
    fpga_wr16(tr_fpga.cfg, TR_TX_RATE, TR_RATE_INIT);
}

void tr_command(int role, uint32_t word)
{
    int tx = role == TR_ROLE_TX_CONTROL;
    switch (word >> 28) {
    case 0:
        /* Up to 0x0FFFFFFF Hz: increments above INT32_MAX, unsigned. */
        fpga_wr32(tr_fpga.cfg, tx ? TR_TX_FREQ : TR_RX_FREQ, sdr_phase30((double)word, TR_CLOCK));
        /* Sync is 1 only for a frequency of 0 and goes back to 0 with the next nonzero one. */
        fpga_wr8(tr_fpga.cfg, tx ? TR_TX_SYNC : TR_RX_SYNC, word == 0);
        break;
    case 1: {
        /* Only the low three bits count: 0x10000002 writes 640, 0x10000007 yields 0 and leaves the
           register alone. */
        uint16_t rate = tr_rate_value(word);
        if (rate)
            fpga_wr16(tr_fpga.cfg, tx ? TR_TX_RATE : TR_RX_RATE, rate);
        break;
    }
    case 2:
        if (tx)
            fpga_wr8(tr_fpga.cfg, TR_GPIO, 1);
        break;
    case 3:
        if (tx)
            fpga_wr8(tr_fpga.cfg, TR_GPIO, 0);
        break;
    default: break;
    }
}

/* Reads n bytes in full; 0 when the connection ended or failed first. */
static int read_full(int fd, void* buf, size_t n)
{
    uint8_t* p = buf;
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

static int send_full(int fd, const void* buf, size_t n)
{
    const uint8_t* p = buf;
    while (n) {
        /* MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would end the
           whole process. */
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

static void sleep_500us(void)
{
    struct timespec t = {0, 500000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* The slot is freed last, so no second thread of the role can start while this one still uses its
   socket or static block. */
static void release(int role, int fd)
{
    close(fd);
    atomic_store(&sock_thread[role], -1);
}

static void control(int role, int fd, void (*defaults)(void))
{
    defaults();
    uint8_t b[4];
    while (read_full(fd, b, 4))
        tr_command(role, (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
    /* However the connection ended, the registers return to their start values; for the
       transmitter this also clears gpio. */
    defaults();
    release(role, fd);
}

void* tr_rx_control(void* arg)
{
    control(TR_ROLE_RX_CONTROL, (int)(intptr_t)arg, tr_rx_defaults);
    return NULL;
}

void* tr_tx_control(void* arg)
{
    control(TR_ROLE_TX_CONTROL, (int)(intptr_t)arg, tr_tx_defaults);
    return NULL;
}

void* tr_rx_data(void* arg)
{
    int fd = (int)(intptr_t)arg;
    static uint64_t block[TR_BLOCK / 8];
    fpga_pulse8(tr_fpga.cfg, TR_RX_RST, 0x01);
    for (;;) {
        /* A full FIFO has lost samples: start it afresh. */
        if (fpga_rd16(tr_fpga.sts, TR_RX_CNTR) > 8191)
            fpga_pulse8(tr_fpga.cfg, TR_RX_RST, 0x01);
        /* 4096 units of 4 bytes are 16384 bytes, exactly one TR_BLOCK, so the read below never
           outruns the FIFO. */
        while (fpga_rd16(tr_fpga.sts, TR_RX_CNTR) < 4096)
            sleep_500us();
        fpga_read_fifo64(tr_fpga.fifo, block, TR_BLOCK);
        if (!send_full(fd, block, TR_BLOCK))
            break;
    }
    release(TR_ROLE_RX_DATA, fd);
    return NULL;
}

void* tr_tx_data(void* arg)
{
    int fd = (int)(intptr_t)arg;
    static uint64_t block[TR_BLOCK / 8];
    static const uint64_t zeros[2048];
    fpga_pulse8(tr_fpga.cfg, TR_TX_RST, 0x01);
    for (;;) {
        uint16_t fill = fpga_rd16(tr_fpga.sts, TR_TX_CNTR);
        /* At 4096 or less, an 8192-unit FIFO has room for a whole block. From empty, 4096 units of
           zeros plus one block just fill it. */
        if (fill > 4096) {
            sleep_500us();
            continue;
        }
        /* Ran empty: a cushion of silence before the next block. */
        if (fill == 0)
            fpga_write_fifo64(tr_fpga.fifo, zeros, sizeof zeros);
        /* A block cut short by the end of the connection is dropped, not written. */
        if (!read_full(fd, block, TR_BLOCK))
            break;
        fpga_write_fifo64(tr_fpga.fifo, block, TR_BLOCK);
    }
    release(TR_ROLE_TX_DATA, fd);
    return NULL;
}
