// The DMA ring: descriptors in the last page of the reserved region, the
// engine's stream-to-memory channel run in cyclic mode over them.
#include "tr_dma.h"

#include "dma_text.h"
#include "tr_diag.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

const char kSysDir[] = "/sys/class/misc/tr_resmem/";
const char kResmem[] = "/dev/tr_resmem";

const size_t kRegsSize = 0x10000;
const uint32_t kDescPage = 4096;
const uint32_t kDescSize = 64;
const size_t kMaxChunk = 0x400000; // 4 MiB per descriptor
const size_t kMaxDescs = 63;       // and one slot cleared after the last

// ceil(ring / 4 MiB) without the sum that wraps a 32-bit size_t.
size_t descriptorsFor(size_t ring)
{
    return ring / kMaxChunk + (ring % kMaxChunk != 0);
}

// Descriptors are written word by word as bytes: a region whose size is not
// a multiple of 4 puts them off a word boundary.
void storeWord(uint8_t* at, uint32_t value)
{
    std::memcpy(at, &value, sizeof value);
}
const int kPolls = 10000;

// Register word indices (byte offset / 4).
const unsigned DMACR = 0x30 / 4, DMASR = 0x34 / 4, CURDESC = 0x38 / 4, CURDESC_MSB = 0x3C / 4,
               TAILDESC = 0x40 / 4, TAILDESC_MSB = 0x44 / 4;
const uint32_t CR_RUN = 1u << 0, CR_RESET = 1u << 2, CR_CYCLIC = 1u << 4;
const uint32_t SR_HALTED = 1u << 0, SR_ERRORS = 0x770;

// A full data synchronisation barrier: the descriptors reach memory before
// the engine is told where they are. On ARM, GCC's fences give only
// "dmb ish", which does not order against the engine.
inline void dataSyncBarrier()
{
#if defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("dsb sy" ::: "memory");
#else
    __sync_synchronize();
#endif
}

inline void sleepMicro()
{
    usleep(1);
}

// One sysfs file of the driver.
bool readHex(const char* name, uint64_t* value)
{
    char path[128];
    std::snprintf(path, sizeof path, "%s%s", kSysDir, name);
    std::FILE* f = std::fopen(path, "re");
    if (!f)
        return false;
    char text[64];
    const size_t n = std::fread(text, 1, sizeof text, f);
    std::fclose(f);
    return tr_dma_detail::parseSysfsHex(text, n, value);
}

// Resets the engine; false when the reset does not end. `errors`: whether
// the engine reported an error before the reset.
bool resetEngine(tr_handle_uio_t* uio, bool* errors)
{
    volatile uint32_t* r = uio->regs;
    const uint32_t sr = r[DMASR];
    *errors = (sr & SR_ERRORS) != 0;
    if (*errors)
        TR_ERROR("DMA error: DMASR 0x%08X", sr);
    r[DMACR] = CR_RESET;
    for (int i = 0; i < kPolls; i++) {
        if (!(r[DMACR] & CR_RESET))
            return true;
        sleepMicro();
    }
    const uint32_t cr = r[DMACR];
    if (!(cr & CR_RESET))
        return true;
    TR_ERROR("The DMA reset does not end: DMACR 0x%08X", cr);
    return false;
}

} // namespace

bool tr_dma_detail::parseSysfsHex(const char* text, size_t length, uint64_t* value)
{
    size_t i = 0;
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < length && std::isxdigit(static_cast<unsigned char>(text[i])); i++, digits++) {
        if (v >> 60)
            return false; // more than 64 bits
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (digits == 0)
        return false;
    for (; i < length; i++)
        if (text[i] != '\n' && text[i] != ' ' && text[i] != '\t' && text[i] != '\r')
            return false;
    *value = v;
    return true;
}

int tr_dmaReservedMemory(uint32_t* base, uint32_t* size)
{
    if (base)
        *base = 0;
    if (size)
        *size = 0;
    uint64_t b = 0, s = 0;
    if (!readHex("base", &b) || !readHex("size", &s)) {
        TR_ERROR("Error reading %s{base,size}: is the tr_resmem driver loaded?", kSysDir);
        return 2;
    }
    // The descriptors sit at base + size - 4096 in 32-bit words: the region
    // must end within the 32-bit range too.
    if ((b >> 32) || (s >> 32) || b + s > (uint64_t{1} << 32)) {
        TR_ERROR("The reserved region 0x%llX + 0x%llX is out of the 32-bit DMA range",
                 static_cast<unsigned long long>(b), static_cast<unsigned long long>(s));
        return 2;
    }
    if (base)
        *base = static_cast<uint32_t>(b);
    if (size)
        *size = static_cast<uint32_t>(s);
    return 0;
}

