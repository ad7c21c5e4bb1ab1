// The facade's UART back end: TR_HW_UART_DEVICE in raw mode with the stored
// settings, under one mutex (held through a read's wait).
#include "hw_backends.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#ifndef TR_HW_UART_DEVICE
#define TR_HW_UART_DEVICE "/dev/ttyPS1"
#endif

namespace {

// Pairs a plain rate with its termios constant; the constant is an encoding, not the number
// itself, so both directions need a lookup.
struct Speed {
    int baud;
    speed_t code;
};

const Speed speeds[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// Holds the settings apart from the open port: setters change them in memory, apply puts them on
// the line, and they outlive uart_Release.
struct Uart {
    int fd = -1;
    int speed = 115200;
    int bits = 8;
    int stop_bits = 1;
    tr_uart_parity_t parity = TR_UART_PARITY_NONE;
    int timeout_ms = 500;
};

std::mutex uart_mutex;
Uart uart;

// Gives B0 for a rate outside the table. termios uses B0 to hang up, so uart_SetSpeed refuses such
// rates before they can be stored.
speed_t speedCode(int baud)
{
    for (const Speed& s : speeds) {
        if (s.baud == baud) {
            return s.code;
        }
    }
    return B0;
}

int baudOf(speed_t code)
{
    for (const Speed& s : speeds) {
        if (s.code == code) {
            return s.baud;
        }
    }
    return -1;
}

// Puts the stored settings on the open port. The caller holds uart_mutex and has checked uart.fd.
int apply()
{
    termios tio{};
    if (tcgetattr(uart.fd, &tio) != 0) {
        return TR_HW_UART_SET;
    }
    // Must precede the framing flags: cfmakeraw itself selects 8 bits and clears parity.
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    // Character size is a field of several bits, so the old one is cleared before the new one is
    // OR-ed in.
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // Maps 5 to 8 bits onto indexes 0 to 3, so 7 picks CS7 at index 2. uart_SetBits keeps the
    // index in range.
    tio.c_cflag |= sizes[uart.bits - 5];
    if (uart.stop_bits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    if (uart.parity != TR_UART_PARITY_NONE) {
        // PARENB alone means even parity; PARODD turns it to odd.
        tio.c_cflag |= PARENB;
        if (uart.parity == TR_UART_PARITY_ODD) {
            tio.c_cflag |= PARODD;
        }
    }
    // Reads return what is there; the wait is poll's.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const speed_t code = speedCode(uart.speed);
    if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0 ||
        tcsetattr(uart.fd, TCSANOW, &tio) != 0) {
        return TR_HW_UART_SET;
    }
    return TR_HW_OK;
}

} // namespace

extern "C" {

// Opens the port afresh, closing a previous one, and applies the stored settings. Failure at
// either step leaves no open port.
int uart_Init(void)
{
    std::lock_guard<std::mutex> lock(uart_mutex);
    if (uart.fd >= 0) {
        close(uart.fd);
    }
    // O_NOCTTY keeps the port from becoming the process's controlling terminal.
    uart.fd = open(TR_HW_UART_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (uart.fd < 0) {
        return TR_HW_UART_INIT;
    }
    if (apply() != TR_HW_OK) {
        close(uart.fd);
        uart.fd = -1;
        return TR_HW_UART_INIT;
    }
    // Throws away bytes queued before the settings took effect.
    tcflush(uart.fd, TCIOFLUSH);
    return TR_HW_OK;
}

int uart_Release(void)
{
    std::lock_guard<std::mutex> lock(uart_mutex);
    if (uart.fd >= 0) {
        close(uart.fd);
        uart.fd = -1;
    }
    return TR_HW_OK;
}

int uart_SetSettings(void)
{
    std::lock_guard<std::mutex> lock(uart_mutex);
    if (uart.fd < 0) {
        return TR_HW_UART_INIT;
    }
    return apply();
}

// On entry size holds the buffer's capacity, on return the bytes received. One read is made, so
// asking for 100 with 12 waiting returns 12.
int uart_read(uint8_t* buffer, int* size)
{
    if (!buffer || !size) {
        return TR_HW_NULL;
    }
    if (*size <= 0) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(uart_mutex);
    if (uart.fd < 0) {
        return TR_HW_UART_INIT;
    }
    pollfd p{uart.fd, POLLIN, 0};
    int ready;
    // A signal restarts the full wait: interrupted after 400 ms, a 500 ms timeout can last 900 ms.
    do {
        ready = poll(&p, 1, uart.timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return TR_HW_UART_READ;
    }
    if (ready == 0) {
        *size = 0;
        return TR_HW_UART_TIMEOUT;
    }
    ssize_t n;
    do {
        n = read(uart.fd, buffer, static_cast<size_t>(*size));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // Readable with nothing to read: the line hung up.
        *size = 0;
        return TR_HW_UART_READ;
    }
    *size = static_cast<int>(n);
    return TR_HW_OK;
}

// Loops until the driver has taken every byte. After an error some bytes may already have gone
// out, and their number is not reported.
int uart_write(const uint8_t* buffer, int size)
{
    if (!buffer) {
        return TR_HW_NULL;
    }
    if (size <= 0) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(uart_mutex);
    if (uart.fd < 0) {
        return TR_HW_UART_INIT;
    }
    size_t done = 0;
    while (done < static_cast<size_t>(size)) {
        // Resumes after a partial write: if 6 of 10 bytes were taken, the next call offers the 4
        // from buffer + 6.
        const ssize_t n = write(uart.fd, buffer + done, static_cast<size_t>(size) - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return TR_HW_UART_WRITE;
        }
        done += static_cast<size_t>(n);
    }
    return TR_HW_OK;
}

int uart_SetSpeed(int speed)
{
    // The table doubles as the list of permitted rates.
    if (speedCode(speed) == B0) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(uart_mutex);
    uart.speed = speed;
    return TR_HW_OK;
}

// With the port open this asks the device, so a speed set but not yet applied does not show. With
// it closed the stored speed is returned.
int uart_GetSpeed(void)
{
    std::lock_guard<std::mutex> lock(uart_mutex);
    if (uart.fd < 0) {
        return uart.speed;
    }
    termios tio{};
    if (tcgetattr(uart.fd, &tio) != 0) {
        return -1;
    }
    return baudOf(cfgetospeed(&tio));
}

int uart_SetBits(int bits)
{
    if (bits < 5 || bits > 8) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(uart_mutex);
    uart.bits = bits;
    return TR_HW_OK;
}

int uart_GetBits(void)
{
    std::lock_guard<std::mutex> lock(uart_mutex);
    // The stored value, even if uart_SetSettings has not applied it yet.
    return uart.bits;
}

int uart_SetStopBits(int stop_bits)
{
    if (stop_bits != 1 && stop_bits != 2) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(uart_mutex);
    uart.stop_bits = stop_bits;
    return TR_HW_OK;
}

int uart_GetStopBits(void)
{
    std::lock_guard<std::mutex> lock(uart_mutex);
    return uart.stop_bits;
}

int uart_SetParityMode(tr_uart_parity_t mode)
{
    // C callers can pass any integer as the enum, so the value is checked against the known modes.
    if (mode != TR_UART_PARITY_NONE && mode != TR_UART_PARITY_EVEN && mode != TR_UART_PARITY_ODD) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(uart_mutex);
    uart.parity = mode;
    return TR_HW_OK;
}

tr_uart_parity_t uart_GetParityMode(void)
{
    std::lock_guard<std::mutex> lock(uart_mutex);
    return uart.parity;
}

int uart_SetTimeout(int timeout_ms)
{
    // poll waits without limit on a negative timeout, and uart_read would hold the mutex all that
    // time. Zero is allowed and makes the read return at once.
    if (timeout_ms < 0) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(uart_mutex);
    uart.timeout_ms = timeout_ms;
    return TR_HW_OK;
}

int uart_GetTimeout(int* timeout_ms)
{
    std::lock_guard<std::mutex> lock(uart_mutex);
    *timeout_ms = uart.timeout_ms;
    return TR_HW_OK;
}

} // extern "C"
