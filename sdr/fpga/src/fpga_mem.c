/* The board: windows of /dev/mem, volatile accesses of exactly the width
 * asked for. */
#include "fpga.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

struct fpga_win {
    /* volatile makes the compiler perform each access as written, neither merging nor dropping
       repeated register reads and stores. */
    volatile uint8_t* base;
};

/* Shared by later fpga_map calls; while it is -1, mmap fails and fpga_map returns NULL. */
static int mem_fd = -1;

int fpga_open(const char* path)
{
    mem_fd = open(path, O_RDWR);
    return mem_fd < 0 ? -1 : 0;
}

fpga_win* fpga_map(uint32_t phys, uint32_t size)
{
    /* phys must be a multiple of the page size, or mmap refuses it. MAP_SHARED lets stores reach
       the device rather than a private copy. */
    void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd, (off_t)phys);
    if (p == MAP_FAILED)
        return NULL;
    fpga_win* w = malloc(sizeof *w);
    if (!w) {
        munmap(p, size);
        return NULL;
    }
    w->base = p;
    return w;
}

uint8_t fpga_rd8(fpga_win* w, uint32_t off)
{
    return w->base[off];
}
uint16_t fpga_rd16(fpga_win* w, uint32_t off)
{
    /* off must be a multiple of 2 here and of 4 for the 32-bit accesses, since the pointer is used
       as that type. */
    return *(volatile uint16_t*)(w->base + off);
}
uint32_t fpga_rd32(fpga_win* w, uint32_t off)
{
    return *(volatile uint32_t*)(w->base + off);
}
void fpga_wr8(fpga_win* w, uint32_t off, uint8_t v)
{
    w->base[off] = v;
}
void fpga_wr16(fpga_win* w, uint32_t off, uint16_t v)
{
    *(volatile uint16_t*)(w->base + off) = v;
}
void fpga_wr32(fpga_win* w, uint32_t off, uint32_t v)
{
    *(volatile uint32_t*)(w->base + off) = v;
}

void fpga_read_fifo(fpga_win* w, void* dst, uint32_t bytes)
{
    /* Word by word from the port: libc's memcpy may use wider or unaligned
     * accesses that device memory does not serve. */
    volatile const uint32_t* src = (volatile const uint32_t*)w->base;
    uint32_t* out = dst;
    /* The address moves on with i, so bytes may not exceed the mapped size; a remainder below 4 is
       left unread, so 10 bytes give 2 words. */
    for (uint32_t i = 0; i < bytes / 4; ++i)
        out[i] = src[i];
}

void fpga_push32(fpga_win* w, uint32_t word)
{
    *(volatile uint32_t*)w->base = word;
}

void fpga_read_fifo64(fpga_win* w, void* dst, uint32_t bytes)
{
    volatile const uint64_t* src = (volatile const uint64_t*)w->base;
    uint64_t* out = dst;
    for (uint32_t i = 0; i < bytes / 8; ++i)
        out[i] = src[i];
}

void fpga_write_fifo64(fpga_win* w, const void* src, uint32_t bytes)
{
    volatile uint64_t* dst = (volatile uint64_t*)w->base;
    const uint64_t* in = src;
    for (uint32_t i = 0; i < bytes / 8; ++i)
        dst[i] = in[i];
}
