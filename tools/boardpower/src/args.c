/*
 * Turns argument text into a byte, and a byte back into a state name. parseValue looks for an
 * exact name in the table first and hands other text to parseByte; parseRetValue searches the same
 * table by value.
 */
#include "args.h"

#include <ctype.h>
#include <stddef.h>
#include <string.h>

static const struct {
    const char* name;
    int value;
} states[] = {
    {"PWR_OFF", PWR_OFF}, {"PWR_UP", PWR_UP},           {"PWR_ON", PWR_ON},
    {"PWR_DWN", PWR_DWN}, {"PWR_DWN_RST", PWR_DWN_RST}, {"VERB", VERB},
};

int parseEnum(const char* text)
{
    for (size_t i = 0; i < sizeof states / sizeof states[0]; i++)
        if (strcmp(text, states[i].name) == 0)
            return states[i].value;
    return -1;
}

const char* parseRetValue(int state)
{
    /* VERB is skipped, so 0xFF gives "". */
    for (size_t i = 0; i < sizeof states / sizeof states[0]; i++)
        if (states[i].value == state && states[i].value != VERB)
            return states[i].name;
    return "";
}

bool parseByte(const char* text, uint8_t* out)
{
    while (isspace((unsigned char)*text))
        text++;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    if (!*text)
        return false;
    unsigned value = 0;
    for (; *text; text++) {
        const int c = (unsigned char)*text;
        if (!isxdigit(c))
            return false;
        value = value * 16 + (unsigned)(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
        /* Checked after each digit, so value is at most 0xFF before it is multiplied and long text
           cannot overflow: 1FF goes 1, 0x1F, 0x1FF and is refused. */
        if (value > 0xFF)
            return false;
    }
    *out = (uint8_t)value;
    return true;
}

bool parseValue(const char* text, uint8_t* out)
{
    const int state = parseEnum(text);
    if (state >= 0) {
        *out = (uint8_t)state;
        return true;
    }
    return parseByte(text, out);
}
