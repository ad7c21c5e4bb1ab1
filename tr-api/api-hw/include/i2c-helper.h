/* One I2C transfer per call on a Linux I2C character device named by path and
 * 7-bit address (0x03 to 0x77): open, select the address (force: even when a
 * kernel driver holds it), one SMBus transaction or one combined-transfer
 * message, close. All calls of the process are serialised by one mutex, held
 * from before the open until after the close. Codes are those of tr_hw.h. */
#ifndef TR_I2C_HELPER_H
#define TR_I2C_HELPER_H

#include <stdint.h>

#include "tr_hw_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The SMBus block limit. */
#define TR_I2C_SMBUS_BLOCK_MAX 32

/* Opens path and selects address; *fd is the caller's to close on success. */
TR_HW_API int openDevice(const char* path, uint8_t address, uint8_t force, int* fd);

TR_HW_API int i2c_SMBUS_write_byte(const char* path, uint8_t address, uint8_t reg, uint8_t value,
                                   uint8_t force);
/* The word goes out low byte first, as SMBus defines. */
TR_HW_API int i2c_SMBUS_write_word(const char* path, uint8_t address, uint8_t reg, uint16_t value,
                                   uint8_t force);
TR_HW_API int i2c_SMBUS_write_command(const char* path, uint8_t address, uint8_t value, uint8_t force);
/* SMBus block write: register, count byte, 1 to 32 bytes. */
TR_HW_API int i2c_SMBUS_write_buffer(const char* path, uint8_t address, uint8_t reg, const uint8_t* buffer,
                                     int length, uint8_t force);
TR_HW_API int i2c_SMBUS_read_byte(const char* path, uint8_t address, uint8_t reg, uint8_t* value,
                                  uint8_t force);
TR_HW_API int i2c_SMBUS_read_word(const char* path, uint8_t address, uint8_t reg, uint16_t* value,
                                  uint8_t force);
TR_HW_API int i2c_SMBUS_read_command(const char* path, uint8_t address, uint8_t* value, uint8_t force);
/* I2C-block read (register written, then *length bytes read, at most 32);
 * *length becomes the count read. */
TR_HW_API int i2c_SMBUS_read_buffer(const char* path, uint8_t address, uint8_t reg, uint8_t* buffer,
                                    int* length, uint8_t force);
/* One plain read or write message of 1 to 65535 bytes. */
TR_HW_API int i2c_IOCTL_read_buffer(const char* path, uint8_t address, uint8_t* buffer, int length,
                                    uint8_t force);
TR_HW_API int i2c_IOCTL_write_buffer(const char* path, uint8_t address, const uint8_t* buffer, int length,
                                     uint8_t force);

#ifdef __cplusplus
}
#endif

#endif
