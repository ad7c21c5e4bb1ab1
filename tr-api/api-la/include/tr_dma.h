// The logic analyzer's DMA ring: an FPGA DMA engine (its stream-to-memory
// channel, cyclic scatter-gather) writing a stream round a ring at the
// start of the reserved-memory region of the tr_resmem driver, through the
// engine's registers on a UIO device.
//
// Order of use: tr_dmaOpen, tr_dmaSetRing, tr_dmaStart, (read the ring at
// uio->resmem), tr_dmaStop, tr_dmaClose; start again after stop is allowed,
// close is allowed from every state and leaves the handle as a fresh one.
// Codes: 0 success, 1 UIO device cannot be opened, 2 reserved-memory driver
// missing or region unusable, 3 closing failed, 4 mapping failed, 5
// unmapping failed, 6 not open or invalid ring size, 28 engine error or
// time-out. Failures are logged as "[E] ..." lines on standard error.
//
// Threads: none inside; one handle belongs to one thread at a time.
#ifndef TR_DMA_H
#define TR_DMA_H

#include <cstddef>
#include <cstdint>
#include <string>

// Owned by the caller. Other logic-analyzer code may keep members of its
// own here; this module uses those below. A fresh handle is closed.
struct tr_handle_uio_t {
    std::string path;                  // UIO device given to tr_dmaOpen
    int fd = -1;                       // UIO descriptor
    volatile uint32_t* regs = nullptr; // 64 KiB register window of the UIO device
    int resmem_fd = -1;                // descriptor of /dev/tr_resmem
    uint8_t* resmem = nullptr;         // the whole reserved region
    uint32_t phys_base = 0;            // physical address of the region
    uint32_t size = 0;                 // region size in bytes
    uint32_t ring_size = 0;            // ring size in bytes, 0 when not set
};

// Physical base and size of the reserved region, from the driver's sysfs
// files (0 and 0 on failure). A null output is not written.
int tr_dmaReservedMemory(uint32_t* base, uint32_t* size);
// Opens and maps the UIO device `device` and the reserved region; an open
// handle is closed first.
int tr_dmaOpen(std::string device, tr_handle_uio_t* uio);
// The largest ring: the region less its descriptor page, a multiple of 8.
unsigned tr_dmaCapacity(tr_handle_uio_t* uio);
// The ring in bytes: a multiple of 8, at most the capacity, at most 63
// descriptors of 4 MiB.
int tr_dmaSetRing(tr_handle_uio_t* uio, size_t ring);
// Writes the descriptors and starts the engine (resetting it first).
int tr_dmaStart(tr_handle_uio_t* uio);
// Checks the engine for errors (28) and resets it; 0 on a closed handle.
int tr_dmaStop(tr_handle_uio_t* uio);
// Stops (its result only logged) and releases everything.
int tr_dmaClose(tr_handle_uio_t* uio);

#endif
