/* boardpower's argument parser: any text is taken as a byte or refused,
 * never read past its end, and a byte taken is what the text spells. */
#include "../src/args.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* text = malloc(size + 1);
    if (!text)
        return 0;
    memcpy(text, data, size);
    text[size] = 0;
    uint8_t value = 0;
    if (parseValue(text, &value) && parseEnum(text) < 0) {
        /* strtoul agrees on everything parseByte takes. */
        if (strchr(text, '-') || strchr(text, '+') || strtoul(text, NULL, 16) != value)
            abort();
    }
    if (size > 0)
        (void)parseRetValue(data[0]);
    free(text);
    return 0;
}
