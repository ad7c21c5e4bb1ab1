// libtr-gpio: one open, take, act, release, close per call, through
// libgpiod's version 1 interface.
#include "gpio.h"

#include "gpio_internal.h"

#include <gpiod.h>

#include <cstdarg>
#include <cstdio>

namespace {

const char kChipPath[] = "/dev/gpiochip0";
const char kConsumer[] = "tr-gpio";

__attribute__((format(printf, 1, 2))) void say(const char* format, ...)
{
    std::fputs("[tr_gpio] ", stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    // Callers interleave our lines with their own output.
    std::fflush(stdout);
}

// The chip and one of its lines for one call: whatever was taken is
// released and closed when it goes, on every path.
class Line {
public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line()
    {
        if (m_requested)
            gpiod_line_release(m_line);
        if (m_chip)
            gpiod_chip_close(m_chip);
    }

    // Opens the chip and takes the line; false after printing why.
    bool take(int line, bool pathInMessage)
    {
        m_chip = gpiod_chip_open(kChipPath);
        if (!m_chip) {
            if (pathInMessage)
                say("Unable to open GPIO chip %s\n", kChipPath);
            else
                say("Unable to open GPIO chip\n");
            return false;
        }
        // A negative offset becomes one past every chip: refused as such.
        m_line = gpiod_chip_get_line(m_chip, static_cast<unsigned>(line));
        if (!m_line) {
            say("Unable to get GPIO line %d\n", line);
            return false;
        }
        return true;
    }
    // The request's result; the line is released later when it succeeded.
    int requested(int result)
    {
        m_requested = result == 0;
        return result;
    }
    gpiod_line* get() const { return m_line; }

private:
    gpiod_chip* m_chip = nullptr;
    gpiod_line* m_line = nullptr;
    bool m_requested = false;
};

int direction(int line, int dir, int value)
{
    Line l;
    if (!l.take(line, true))
        return -1;
    if (dir == 0) {
        const int rc = l.requested(gpiod_line_request_input(l.get(), kConsumer));
        if (rc != 0) {
            say("Unable to set GPIO %d as input\n", line);
            return rc;
        }
    } else {
        const int rc = l.requested(gpiod_line_request_output(l.get(), kConsumer, value));
        if (rc != 0) {
            say("Unable to set GPIO %d as output\n", line);
            return rc;
        }
    }
    return 0;
}

// The level of a requested line, or -1.
int readValue(const Line& l, int line)
{
    const int value = gpiod_line_get_value(l.get());
    if (value < 0) {
        say("Unable to read value from GPIO %d\n", line);
        return -1;
    }
    return value;
}

} // namespace

extern "C" int gpio_write(int line, int value)
{
    if (value != 0 && value != 1) {
        say("Nonvalid pin value requested\n");
        return -1;
    }
    Line l;
    if (!l.take(line, true))
        return -1;
    // Requested at the level wanted: a line already there never pulses.
    if (l.requested(gpiod_line_request_output(l.get(), kConsumer, value)) != 0) {
        say("Unable to request GPIO %d as output\n", line);
        return -1;
    }
    const int rc = gpiod_line_set_value(l.get(), value);
    if (rc != 0) {
        say("Unable to set GPIO %d %s\n", line, value ? "HIGH" : "LOW");
        return rc;
    }
    return 0;
}

extern "C" int gpio_read(int line)
{
    Line l;
    if (!l.take(line, false))
        return -1;
    if (l.requested(gpiod_line_request_input(l.get(), kConsumer)) != 0) {
        say("Unable to request GPIO %d as input\n", line);
        return -1;
    }
    return readValue(l, line);
}

extern "C" int gpio_pin_direction(int line, int dir)
{
    if (dir != 0 && dir != 1) {
        say("Nonvalid pin direction requested\n");
        return -1;
    }
    return direction(line, dir, 0);
}

namespace tr_gpio_detail {

int pinOutput(int line, int value)
{
    return direction(line, 1, value);
}

int readAsIs(int line)
{
    Line l;
    if (!l.take(line, true))
        return -1;
    gpiod_line_request_config config = {kConsumer, GPIOD_LINE_REQUEST_DIRECTION_AS_IS, 0};
    if (l.requested(gpiod_line_request(l.get(), &config, 0)) != 0) {
        say("Unable to request GPIO %d\n", line);
        return -1;
    }
    return readValue(l, line);
}

} // namespace tr_gpio_detail
