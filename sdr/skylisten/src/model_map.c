/* skylisten's FPGA design for the model (skylisten-sim): three windows, a
 * receive FIFO of 1024 records of eight receivers. */
#include <string.h>

#include "fpga_model.h"
#include "skylisten.h"

/* Supplies the model with tables of windows and FIFOs and with three callbacks. Register writes
   reach store, which starts or stops the receive FIFO and sets its rate; load answers reads of the
   record counter; fill makes samples from the frequencies and rate then held in configuration
   memory. */
enum {
    W_CFG,
    W_STS,
    W_FIFO
};
enum {
    F_RX
};

static const fpga_model_window windows[] = {
    {0x40000000u, 4096, -1, -1},
    {0x41000000u, 4096, -1, -1},
    {0x42000000u, 16 * 4096, F_RX, -1},
};

/* 48-byte records (12 words); decimation 1000/500/250 gives 48/96/192 kHz. */
static const fpga_model_fifo fifos[] = {
    {SL_FIFO_RECORDS * SL_RECORD / 4, SL_RECORD / 4, 1, 48000.0},
};

static void store(fpga_model* m, int win, uint32_t off, int width, uint32_t old, uint32_t value)
{
    if (win != W_CFG)
        return;
    /* Only a change of bit 0 acts, so rewriting the same value does nothing. */
    if (off == SL_RX_RST && width == 8 && ((old ^ value) & 1))
        fpga_model_run(m, F_RX, value & 1);
    /* A zero rate is ignored, which also avoids dividing by it; 500 gives 96000. */
    if (off == SL_RX_RATE && width == 16 && value && value != old)
        fpga_model_rate(m, F_RX, 48000000.0 / value);
}

static int load(fpga_model* m, int win, uint32_t off, int width, uint32_t* v)
{
    (void)width;
    if (win == W_STS && off == SL_RX_CNTR) {
        *v = fpga_model_count(m, F_RX) / (SL_RECORD / 4);
        return 1;
    }
    return 0;
}

static void fill(fpga_model* m, int fifo, uint8_t* dst, uint32_t n, uint64_t index)
{
    (void)fifo;
    const uint8_t* cfg = fpga_model_memory(m, W_CFG);
    uint16_t rx_rate;
    memcpy(&rx_rate, cfg + SL_RX_RATE, 2);
    double lo[SL_RECEIVERS];
    for (int r = 0; r < SL_RECEIVERS; ++r) {
        uint32_t inc;
        memcpy(&inc, cfg + SL_RX_FREQ + 4 * r, 4);
        lo[r] = inc * (SL_CLOCK / 4294967296.0);
    }
    /* Static, so the phasors carry over from one call to the next. */
    static fpga_model_phasor ph[SL_RECEIVERS * FPGA_MODEL_MAX_CARRIERS];
    fpga_model_mix(m, lo, SL_RECEIVERS, 48000000.0 / (rx_rate ? rx_rate : 1000), dst, SL_RECORD, n, index,
                   ph);
}

const struct fpga_model_map fpga_model_map = {
    windows, 3, fifos, 1, store, load, fill,
};
