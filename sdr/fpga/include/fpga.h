/* Access to the FPGA's windows: the one interface the SDR programs use.
 *
 * Two implementations behind it: fpga_mem.c maps /dev/mem (the board) and
 * fpga_model.c is a model of the FPGA design for the simulation builds
 * (fpga_model.h). A program links exactly one of them.
 *
 * Accesses are width-exact: an 8-bit store touches one byte, so threads
 * that own different bytes of one word never overwrite each other (no
 * read-modify-write over a word). All functions may be called from any
 * thread once fpga_map has returned; fpga_open and fpga_map are called at
 * start-up by one thread. Windows live until the process ends. */
#ifndef SDR_FPGA_H
#define SDR_FPGA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fpga_win fpga_win;

/* Opens the memory device (the board: path read-write). -1 with errno on
 * failure. */
int fpga_open(const char* path);
/* Maps size bytes at physical address phys, shared, read and write. NULL
 * with errno on failure. */
fpga_win* fpga_map(uint32_t phys, uint32_t size);

uint8_t fpga_rd8(fpga_win* w, uint32_t off);
uint16_t fpga_rd16(fpga_win* w, uint32_t off);
uint32_t fpga_rd32(fpga_win* w, uint32_t off);
void fpga_wr8(fpga_win* w, uint32_t off, uint8_t v);
void fpga_wr16(fpga_win* w, uint32_t off, uint16_t v);
void fpga_wr32(fpga_win* w, uint32_t off, uint32_t v);

/* Reads bytes (a multiple of 4) from the FIFO read port at the window's
 * start, as aligned 32-bit loads. */
void fpga_read_fifo(fpga_win* w, void* dst, uint32_t bytes);
/* Pushes one 32-bit word into the FIFO write port at the window's start. */
void fpga_push32(fpga_win* w, uint32_t word);
/* 64-bit FIFO ports: bytes (a multiple of 8) read from or written to the
 * port as aligned 64-bit accesses from the window's start on, as a block
 * copy over the window does (bytes at most the window's size). */
void fpga_read_fifo64(fpga_win* w, void* dst, uint32_t bytes);
void fpga_write_fifo64(fpga_win* w, const void* src, uint32_t bytes);

/* Bit helpers over one byte register (width-exact byte stores). */
static inline void fpga_set_bits8(fpga_win* w, uint32_t off, uint8_t bits)
{
    fpga_wr8(w, off, (uint8_t)(fpga_rd8(w, off) | bits));
}
static inline void fpga_clear_bits8(fpga_win* w, uint32_t off, uint8_t bits)
{
    fpga_wr8(w, off, (uint8_t)(fpga_rd8(w, off) & ~bits));
}
/* Clears then sets bits: the FPGA's reset and restart pulses. */
static inline void fpga_pulse8(fpga_win* w, uint32_t off, uint8_t bits)
{
    fpga_clear_bits8(w, off, bits);
    fpga_set_bits8(w, off, bits);
}

#ifdef __cplusplus
}
#endif
#endif
