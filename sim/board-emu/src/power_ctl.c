/* The expansion board's power controller at 0x10 (model "power"): 4-byte
 * commands E3 AD id state; a read answers the status, or the command's
 * error report once right after a command. Plain C, no sanitizers. */
#include <stdlib.h>
#include <string.h>

#include "emu_internal.h"

#define HDR 0xE3
#define CMD 0xAD
#define ERR 0x33
#define E3_OK 0
#define E3_NOK 1
#define E3_ERR 2
#define MAX_STATE 4 /* PWR_DWN_RST */

void power_defaults(struct power_conf* c)
{
    c->id = 0x02;
    c->state = 0;
    c->short_read = -1;
}

int power_option(struct power_conf* c, const char* w)
{
    if (strncmp(w, "id=", 3) == 0)
        c->id = (uint8_t)strtoul(w + 3, NULL, 0);
    else if (strncmp(w, "state=", 6) == 0)
        c->state = (uint8_t)strtoul(w + 6, NULL, 0);
    else if (strncmp(w, "short=", 6) == 0)
        c->short_read = (int16_t)strtol(w + 6, NULL, 0);
    else
        return 0;
    return 1;
}

void power_power_on(struct power_state* s, const struct power_conf* c)
{
    memset(s, 0, sizeof *s);
    s->state = c->state;
}

void power_write(struct power_state* s, const struct power_conf* c, const uint8_t* p, size_t n)
{
    s->commands++;
    s->pending = 1;
    if (n != 4 || p[0] != HDR || p[1] != CMD)
        s->code = E3_ERR;
    else if (p[2] != c->id)
        s->code = E3_NOK; /* a command for another board version */
    else if (p[3] > MAX_STATE)
        s->code = E3_ERR;
    else {
        s->state = p[3];
        s->code = E3_OK;
    }
}

size_t power_read(struct power_state* s, const struct power_conf* c, uint8_t* out, size_t n)
{
    uint8_t reply[4] = {HDR, CMD, c->id, s->state};
    if (s->pending) {
        reply[1] = ERR;
        reply[3] = s->code;
        s->pending = 0;
    }
    /* Longer reads: the controller has nothing more and the bus reads high. */
    memset(out, 0xff, n);
    memcpy(out, reply, n < 4 ? n : 4);
    return power_answered(c, n);
}

size_t power_answered(const struct power_conf* c, size_t n)
{
    if (c->short_read >= 0 && (size_t)c->short_read < n)
        return (size_t)c->short_read;
    return n;
}
