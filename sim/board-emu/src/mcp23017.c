/* MCP23017 16-bit I/O expander (data sheet DS20001952), register level, in
 * its power-on bank-0 layout:
 *
 *   00 IODIRA  01 IODIRB  02 IPOLA   03 IPOLB   04 GPINTENA 05 GPINTENB
 *   06 DEFVALA 07 DEFVALB 08 INTCONA 09 INTCONB 0A IOCON    0B IOCON
 *   0C GPPUA   0D GPPUB   0E INTFA   0F INTFB   10 INTCAPA  11 INTCAPB
 *   12 GPIOA   13 GPIOB   14 OLATA   15 OLATB
 *
 * Nothing drives the inputs from outside, so no interrupt ever fires:
 * INTF and INTCAP stay 0 (and are read-only). Input pins read their
 * pull-up (GPPU) through IPOL; output pins read OLAT. */
#include "emu_internal.h"

#include <stdio.h>
#include <string.h>

enum {
    IODIRA = 0x00,
    IPOLA = 0x02,
    IOCONA = 0x0a,
    IOCONB = 0x0b,
    GPPUA = 0x0c,
    INTFA = 0x0e,
    INTFB = 0x0f,
    INTCAPA = 0x10,
    INTCAPB = 0x11,
    GPIOA = 0x12,
    GPIOB = 0x13,
    OLATA = 0x14,
};

#define IOCON_SEQOP 0x20

void mcp23017_power_on(struct mcp23017_state* s)
{
    memset(s, 0, sizeof *s);
    s->regs[IODIRA] = 0xff;
    s->regs[IODIRA + 1] = 0xff;
}

static void advance(struct mcp23017_state* s)
{
    if (s->regs[IOCONA] & IOCON_SEQOP)
        s->pointer ^= 1; /* byte mode: stays on the A/B pair */
    else
        s->pointer = (uint8_t)((s->pointer + 1) % MCP23017_NREGS);
}

static void store(struct mcp23017_state* s, uint8_t reg, uint8_t value)
{
    switch (reg) {
    case INTFA:
    case INTFB:
    case INTCAPA:
    case INTCAPB: break; /* read-only */
    case GPIOA:
    case GPIOB: s->regs[OLATA + (reg - GPIOA)] = value; break; /* a write lands in the latch */
    case IOCONA:
    case IOCONB: s->regs[IOCONA] = s->regs[IOCONB] = value; break; /* one register, two addresses */
    default: s->regs[reg] = value; break;
    }
}

static uint8_t port_level(const struct mcp23017_state* s, int port)
{
    const uint8_t dir = s->regs[IODIRA + port];
    return (uint8_t)((s->regs[OLATA + port] & ~dir) | (s->regs[GPPUA + port] & dir));
}

static uint8_t load(const struct mcp23017_state* s, uint8_t reg)
{
    if (reg == GPIOA || reg == GPIOB) {
        const int port = reg - GPIOA;
        const uint8_t dir = s->regs[IODIRA + port];
        /* IPOL inverts what inputs read; outputs read the latch. */
        return (uint8_t)(port_level(s, port) ^ (s->regs[IPOLA + port] & dir));
    }
    return s->regs[reg];
}

void mcp23017_write(struct mcp23017_state* s, const uint8_t* p, size_t n)
{
    s->writes++;
    s->written += (uint32_t)n;
    if (n == 0)
        return;
    /* An address past the register file points nowhere: the chip ignores
     * the data (no register answers), keep the pointer inside. */
    if (p[0] >= MCP23017_NREGS) {
        s->pointer = 0;
        return;
    }
    s->pointer = p[0];
    for (size_t i = 1; i < n; i++) {
        store(s, s->pointer, p[i]);
        advance(s);
    }
}

void mcp23017_read(struct mcp23017_state* s, uint8_t* out, size_t n)
{
    s->reads++;
    for (size_t i = 0; i < n; i++) {
        out[i] = load(s, s->pointer);
        advance(s);
    }
}

uint16_t mcp23017_pins(const struct mcp23017_state* s)
{
    return (uint16_t)(port_level(s, 0) | (port_level(s, 1) << 8));
}

int mcp23017_describe(const struct mcp23017_state* s, char* out, size_t cap)
{
    char regs[2 * MCP23017_NREGS + 1];
    for (int i = 0; i < MCP23017_NREGS; i++)
        snprintf(regs + 2 * i, 3, "%02x", load(s, (uint8_t)i));
    return snprintf(out, cap,
                    "model mcp23017\nopens %u\nselects %u\nwrites %u\nreads %u\nwritten %u\n"
                    "double_open %u\nregs %s\npins 0x%04x\n",
                    (unsigned)s->opens, (unsigned)s->selects, (unsigned)s->writes, (unsigned)s->reads,
                    (unsigned)s->written, (unsigned)s->double_open, regs, (unsigned)mcp23017_pins(s));
}
