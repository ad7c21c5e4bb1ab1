// What the power calls share with the line calls, inside libtr-gpio.
#ifndef TR_GPIO_INTERNAL_H
#define TR_GPIO_INTERNAL_H

namespace tr_gpio_detail {

// gpio_pin_direction(line, 1), but the output starts at `value` (0 or 1,
// checked by the caller): switching direction drives no other level.
int pinOutput(int line, int value);

// The line's level without a direction in the request: an output keeps
// driving, an input stays an input.
int readAsIs(int line);

} // namespace tr_gpio_detail

#endif
