/* Hardware access library: the flat entry layer for the board's UART, LEDs,
 * SPI, I2C and on-chip sensors, the library version and the texts of the
 * error codes every module of the library returns (0 = success).
 *
 * Each function checks its output pointers (64 for a null one) and forwards
 * to the module behind it. The UART, SPI and I2C back ends each keep one
 * current device for the whole process, guarded by a mutex of their own, so
 * calls from several threads are safe but share that device.
 *
 *  - I2C: tr_I2C_InitDevice chooses the device (path, 7-bit address) and
 *    tr_I2C_setForceMode the force flag; every transfer opens, selects,
 *    transfers and closes through the I2C helper (i2c-helper.h).
 *  - SPI: tr_SPI_Init opens TR_HW_SPI_DEVICE (tr_SPI_InitDevice another
 *    spidev) and reads its settings into a configuration record; the setters
 *    change the record and tr_SPI_SetSettings applies it. One message of
 *    parts is built with tr_SPI_CreateMessage and tr_SPI_SetBufferForMessage
 *    (transmit data is copied, receive buffers are owned by the library and
 *    valid until the message is destroyed or replaced) and sent as one
 *    transfer by tr_SPI_ReadWrite.
 *  - UART: tr_UartInit opens TR_HW_UART_DEVICE raw with the stored settings;
 *    the setters store, tr_UartSetSettings applies to an open port. Reads wait
 *    for data at most the time-out (14 when nothing came).
 */
#ifndef TR_HW_H
#define TR_HW_H

#include <stdbool.h>
#include <stdint.h>

#include "tr_hw_export.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TR_HW_OK = 0,
    TR_HW_BAD_ALLOC = 13,
    TR_HW_UART_TIMEOUT = 14,
    TR_HW_INVALID_VALUE = 15,
    TR_HW_UNSUPPORTED = 16,
    TR_HW_UART_INIT = 25,
    TR_HW_UART_READ = 26,
    TR_HW_UART_WRITE = 27,
    TR_HW_UART_SET = 28,
    TR_HW_UART_GET = 29,
    TR_HW_SPI_INIT = 40,
    TR_HW_SPI_GET = 41,
    TR_HW_SPI_SET = 42,
    TR_HW_SPI_RW = 43,
    TR_HW_SPI_NO_MESSAGE = 44,
    TR_HW_SPI_INDEX = 45,
    TR_HW_I2C_INIT = 60,
    TR_HW_I2C_READ = 61,
    TR_HW_I2C_WRITE = 62,
    TR_HW_I2C_SLAVE = 63,
    TR_HW_NULL = 64,
    TR_HW_I2C_NOT_INIT = 65,
    TR_HW_I2C_ADDRESS_RANGE = 66,
    TR_HW_I2C_PATH_LONG = 67,
    TR_HW_I2C_LOCK = 68,
    TR_HW_I2C_UNLOCK = 69,
    TR_HW_I2C_LENGTH = 70,
    TR_HW_I2C_TIMEOUT = 71,
    TR_HW_I2C_NACK = 72,
    TR_HW_I2C_BUSY = 73,
    TR_HW_I2C_ARBITRATION = 74,
    TR_HW_I2C_REGISTER = 75,
    TR_HW_I2C_NOT_RESPONDING = 76,
    TR_HW_I2C_SPEED = 77,
    TR_HW_I2C_BAD_ADDRESS = 78
};

/* Longest I2C device path tr_I2C_InitDevice keeps (67 above). */
#define TR_HW_I2C_PATH_MAX 63

typedef enum tr_uart_parity_t {
    TR_UART_PARITY_NONE = 0,
    TR_UART_PARITY_EVEN = 1,
    TR_UART_PARITY_ODD = 2
} tr_uart_parity_t;

