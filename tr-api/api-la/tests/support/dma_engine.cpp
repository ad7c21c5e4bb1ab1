/*
 * Plays the DMA hardware on a thread of its own, on registers and memory shared with the code
 * under test. The thread polls the registers: the run bit takes the engine out of halted if
 * CURDESC is on a descriptor, and a later change of TAILDESC makes it follow the chain once and
 * fill the buffers with a counting pattern. Breaches of the rules are collected as text in a
 * report guarded by a mutex. The caller must keep registers and region mapped until the destructor
 * has joined the thread.
 */
#include "dma_engine.h"

#include <cstdio>

namespace tr_la_test {

namespace {
// Byte offsets; reg and setReg divide them by 4 to index 32-bit words.
const unsigned DMACR = 0x30, DMASR = 0x34, CURDESC = 0x38, TAILDESC = 0x40;
const uint32_t HALTED = 1, DMA_INT_ERR = 0x10, SG_DEC_ERR = 0x400;

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}
} // namespace

DmaEngine::DmaEngine(volatile uint32_t* regs, uint8_t* region, uint32_t physBase, uint32_t size,
                     Options options)
    : m_regs(regs), m_region(region), m_base(physBase), m_size(size), m_desc(physBase + size - 4096),
      m_options(options)
{
    setReg(DMASR, HALTED); // as after power-on
    m_thread = std::thread([this] { run(); });
}

DmaEngine::~DmaEngine()
{
    m_stop = true;
    m_thread.join();
}

DmaEngine::Report DmaEngine::report() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_report;
}

// The registers are shared with the code under test: 32-bit atomic
// accesses on this side.
uint32_t DmaEngine::reg(unsigned offset) const
{
    return __atomic_load_n(const_cast<uint32_t*>(m_regs) + offset / 4, __ATOMIC_SEQ_CST);
}

void DmaEngine::setReg(unsigned offset, uint32_t value)
{
    __atomic_store_n(const_cast<uint32_t*>(m_regs) + offset / 4, value, __ATOMIC_SEQ_CST);
}

uint32_t DmaEngine::word(uint32_t phys, unsigned index) const
{
    // Put together byte by byte, lowest first, so the address need not be aligned. It is not
    // checked here and must lie within the region.
    const uint8_t* p = m_region + (phys - m_base) + index * 4;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool DmaEngine::isDescriptor(uint32_t phys) const
{
    // The first comparison keeps the unsigned subtraction from wrapping.
    return phys >= m_desc && phys - m_desc < 4096 && (phys - m_desc) % 64 == 0;
}

// Takes the mutex itself, so walk, which already holds it, adds to the list directly; calling flag
// there would lock twice.
void DmaEngine::flag(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_report.flags.push_back(text);
}

void DmaEngine::walk(uint32_t first)
{
    std::vector<uint32_t> chain;
    uint32_t at = first;
    // Held for the whole lap, so report never returns a half-finished one.
    std::lock_guard<std::mutex> lock(m_mutex);
    // 64 slots of 64 bytes fill the page. The bound also ends a chain that loops without coming
    // back to its first descriptor.
    for (int i = 0; i < 64; i++) {
        chain.push_back(at);
        const uint32_t next = word(at, 0), buffer = word(at, 2), length = word(at, 6);
        // Comparing with m_desc - buffer avoids the overflow that buffer + length could have;
        // buffer is known to be below m_desc by then.
        if (length == 0 || length > 0x400000 || buffer < m_base || buffer >= m_desc ||
            length > m_desc - buffer) {
            m_report.flags.push_back("buffer outside the ring at " + hex(at) + ": " + hex(buffer) + " + " +
                                     hex(length));
        } else if (m_options.pattern) {
            uint8_t* p = m_region + (buffer - m_base);
            for (uint32_t k = 0; k < length; k++)
                p[k] = static_cast<uint8_t>(m_report.nextByte++);
        }
        if (!isDescriptor(next)) {
            m_report.flags.push_back("next descriptor " + hex(next) + " outside the chain page at " +
                                     hex(at));
            break;
        }
        if (next == first)
            break;
        at = next;
        if (i == 63)
            m_report.flags.push_back("the chain does not close on " + hex(first));
    }
    if (first != m_desc)
        m_report.flags.push_back("the chain starts at " + hex(first) + ", not at " + hex(m_desc));
    m_report.chain = chain;
    m_report.laps++;
}

void DmaEngine::run()
{
    bool resetting = false, running = false;
    auto resetEnd = std::chrono::steady_clock::now();
    uint32_t cur = 0, tail = 0;
    while (!m_stop) {
        const uint32_t cr = reg(DMACR);
        // The bit stays set during the reset, and the flag keeps it from being counted again on
        // the next pass.
        if ((cr & 4) && !resetting) {
            resetting = true;
            running = false;
            resetEnd = std::chrono::steady_clock::now() + m_options.resetDelay;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_report.resets++;
        }
        if (resetting) {
            if (!m_options.resetNeverEnds && std::chrono::steady_clock::now() >= resetEnd) {
                setReg(CURDESC, 0);
                setReg(TAILDESC, 0);
                setReg(DMASR, HALTED);
                // Cleared last: whoever waits for the reset bit to go may write CURDESC at once,
                // and the zeros above would then overwrite it.
                setReg(DMACR, 0);
                resetting = false;
            }
        } else if ((cr & 1) && !running && (reg(DMASR) & HALTED)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_report.starts++;
            }
            cur = reg(CURDESC);
            // Remembered so that a TAILDESC written after the start, not the value found now, sets
            // off the lap.
            tail = reg(TAILDESC);
            if (m_options.neverLeavesHalted) {
                // stays halted
            } else if (isDescriptor(cur)) {
                setReg(DMASR, reg(DMASR) & ~HALTED);
                running = true;
            } else {
                setReg(DMASR, reg(DMASR) | SG_DEC_ERR);
                flag("run with CURDESC " + hex(cur) + " on no descriptor");
            }
        } else if (running) {
            if (reg(CURDESC) != cur) {
                flag("CURDESC written while running: " + hex(reg(CURDESC)));
                cur = reg(CURDESC);
            }
            if (reg(TAILDESC) != tail) {
                tail = reg(TAILDESC);
                walk(cur);
                if (m_options.errorWhileRunning)
                    setReg(DMASR, reg(DMASR) | DMA_INT_ERR);
            }
            if (!(cr & 1)) {
                running = false;
                setReg(DMASR, reg(DMASR) | HALTED);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(2));
    }
}

} // namespace tr_la_test