int tr_dmaOpen(std::string device, tr_handle_uio_t* uio)
{
    if (!uio) {
        TR_ERROR("The DMA handle is NULL");
        return 6;
    }
    // Reopening: the old mappings and descriptors go first.
    if (uio->fd >= 0 || uio->resmem_fd >= 0 || uio->regs || uio->resmem)
        tr_dmaClose(uio);
    uint32_t base = 0, size = 0;
    if (tr_dmaReservedMemory(&base, &size) != 0)
        return 2;
    if (size <= kDescPage) {
        TR_ERROR("The reserved region (0x%X bytes) is too small", size);
        return 2;
    }
    uio->path = std::move(device);
    uio->fd = open(uio->path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (uio->fd < 0) {
        TR_ERROR("Error open device: %s", uio->path.c_str());
        return 1;
    }
    void* regs = mmap(nullptr, kRegsSize, PROT_READ | PROT_WRITE, MAP_SHARED, uio->fd, 0);
    if (regs == MAP_FAILED) {
        TR_ERROR("Error map %s", uio->path.c_str());
        tr_dmaClose(uio);
        return 4;
    }
    uio->regs = static_cast<volatile uint32_t*>(regs);
    uio->resmem_fd = open(kResmem, O_RDWR | O_CLOEXEC);
    if (uio->resmem_fd < 0) {
        TR_ERROR("Error open device: %s", kResmem);
        tr_dmaClose(uio);
        return 2;
    }
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, uio->resmem_fd, 0);
    if (mem == MAP_FAILED) {
        TR_ERROR("Error map %s", kResmem);
        tr_dmaClose(uio);
        return 4;
    }
    uio->resmem = static_cast<uint8_t*>(mem);
    uio->phys_base = base;
    uio->size = size;
    uio->ring_size = 0;
    return 0;
}

unsigned tr_dmaCapacity(tr_handle_uio_t* uio)
{
    if (!uio || uio->size <= kDescPage)
        return 0;
    return (uio->size - kDescPage) & ~7u;
}

int tr_dmaSetRing(tr_handle_uio_t* uio, size_t ring)
{
    if (!uio || !uio->resmem) {
        TR_ERROR("The DMA is not open");
        return 6;
    }
    // Judged on the full size_t: 2^32 + 8 must not pass as 8.
    const size_t capacity = tr_dmaCapacity(uio);
    if (ring == 0 || ring % 8 != 0 || ring > capacity) {
        TR_ERROR("Wrong DMA ring size 0x%zX (capacity 0x%zX)", ring, capacity);
        return 6;
    }
    if (descriptorsFor(ring) > kMaxDescs) {
        TR_ERROR("The DMA ring 0x%zX needs more descriptors than fit in 0x%X bytes", ring, kDescPage);
        return 6;
    }
    uio->ring_size = static_cast<uint32_t>(ring);
    return 0;
}

int tr_dmaStart(tr_handle_uio_t* uio)
{
    if (!uio || !uio->regs || !uio->resmem || uio->ring_size == 0) {
        TR_ERROR("The DMA is not open");
        return 6;
    }
    // Descriptors must not be rewritten under an engine that still runs.
    bool errors = false;
    if (!resetEngine(uio, &errors))
        return 28;

    const uint32_t ring = uio->ring_size;
    const uint32_t n = static_cast<uint32_t>(descriptorsFor(ring));
    const uint32_t d = uio->phys_base + uio->size - kDescPage;
    uint8_t* desc = uio->resmem + (uio->size - kDescPage);
    for (uint32_t i = 0; i < n; i++) {
        uint8_t* w = desc + i * kDescSize;
        std::memset(w, 0, kDescSize);
        storeWord(w + 0 * 4, i + 1 < n ? d + (i + 1) * kDescSize : d);
        storeWord(w + 2 * 4, uio->phys_base + i * static_cast<uint32_t>(kMaxChunk));
        const uint32_t left = ring - i * static_cast<uint32_t>(kMaxChunk);
        storeWord(w + 6 * 4, left < kMaxChunk ? left : static_cast<uint32_t>(kMaxChunk));
    }
    std::memset(desc + n * kDescSize, 0, kDescSize);
    dataSyncBarrier();
    usleep(100);

    volatile uint32_t* r = uio->regs;
    r[DMACR] = CR_CYCLIC;
    r[CURDESC_MSB] = 0;
    r[CURDESC] = d;
    r[DMACR] = CR_CYCLIC | CR_RUN;
    for (int i = 0; i < kPolls; i++) {
        if (!(r[DMASR] & SR_HALTED)) {
            r[TAILDESC_MSB] = 0;
            // Outside the chain: the cyclic engine never reaches it.
            r[TAILDESC] = d + n * kDescSize;
            return 0;
        }
        sleepMicro();
    }
    TR_ERROR("The DMA does not start: DMASR 0x%08X", r[DMASR]);
    tr_dmaStop(uio);
    return 28;
}

int tr_dmaStop(tr_handle_uio_t* uio)
{
    if (!uio || !uio->regs)
        return 0;
    bool errors = false;
    if (!resetEngine(uio, &errors))
        return 28;
    return errors ? 28 : 0;
}

int tr_dmaClose(tr_handle_uio_t* uio)
{
    if (!uio)
        return 0;
    int result = 0;
    if (uio->regs)
        tr_dmaStop(uio); // its failures are logged; the handle is released anyway
    if (uio->regs && munmap(const_cast<uint32_t*>(uio->regs), kRegsSize) != 0)
        result = 5;
    uio->regs = nullptr;
    if (uio->resmem && munmap(uio->resmem, uio->size) != 0)
        result = 5;
    uio->resmem = nullptr;
    if (uio->fd >= 0 && close(uio->fd) != 0)
        result = 3;
    uio->fd = -1;
    if (uio->resmem_fd >= 0 && close(uio->resmem_fd) != 0)
        result = 3;
    uio->resmem_fd = -1;
    uio->phys_base = 0;
    uio->size = 0;
    uio->ring_size = 0;
    return result;
}
