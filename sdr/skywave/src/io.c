/* The boxes' I2C bus and the serial band port. */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "skywave.h"

static int i2c_fd = -1;

int sw_i2c_open(const char* path)
{
    i2c_fd = open(path, O_RDWR);
    return i2c_fd;
}

int sw_i2c_write(uint8_t addr, int force, const uint8_t* bytes, size_t n)
{
    if (i2c_fd < 0)
        return -1;
    /* Its result does not matter: a box that is not there fails the write. */
    (void)ioctl(i2c_fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, (unsigned long)addr);
    return (int)write(i2c_fd, bytes, n);
}

int sw_uart_open(const char* path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct termios tty;
    if (tcgetattr(fd, &tty) == 0) {
        cfmakeraw(&tty);
        cfsetispeed(&tty, B1200);
        cfsetospeed(&tty, B1200);
        tty.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
        tty.c_cflag |= CS8 | CREAD | CLOCAL;
        tcflush(fd, TCIFLUSH);
        tcsetattr(fd, TCSANOW, &tty);
    }
    return fd;
}

void sw_uart_write(int fd, const uint8_t* bytes, size_t n)
{
    if (fd >= 0) {
        ssize_t r = write(fd, bytes, n);
        (void)r; /* the band command is best effort */
    }
}
