/* boardpower's arguments: power state names and hexadecimal bytes. */
#ifndef BOARDPOWER_ARGS_H
#define BOARDPOWER_ARGS_H

#include <stdbool.h>
#include <stdint.h>

typedef enum {
    PWR_OFF = 0x00,
    PWR_UP = 0x01,
    PWR_ON = 0x02,
    PWR_DWN = 0x03,
    PWR_DWN_RST = 0x04,
    VERB = 0xFF /* accepted as input only */
} TR_PWR_state;

/* The value of a state name, or -1. */
int parseEnum(const char* text);
/* The name of a power state, "" for other values. */
const char* parseRetValue(int state);
/* One byte in hexadecimal, with or without "0x" (leading blanks allowed);
 * a sign, a bare "0x", trailing characters or a value above 0xFF are
 * refused: the byte would silently be another one. */
bool parseByte(const char* text, uint8_t* out);
/* A state name or a byte as above. */
bool parseValue(const char* text, uint8_t* out);

#endif
