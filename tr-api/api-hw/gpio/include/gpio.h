/* Single lines of the board's GPIO controller /dev/gpiochip0, by offset.
 *
 * Every call opens the chip, takes the line, acts, releases the line and
 * closes the chip, on every path: no state is kept between calls, nothing
 * stays open, and a line released may be requested again at once. The
 * kernel sees the consumer "tr-gpio". Failures print one "[tr_gpio] ..."
 * line on standard output and return -1 (or libgpiod's result). Any
 * thread; no locking: a line held elsewhere (another call, process or
 * gpioset) is busy and the request fails. */
#ifndef TR_GPIO_H
#define TR_GPIO_H

#include "tr_gpio_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Drives the line low (0) or high (1): requested as an output at that level
 * for the call; released, it keeps driving it. Another value: -1 without
 * touching the chip. Returns 0 or -1. */
TR_GPIO_EXPORT int gpio_write(int line, int value);

/* Requests the line as an input and returns its level (0 or 1), or -1. */
TR_GPIO_EXPORT int gpio_read(int line);

/* Makes the line an input (0) or an output (1, driving low) and releases
 * it again. Another direction: -1 without touching the chip. Returns 0 or
 * -1. */
TR_GPIO_EXPORT int gpio_pin_direction(int line, int direction);

#ifdef __cplusplus
}
#endif

#endif
