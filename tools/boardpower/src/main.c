/* boardpower: writes a power state command to the expansion board's power
 * controller (0x10 on /dev/i2c-0) and reads back its status or error
 * report. Each access opens the bus, selects the controller with the force
 * request (its kernel driver holds the address), moves 4 bytes and closes.
 * POSIX calls only. */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "args.h"

#define I2C_BUS "/dev/i2c-0"
#define ADDRESS 0x10
#define HEADER 0xE3
#define TYPE_STATUS 0xAD
#define TYPE_ERROR 0x33

static void usage(const char* program)
{
    fprintf(stderr,
            "Usage: %s -w hw_id Value [-v]\n"
            "Usage: %s -we hw_id Value [-v]\n"
            "Usage: %s -wd Value [-v]\n"
            "Usage: %s -wde Value [-v]\n"
            "Usage: %s -r [-v]\n"
            "\t\t-w    Writes a value to the device at the address: 0x%X.\n"
            "\t\t-wd   Writes a value to the device at the address: 0x%X. HW version is determined "
            "automatically.\n"
            "\t\t-we   Writes a value to the device at the address: 0x10 and check error. Tool return 0 - no "
            "error. 1 - error present.\n"
            "\t\t-wde  Writes a value to the device at the address: 0x10 and check error. Tool return 0 - no "
            "error. 1 - error present. HW version is determined automatically.\n"
            "\t\t-r    Reads a value from a device.\n"
            "\t\t-v    Decodes the received values.\n"
            "Parameters:\n"
            "    hw_id = Expansion board version. The value must be in HEX format. (For example 0x01)\n"
            "    Value = Value in HEX format or in string format. (For example 0x01 or PWR_OFF)\n",
            program, program, program, program, program, ADDRESS, ADDRESS);
    fprintf(stderr,
            "\nValue:\n\t\tPWR_OFF = 0x%02X.\n\t\tPWR_UP = 0x%02X.\n\t\tPWR_ON = 0x%02X.\n\t\tPWR_DWN = "
            "0x%02X.\n\t\tPWR_DWN_RST = 0x%02X.\n\t\tVERB = 0xFF.\n",
            PWR_OFF, PWR_UP, PWR_ON, PWR_DWN, PWR_DWN_RST);
    fprintf(stderr,
            "\nExamples:\n\t\tboardpower -w 0x02 PWR_UP\n\t\tboardpower -w 0x1 0x2\n\t\tboardpower -we "
            "0x1 0x2\n\t\tboardpower -wd 0x2\n\t\tboardpower -wd PWR_UP\n\t\tboardpower -wde "
            "0x2\n\t\tboardpower -r -v\n\t\tboardpower -r\n");
}

static const char* parseRetErrValue(int code)
{
    static const char* const names[] = {"E3_OK", "E3_NOK", "E3_ERR"};
    return code >= 0 && code < 3 ? names[code] : "";
}

static int openController(void)
{
    const int fd = open(I2C_BUS, O_RDWR);
    if (fd < 0)
        return -1;
    if (ioctl(fd, I2C_SLAVE_FORCE, ADDRESS) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool writeData(uint8_t hw_id, uint8_t value)
{
    const int fd = openController();
    if (fd < 0)
        return false;
    const uint8_t message[4] = {HEADER, TYPE_STATUS, hw_id, value};
    /* A short write is not the command. */
    const bool ok = write(fd, message, sizeof message) == (ssize_t)sizeof message;
    close(fd);
    return ok;
}

/* The 4 bytes read, zero-filled past what arrived; returns how many did
 * arrive, -1 when the bus could not be opened, selected or read. */
static int readData(uint8_t data[4])
{
    memset(data, 0, 4);
    const int fd = openController();
    if (fd < 0)
        return -1;
    const ssize_t n = read(fd, data, 4);
    close(fd);
    return n < 0 ? -1 : (int)n;
}

static bool isVerbose(int argc, char** argv, int position)
{
    return argc > position && strncmp(argv[position], "-v", 2) == 0;
}

/* The controller's error report after a write; exits. */
static int checkError(bool verbose)
{
    uint8_t data[4];
    if (readData(data) < 4) {
        /* Nothing to inspect: a zero fill would read as E3_OK. */
        fprintf(stderr, "Error get data from i2c device\n");
        return 1;
    }
    if (data[0] == HEADER && data[1] == TYPE_ERROR) {
        if (verbose)
            fprintf(stderr, "Error code = 0x%02X (%s)\n", data[3], parseRetErrValue(data[3]));
        return data[3];
    }
    const uint32_t value =
        (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
    fprintf(stderr, "Status check error. Ret value: 0x%X", value);
    return 2;
}

static int readAndPrint(bool verbose)
{
    uint8_t data[4];
    const int n = readData(data);
    if (!verbose) {
        if (n == 4)
            printf("%02X%02X%02X%02X", data[0], data[1], data[2], data[3]);
        printf("\n");
        return n == 4 ? 0 : 1;
    }
    /* Each step judges the bytes it needs; a byte that did not arrive is a
     * failed read, never a zero. */
    if (n < 1) {
        fprintf(stderr, "Error get data from i2c device\n");
        return 1;
    }
    if (data[0] != HEADER) {
        fprintf(stderr, "Error. Wrong data header 0x%2X. Must be 0xE3\n", data[0]);
        return 1;
    }
    if (n < 2 || ((data[1] == TYPE_STATUS || data[1] == TYPE_ERROR) && n < 4)) {
        fprintf(stderr, "Error get data from i2c device\n");
        return 1;
    }
    if (data[1] == TYPE_STATUS) {
        fprintf(stderr, "HW ID = 0x%02x\n", data[2]);
        fprintf(stderr, "Data = 0x%02x - %s\n", data[3], parseRetValue(data[3]));
        return 0;
    }
    if (data[1] == TYPE_ERROR) {
        fprintf(stderr, "HW ID = 0x%02X\n", data[2]);
        fprintf(stderr, "Error code = 0x%02X\n", data[3]);
        return 0;
    }
    fprintf(stderr, "Error. Wrong data type 0x%02X.\n", data[1]);
    return 1;
}

int main(int argc, char** argv)
{
    const char* program = argc > 0 ? argv[0] : "boardpower";
    if (argc < 2) {
        usage(program);
        return 1;
    }
    const char* mode = argv[1];
    if (strcmp(mode, "-w") == 0 || strcmp(mode, "-we") == 0) {
        uint8_t hw_id, value;
        if (argc < 4 || !parseByte(argv[2], &hw_id) || !parseValue(argv[3], &value)) {
            usage(program);
            return 1;
        }
        if (!writeData(hw_id, value))
            return 1;
        return strcmp(mode, "-w") == 0 ? 0 : checkError(isVerbose(argc, argv, 4));
    }
    if (strcmp(mode, "-wd") == 0 || strcmp(mode, "-wde") == 0) {
        if (argc < 3) {
            usage(program);
            return 1;
        }
        uint8_t data[4], value;
        /* The hardware id is byte 2: a reply without it is a failed read. */
        if (readData(data) < 3)
            return 1;
        if (!parseValue(argv[2], &value)) {
            usage(program);
            return 1;
        }
        if (!writeData(data[2], value))
            return 1;
        return strcmp(mode, "-wd") == 0 ? 0 : checkError(isVerbose(argc, argv, 3));
    }
    if (strcmp(mode, "-r") == 0)
        return readAndPrint(isVerbose(argc, argv, 2));
    usage(program);
    return 1;
}
