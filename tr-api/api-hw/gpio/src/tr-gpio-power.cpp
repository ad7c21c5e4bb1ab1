// The power-enable line: never driven to a level it is not meant to keep,
// and read without touching it.
#include "tr-gpio-power.h"

#include "gpio.h"
#include "gpio_internal.h"

namespace tr_gpio_power {

int tr_set_power_mode(int line, int value)
{
    // Checked first: a wrong value leaves the line alone (gpio_write prints
    // why).
    if (value != 0 && value != 1)
        return gpio_write(line, value);
    if (tr_gpio_detail::pinOutput(line, value) == -1)
        return -1;
    return gpio_write(line, value) == -1 ? -1 : 0;
}

int tr_get_power_mode(int line)
{
    // Switching the line to an input (or an output at 0) to read it would
    // switch the expansion board off.
    return tr_gpio_detail::readAsIs(line);
}

} // namespace tr_gpio_power
