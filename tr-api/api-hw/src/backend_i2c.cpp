// The facade's I2C back end: one current device (path, address, force flag)
// for the process, each transfer going to the I2C helper.
#include "hw_backends.h"

#include <i2c-helper.h>

#include <cstring>
#include <pthread.h>

namespace {

// Held across the whole helper call, which takes the helper's own mutex inside it, so the order is
// this mutex first, then the helper's. A callable run under it must not call back into the
// functions below, because a default pthread mutex is not recursive.
pthread_mutex_t device_mutex = PTHREAD_MUTEX_INITIALIZER;

struct Device {
    bool initialised = false;
    // The extra byte holds the terminator, so a path of exactly 63 characters still fits.
    char path[TR_HW_I2C_PATH_MAX + 1] = {};
    uint8_t address = 0;
    bool force = false;
};

Device current;

// Runs call(path, address, force) on the current device with the device
// mutex held, so that a concurrent tr_I2C_InitDevice cannot split a transfer
// between two devices.
template <typename Call>
int onDevice(Call call)
{
    if (pthread_mutex_lock(&device_mutex) != 0) {
        return TR_HW_I2C_LOCK;
    }
    // The initialised test is made under the lock too, so a transfer sees path, address and flag
    // from one consistent state. Before the first successful i2c_InitDevice the helper is not
    // called and the result is 65.
    const int rc =
        current.initialised ? call(current.path, current.address, current.force ? 1 : 0) : TR_HW_I2C_NOT_INIT;
    // The transfer's own error wins over an unlock error. A result of 69 therefore means that the
    // transfer itself had succeeded.
    if (pthread_mutex_unlock(&device_mutex) != 0 && rc == TR_HW_OK) {
        return TR_HW_I2C_UNLOCK;
    }
    return rc;
}

// Runs change(current) under the same mutex but without the initialised test, so the force flag
// can be set or read before a device is chosen. The getters use it as well, to read a settled
// value.
template <typename Change>
int changeDevice(Change change)
{
    if (pthread_mutex_lock(&device_mutex) != 0) {
        return TR_HW_I2C_LOCK;
    }
    const int rc = change(current);
    if (pthread_mutex_unlock(&device_mutex) != 0 && rc == TR_HW_OK) {
        return TR_HW_I2C_UNLOCK;
    }
    return rc;
}

} // namespace

extern "C" {

int i2c_InitDevice(const char* path, uint8_t address)
{
    if (!path) {
        return TR_HW_NULL;
    }
    // This check bounds the strcpy below: 63 characters pass, 64 give 67. All checks come before
    // the lock, so a rejected call leaves the current device as it was.
    if (std::strlen(path) > TR_HW_I2C_PATH_MAX) {
        return TR_HW_I2C_PATH_LONG;
    }
    if (address < 0x03 || address > 0x77) {
        return TR_HW_I2C_ADDRESS_RANGE;
    }
    return changeDevice([&](Device& device) {
        std::strcpy(device.path, path);
        device.address = address;
        device.initialised = true;
        return TR_HW_OK;
    });
}

int i2c_setForceMode(bool force)
{
    // i2c_InitDevice does not touch the flag, so it stays in force when another device is chosen.
    return changeDevice([&](Device& device) {
        device.force = force;
        return TR_HW_OK;
    });
}

int i2c_getForceMode(bool* value)
{
    return changeDevice([&](Device& device) {
        *value = device.force;
        return TR_HW_OK;
    });
}

int i2c_getDevAddress(uint8_t* address)
{
    return changeDevice([&](Device& device) {
        // Without a device the caller's variable is left unwritten.
        if (!device.initialised) {
            return TR_HW_I2C_NOT_INIT;
        }
        *address = device.address;
        return TR_HW_OK;
    });
}

int i2c_SMBUS_Read(uint8_t reg, uint8_t* value)
{
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_SMBUS_read_byte(path, address, reg, value, force);
    });
}

int i2c_SMBUS_ReadWord(uint8_t reg, uint16_t* value)
{
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_SMBUS_read_word(path, address, reg, value, force);
    });
}

int i2c_SMBUS_ReadCommand(uint8_t* value)
{
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_SMBUS_read_command(path, address, value, force);
    });
}

int i2c_SMBUS_ReadBuffer(uint8_t reg, uint8_t* buffer, int* length)
{
    // length is passed through as both input and output; with no device chosen it keeps the
    // caller's value.
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_SMBUS_read_buffer(path, address, reg, buffer, length, force);
    });
}

int i2c_SMBUS_Write(uint8_t reg, uint8_t value)
{
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_SMBUS_write_byte(path, address, reg, value, force);
    });
}

int i2c_SMBUS_WriteWord(uint8_t reg, uint16_t value)
{
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_SMBUS_write_word(path, address, reg, value, force);
    });
}

int i2c_SMBUS_WriteCommand(uint8_t value)
{
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_SMBUS_write_command(path, address, value, force);
    });
}

int i2c_SMBUS_WriteBuffer(uint8_t reg, const uint8_t* buffer, int length)
{
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_SMBUS_write_buffer(path, address, reg, buffer, length, force);
    });
}

int i2c_IOCTL_ReadBuffer(uint8_t* buffer, int length)
{
    // The mutex covers this one message only. Between a write and a following read, another thread
    // can use or change the current device.
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_IOCTL_read_buffer(path, address, buffer, length, force);
    });
}

int i2c_IOCTL_WriteBuffer(const uint8_t* buffer, int length)
{
    return onDevice([&](const char* path, uint8_t address, uint8_t force) {
        return i2c_IOCTL_write_buffer(path, address, buffer, length, force);
    });
}

} // extern "C"
