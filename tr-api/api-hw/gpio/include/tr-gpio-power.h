// The expansion board's power-enable line, through libtr-gpio. Same rules
// as gpio.h: one open-act-release-close per call, messages on standard
// output, -1 on failure.
#ifndef TR_GPIO_POWER_H
#define TR_GPIO_POWER_H

#include "tr_gpio_export.h"

namespace tr_gpio_power {

// Drives the power line to `value` (0 off, 1 on) as an output; the line
// never passes through another level on the way. Returns 0 or -1.
TR_GPIO_EXPORT int tr_set_power_mode(int line, int value);

// The line's level as it is (0 or 1), its direction and level left alone;
// -1 on failure.
TR_GPIO_EXPORT int tr_get_power_mode(int line);

} // namespace tr_gpio_power

#endif
