/* The FPGA model behind fpga.h for the simulation builds.
 *
 * Generic machinery: windows of plain memory, FIFOs whose fill changes with
 * the steady clock (sources filled, sinks drained at a rate), reads of a
 * FIFO port that pop, stores that push, a log of every register store and
 * pushed word. What a program's FPGA design does with its registers is a
 * table plus hooks (struct fpga_model_map) that the program's simulation
 * build defines as the symbol fpga_model_map.
 *
 * Tests steer the model through a file named by TR_FPGA_MODEL, mapped
 * shared (layout below, little-endian; sdr/client/fpga_model.py mirrors it):
 *
 *   0   u32 magic 0x4d475046 ("FPGM")   4  u32 version 1
 *   8   u32 log_cap (entries)           12 u32 push_cap (entries)
 *   16  u32 log_count                   20 u32 push_count
 *   24  u32 ncarriers (<= 8)            32 f64 carrier[8] (Hz)
 *   96  f64 amplitude[8] (of full scale)
 *   160 u32 input[64]                    (program-specific: pins, monitors;
 *                                          input[63] bit k holds FIFO k still)
 *   416 u32 overflow[8]  448 u32 underflow[8]  480 u32 reset[8]   (per FIFO;
 *       an overflow counts once until the FIFO is read or reset)
 *   512 log: log_cap × {u64 t_ns, u32 phys, u32 width, u32 value, u32 0}
 *       then push_cap × {u32 fifo, u32 word}
 *
 * Without TR_FPGA_MODEL the control block is private memory (no carriers,
 * inputs 0, small logs). The model serialises every access with one mutex:
 * the program's threads see one FPGA. */
#ifndef SDR_FPGA_MODEL_H
#define SDR_FPGA_MODEL_H

#include <stdint.h>

#include "fpga.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FPGA_MODEL_MAGIC = 0x4d475046,
    FPGA_MODEL_MAX_FIFOS = 8,
    FPGA_MODEL_MAX_CARRIERS = 8
};

typedef struct {
    uint32_t magic, version, log_cap, push_cap, log_count, push_count, ncarriers, pad;
    double carrier[FPGA_MODEL_MAX_CARRIERS];
    double amplitude[FPGA_MODEL_MAX_CARRIERS];
    uint32_t input[64];
    uint32_t overflow[FPGA_MODEL_MAX_FIFOS];
    uint32_t underflow[FPGA_MODEL_MAX_FIFOS];
    uint32_t reset[FPGA_MODEL_MAX_FIFOS];
} fpga_model_ctl;

typedef struct {
    uint64_t t_ns;
    uint32_t phys, width, value, pad;
} fpga_model_log_entry;

typedef struct {
    uint32_t phys, size;
    int read_fifo;  /* FIFO popped by block reads of the port, or -1 */
    int write_fifo; /* FIFO pushed by stores to the port, or -1 */
} fpga_model_window;

typedef struct {
    uint32_t capacity;     /* in words */
    uint32_t record_words; /* a source fills whole records */
    int source;            /* 1: the model fills it; 0: the program fills, the model drains */
    double rate;           /* records (source) or words (sink) per second at start */
} fpga_model_fifo;

typedef struct fpga_model fpga_model;

struct fpga_model_map {
    const fpga_model_window* windows;
    int nwindows;
    const fpga_model_fifo* fifos;
    int nfifos;
    /* After a store has reached the window's memory (old: the bytes before). */
    void (*store)(fpga_model* m, int win, uint32_t off, int width, uint32_t old, uint32_t value);
    /* Register loads the design computes; returns 0 to read plain memory. */
    int (*load)(fpga_model* m, int win, uint32_t off, int width, uint32_t* value);
    /* Fills n records of a source FIFO; index is the first record's number
     * since the FIFO's last restart. */
    void (*fill)(fpga_model* m, int fifo, uint8_t* dst, uint32_t n, uint64_t index);
};

extern const struct fpga_model_map fpga_model_map;

/* For the map's hooks (called with the model locked). */
fpga_model_ctl* fpga_model_control(fpga_model* m);
uint8_t* fpga_model_memory(fpga_model* m, int win);
uint32_t fpga_model_count(fpga_model* m, int fifo);
/* Stops (run 0, emptied) or restarts (run 1) a FIFO; a restart counts a reset. */
void fpga_model_run(fpga_model* m, int fifo, int run);
/* Sets a FIFO's rate from now on. */
void fpga_model_rate(fpga_model* m, int fifo, double rate);
/* Restarts a source's record numbering (oscillators in phase). */
void fpga_model_restart_index(fpga_model* m, int fifo);

/* Receivers for a fill hook: each of the test's carriers mixed down by a
 * receiver's oscillator lo[r] (Hz) at fs records per second, kept only
 * inside +-fs/2. Writes n records of record_bytes (zeroed first), receiver
 * r's I and Q as 24-bit big-endian at byte 6r and 6r + 3. ph holds
 * nrx * FPGA_MODEL_MAX_CARRIERS phasors between calls (zeroed at start). */
typedef struct {
    double re, im, step_re, step_im, df, fs;
    uint64_t next;
    int valid;
} fpga_model_phasor;
void fpga_model_mix(fpga_model* m, const double* lo, int nrx, double fs, uint8_t* dst, uint32_t record_bytes,
                    uint32_t n, uint64_t index, fpga_model_phasor* ph);

#ifdef __cplusplus
}
#endif
#endif