typedef enum tr_spi_mode_t {
    TR_SPI_MODE_LISL_FE = 0, /* clock idle low, sample on the first edge */
    TR_SPI_MODE_LISL_RE = 1,
    TR_SPI_MODE_HISH_FE = 2,
    TR_SPI_MODE_HISH_RE = 3
} tr_spi_mode_t;

typedef enum tr_spi_state_t {
    TR_SPI_STATE_NOT_READY = 0,
    TR_SPI_STATE_READY = 1 /* the mode byte's ready bit (slave pulls low to pause) */
} tr_spi_state_t;

typedef enum tr_spi_cs_mode_t {
    TR_SPI_CS_NORMAL = 0, /* chip select active low */
    TR_SPI_CS_HIGH = 1
} tr_spi_cs_mode_t;

typedef enum tr_spi_order_bit_t {
    TR_SPI_ORDER_BIT_MSB = 0,
    TR_SPI_ORDER_BIT_LSB = 1
} tr_spi_order_bit_t;

TR_HW_API const char* tr_HwGetVersion(void);
TR_HW_API const char* tr_HwGetError(int code);

/* UART. Speed in baud (a standard rate from 1200 to 4000000), bits 5 to 8,
 * stop bits 1 or 2, time-out in milliseconds (0: return at once). Out of
 * range values give 15 and change nothing. tr_UartRead takes the buffer's
 * size in *size and returns the count read there; it waits for the first
 * byte at most the time-out. */
TR_HW_API int tr_UartInit(void);
TR_HW_API int tr_UartRelease(void);
TR_HW_API int tr_UartSetSettings(void);
TR_HW_API int tr_UartRead(uint8_t* buffer, int* size);
TR_HW_API int tr_UartWrite(const uint8_t* buffer, int size);
TR_HW_API int tr_UartSetSpeed(int speed);
TR_HW_API int tr_UartGetSpeed(int* speed);
TR_HW_API int tr_UartSetBits(int bits);
TR_HW_API int tr_UartGetBits(int* bits);
TR_HW_API int tr_UartSetStopBits(int stop_bits);
TR_HW_API int tr_UartGetStopBits(int* stop_bits);
TR_HW_API int tr_UartSetParityMode(tr_uart_parity_t mode);
TR_HW_API int tr_UartGetParityMode(tr_uart_parity_t* mode);
TR_HW_API int tr_UartSetTimeout(int timeout_ms);
TR_HW_API int tr_UartGetTimeout(int* timeout_ms);

/* LEDs: MMC and heartbeat through their kernel triggers, Ethernet through the
 * PHY's LED register (led_system.h). */
TR_HW_API int tr_GetLEDMMCState(bool* state);
TR_HW_API int tr_SetLEDMMCState(bool state);
TR_HW_API int tr_GetLEDHeartBeatState(bool* state);
TR_HW_API int tr_SetLEDHeartBeatState(bool state);
TR_HW_API int tr_GetLEDEthState(bool* state);
TR_HW_API int tr_SetLEDEthState(bool state);

/* SPI. */
TR_HW_API int tr_SPI_Init(void);
TR_HW_API int tr_SPI_InitDevice(const char* path);
TR_HW_API int tr_SPI_SetDefaultSettings(void);
TR_HW_API int tr_SPI_GetSettings(void);
TR_HW_API int tr_SPI_SetSettings(void);
TR_HW_API int tr_SPI_Release(void);
TR_HW_API int tr_SPI_SetMode(tr_spi_mode_t mode);
TR_HW_API int tr_SPI_GetMode(tr_spi_mode_t* mode);
TR_HW_API int tr_SPI_SetState(tr_spi_state_t state);
TR_HW_API int tr_SPI_GetState(tr_spi_state_t* state);
TR_HW_API int tr_SPI_SetCSMode(tr_spi_cs_mode_t mode);
TR_HW_API int tr_SPI_GetCSMode(tr_spi_cs_mode_t* mode);
TR_HW_API int tr_SPI_SetOrderBit(tr_spi_order_bit_t order);
TR_HW_API int tr_SPI_GetOrderBit(tr_spi_order_bit_t* order);
TR_HW_API int tr_SPI_SetSpeed(int speed_hz);
TR_HW_API int tr_SPI_GetSpeed(int* speed_hz);
TR_HW_API int tr_SPI_SetWordLen(int bits);
TR_HW_API int tr_SPI_GetWordLen(int* bits);
/* A message of count parts (1 to 511); replaces the previous one. */
TR_HW_API int tr_SPI_CreateMessage(uint32_t count);
TR_HW_API int tr_SPI_GetMessageLen(uint32_t* count);
/* Part msg: length bytes; tx_buffer (may be NULL: zeros go out) is copied;
 * init_rx_buffer gives the part a receive buffer of the same length;
 * cs_change releases chip select after the part. */
