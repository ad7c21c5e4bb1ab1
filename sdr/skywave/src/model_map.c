/* skywave's FPGA design for the model (skywave-sim): the register map,
 * FIFOs and receivers. Test inputs: input[0] gpio_in; input[32 + k] the
 * xadc word at offset 4k. */
#include <math.h>
#include <string.h>

#include "fpga_model.h"
#include "skywave.h"

/* Describes the FPGA to the simulator as tables of windows and FIFOs plus three callbacks. One
   reacts to configuration writes by running, restarting or re-rating a FIFO, one answers status
   and XADC reads, and one generates the samples the program will read. The enum values index the
   tables, so their order must match the rows. The sample generator reads rate and tuning back from
   configuration memory, so it follows what the program last wrote. */
enum {
    W_CFG,
    W_STS,
    W_FIFO,
    W_CODEC,
    W_XADC,
    W_ALEX,
    W_TXENV,
    W_DACENV
};
enum {
    F_RX,
    F_TX,
    F_MIC,
    F_AUDIO
};

/* Rows follow the W_ order, and the addresses and sizes must agree with SW_WINDOWS. The last two
   fields name the FIFO read and the FIFO written through the window, -1 for none. */
static const fpga_model_window windows[] = {
    {0x40000000u, 4096, -1, -1},         {0x41000000u, 4096, -1, -1},
    {0x42000000u, 8 * 4096, F_RX, F_TX}, {0x43000000u, 2 * 4096, F_MIC, F_AUDIO},
    {0x44000000u, 4096, -1, -1},         {0x45000000u, 4096, -1, -1},
    {0x46000000u, 4096, -1, -1},         {0x47000000u, 4096, -1, -1},
};

/* Receive records: 32 bytes, five receivers of 6 bytes (I, Q: 24 bits
 * big-endian). Decimation 1000/500/250/125 gives 48/96/192/384 kHz. */
static const fpga_model_fifo fifos[] = {
    {8192, 8, 1, 48000.0},
    {4096, 1, 0, 96000.0},
    {1024, 1, 1, 48000.0},
    {2048, 1, 0, 48000.0},
};

/* Picks the byte at offset at out of a little-endian write: a 32-bit write at 0 yields v >> 16 for
   offset 2. Offsets outside the write give 0. */
static uint8_t byte_of(uint32_t off, int width, uint32_t v, uint32_t at)
{
    return (at >= off && at < off + (uint32_t)width / 8) ? (uint8_t)(v >> (8 * (at - off))) : 0;
}

static int covers(uint32_t off, int width, uint32_t at)
{
    return at >= off && at < off + (uint32_t)width / 8;
}

static void store(fpga_model* m, int win, uint32_t off, int width, uint32_t old, uint32_t value)
{
    if (win != W_CFG)
        return;
    if (covers(off, width, CFG_RX_RST)) {
        uint8_t o = byte_of(off, width, old, CFG_RX_RST), n = byte_of(off, width, value, CFG_RX_RST);
        /* Only a changed bit acts, so writing the same value again leaves the FIFO alone. */
        if ((o ^ n) & 1)
            fpga_model_run(m, F_RX, n & 1);
        if ((o ^ n) & 2)
            fpga_model_run(m, F_MIC, (n >> 1) & 1);
    }
    if (covers(off, width, CFG_LO_RST)) {
        uint8_t o = byte_of(off, width, old, CFG_LO_RST), n = byte_of(off, width, value, CFG_LO_RST);
        /* Fires once, when the two low bits become 3 from any other value, as in the pulse main
           sends at stream start. */
        if ((o & 3) != 3 && (n & 3) == 3)
            fpga_model_restart_index(m, F_RX);
    }
    /* Zero is skipped because it would divide by zero. A value of 500 gives 96 kHz. */
    if (off == CFG_RX_RATE && width == 16 && value && value != old)
        fpga_model_rate(m, F_RX, 48000000.0 / value);
}

/* Returns 1 with *v set when the read is answered here, otherwise 0 with *v untouched. XADC offset
   0x60 reads input[56]. */
static int load(fpga_model* m, int win, uint32_t off, int width, uint32_t* v)
{
    fpga_model_ctl* c = fpga_model_control(m);
    if (win == W_STS) {
        switch (off) {
        case STS_RX_CNTR: *v = fpga_model_count(m, F_RX); return 1;
        case STS_TX_CNTR: *v = fpga_model_count(m, F_TX); return 1;
        case STS_DAC_CNTR: *v = fpga_model_count(m, F_AUDIO); return 1;
        case STS_ADC_CNTR: *v = fpga_model_count(m, F_MIC); return 1;
        case STS_GPIO_IN: *v = __atomic_load_n(&c->input[0], __ATOMIC_RELAXED) & 0xFF; return 1;
        }
    }
    if (win == W_XADC && width == 32 && off < 0x80) {
        *v = __atomic_load_n(&c->input[32 + off / 4], __ATOMIC_RELAXED);
        return 1;
    }
    return 0;
}

static void fill(fpga_model* m, int fifo, uint8_t* dst, uint32_t n, uint64_t index)
{
    if (fifo == F_MIC) {
        for (uint32_t j = 0; j < n; ++j) {
            /* A counter in the low half and its complement in the high half: k = 1 gives
               0xFFFE0001. Counting from index keeps the sequence unbroken between calls. */
            uint32_t k = (uint32_t)(index + j), w = (k & 0xFFFF) | ((~k & 0xFFFF) << 16);
            memcpy(dst + 4 * j, &w, 4);
        }
        return;
    }
    const uint8_t* cfg = fpga_model_memory(m, W_CFG);
    uint16_t rx_rate;
    memcpy(&rx_rate, cfg + CFG_RX_RATE, 2);
    double fs = 48000000.0 / (rx_rate ? rx_rate : 1000);
    /* Receivers 4 and 5 have no oscillator of their own: they repeat RX1, RX2. */
    double lo[5];
    for (int r = 0; r < 5; ++r) {
        uint32_t inc;
        memcpy(&inc, cfg + CFG_RX_FREQ + 4 * (r % 3), 4);
        lo[r] = inc * (125000000.0 / 1073741824.0);
    }
    /* Static, so the phasors last from one call to the next. */
    static fpga_model_phasor ph[5 * FPGA_MODEL_MAX_CARRIERS];
    fpga_model_mix(m, lo, 5, fs, dst, 32, n, index, ph);
}

/* The counts 8 and 4 must match the rows of the two tables. */
const struct fpga_model_map fpga_model_map = {
    windows, 8, fifos, 4, store, load, fill,
};
