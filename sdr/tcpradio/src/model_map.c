/* tcpradio's FPGA design for the model (tcpradio-sim): both channels'
 * windows, a receive and a transmit FIFO of 8192 4-byte units each.
 * Receive samples are 8 bytes carrying a running counter of 32-bit words
 * (0, 1, 2, ...; dropped samples skip their numbers), so a lost or doubled
 * word shows; transmitted words land in the model's push log in order. */
#include <string.h>

#include "fpga_model.h"
#include "tcpradio.h"

/* Per channel c: windows 3c (cfg), 3c + 1 (status), 3c + 2 (FIFO port);
 * FIFOs 2c (receive) and 2c + 1 (transmit). */
static const fpga_model_window windows[] = {
    {0x40000000u, 4096, -1, -1}, {0x41000000u, 4096, -1, -1}, {0x42000000u, 8 * 4096, 0, 1},
    {0x80000000u, 4096, -1, -1}, {0x81000000u, 4096, -1, -1}, {0x82000000u, 8 * 4096, 2, 3},
};

/* Start rates: 640 gives 192000 samples/s, two words each. */
static const fpga_model_fifo fifos[] = {
    {8192, 2, 1, 192000.0},
    {8192, 1, 0, 384000.0},
    {8192, 2, 1, 192000.0},
    {8192, 1, 0, 384000.0},
};

static int bit0_changed(uint32_t off, int width, uint32_t old, uint32_t value, uint32_t at, int* now)
{
    if (at < off || at >= off + (uint32_t)width / 8)
        return 0;
    uint32_t shift = 8 * (at - off);
    *now = (int)((value >> shift) & 1);
    return (int)(((old ^ value) >> shift) & 1);
}

static void store(fpga_model* m, int win, uint32_t off, int width, uint32_t old, uint32_t value)
{
    if (win % 3 != 0)
        return;
    int c = win / 3, run;
    if (bit0_changed(off, width, old, value, TR_RX_RST, &run))
        fpga_model_run(m, 2 * c, run);
    if (bit0_changed(off, width, old, value, TR_TX_RST, &run))
        fpga_model_run(m, 2 * c + 1, run);
    if (off == TR_RX_RATE && width == 16 && value)
        fpga_model_rate(m, 2 * c, TR_CLOCK / value);
    if (off == TR_TX_RATE && width == 16 && value)
        fpga_model_rate(m, 2 * c + 1, 2.0 * TR_CLOCK / value);
}

static int load(fpga_model* m, int win, uint32_t off, int width, uint32_t* v)
{
    (void)width;
    if (win % 3 != 1 || (off != TR_RX_CNTR && off != TR_TX_CNTR))
        return 0;
    *v = fpga_model_count(m, 2 * (win / 3) + (off == TR_TX_CNTR));
    return 1;
}

static void fill(fpga_model* m, int fifo, uint8_t* dst, uint32_t n, uint64_t index)
{
    (void)m;
    (void)fifo;
    for (uint32_t j = 0; j < 2 * n; ++j) {
        uint32_t w = (uint32_t)(2 * index + j);
        memcpy(dst + 4 * j, &w, 4);
    }
}

const struct fpga_model_map fpga_model_map = {
    windows, 6, fifos, 4, store, load, fill,
};