TR_HW_API int tr_SPI_SetBufferForMessage(uint32_t msg, const uint8_t* tx_buffer, bool init_rx_buffer,
                                         uint32_t length, bool cs_change);
TR_HW_API int tr_SPI_GetRxBuffer(uint32_t msg, uint8_t** buffer, uint32_t* length);
TR_HW_API int tr_SPI_GetTxBuffer(uint32_t msg, uint8_t** buffer, uint32_t* length);
TR_HW_API int tr_SPI_GetCSChangeState(uint32_t msg, bool* cs_change);
TR_HW_API int tr_SPI_DestroyMessage(void);
TR_HW_API int tr_SPI_ReadWrite(void);

/* I2C on the current device. */
TR_HW_API int tr_I2C_InitDevice(const char* path, uint8_t address);
TR_HW_API int tr_I2C_setForceMode(bool force);
TR_HW_API int tr_I2C_getForceMode(bool* value);
TR_HW_API int tr_I2C_getDevAddress(uint8_t* address);
TR_HW_API int tr_I2C_SMBUS_Read(uint8_t reg, uint8_t* value);
TR_HW_API int tr_I2C_SMBUS_ReadWord(uint8_t reg, uint16_t* value);
TR_HW_API int tr_I2C_SMBUS_ReadCommand(uint8_t* value);
/* *length: bytes wanted (at most 32 are read), then bytes read. */
TR_HW_API int tr_I2C_SMBUS_ReadBuffer(uint8_t reg, uint8_t* buffer, int* length);
TR_HW_API int tr_I2C_SMBUS_Write(uint8_t reg, uint8_t value);
TR_HW_API int tr_I2C_SMBUS_WriteWord(uint8_t reg, uint16_t value);
TR_HW_API int tr_I2C_SMBUS_WriteCommand(uint8_t value);
TR_HW_API int tr_I2C_SMBUS_WriteBuffer(uint8_t reg, const uint8_t* buffer, int length);
TR_HW_API int tr_I2C_IOCTL_ReadBuffer(uint8_t* buffer, int length);
TR_HW_API int tr_I2C_IOCTL_WriteBuffer(const uint8_t* buffer, int length);

/* On-chip sensors (sensors.h): temperature in °C (-1.0 on failure), rails in
 * volts. */
TR_HW_API float tr_GetCPUTemperature(uint32_t* raw);
TR_HW_API int tr_GetPowerI4(uint32_t* raw, float* value);
TR_HW_API int tr_GetPowerVCCPINT(uint32_t* raw, float* value);
TR_HW_API int tr_GetPowerVCCPAUX(uint32_t* raw, float* value);
TR_HW_API int tr_GetPowerVCCBRAM(uint32_t* raw, float* value);
TR_HW_API int tr_GetPowerVCCINT(uint32_t* raw, float* value);
TR_HW_API int tr_GetPowerVCCAUX(uint32_t* raw, float* value);
TR_HW_API int tr_GetPowerVCCDDR(uint32_t* raw, float* value);

#ifdef __cplusplus
}
#endif

#endif
