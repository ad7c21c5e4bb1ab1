// The UART, SPI and I2C back ends behind the facade (tr_hw.cpp). Internal to
// the library: each keeps one current device under a mutex of its own.
#ifndef TR_HW_BACKENDS_H
#define TR_HW_BACKENDS_H

#include <tr_hw.h>

#include <stdint.h>

extern "C" {

// Opens the port and applies the stored settings, so setters called beforehand take effect here.
int uart_Init(void);
int uart_Release(void);
// Setters called on an open port reach the line through this call.
int uart_SetSettings(void);
// size carries the capacity in and the received count out.
int uart_read(uint8_t* buffer, int* size);
int uart_write(const uint8_t* buffer, int size);
int uart_SetSpeed(int speed);
int uart_GetSpeed(void); // the speed, or -1
int uart_SetBits(int bits);
int uart_GetBits(void);
int uart_SetStopBits(int stop_bits);
int uart_GetStopBits(void);
int uart_SetParityMode(tr_uart_parity_t mode);
tr_uart_parity_t uart_GetParityMode(void);
// Milliseconds that uart_read waits for the first data; 0 does not wait.
int uart_SetTimeout(int timeout_ms);
int uart_GetTimeout(int* timeout_ms);

int spi_Init(void);
int spi_InitDevice(const char* path);
// Writes to the device at once, unlike the single setters below.
int spi_SetDefaultSettings(void);
// Refreshes the stored record from the device, replacing unsent setter values.
int spi_GetSettings(void);
int spi_SetSettings(void);
int spi_Release(void);
int spi_SetMode(tr_spi_mode_t mode);
int spi_GetMode(tr_spi_mode_t* mode);
int spi_SetState(tr_spi_state_t state);
int spi_GetState(tr_spi_state_t* state);
int spi_SetCSMode(tr_spi_cs_mode_t mode);
int spi_GetCSMode(tr_spi_cs_mode_t* mode);
int spi_SetOrderBit(tr_spi_order_bit_t order);
int spi_GetOrderBit(tr_spi_order_bit_t* order);
int spi_SetSpeed(int speed_hz);
int spi_GetSpeed(int* speed_hz);
int spi_SetWordLen(int bits);
int spi_GetWordLen(int* bits);
// A transfer runs in this order: create the message, set a buffer for each part, call
// spi_ReadWrite, then fetch the receive buffers.
int spi_CreateMessage(uint32_t count);
int spi_GetMessageLen(uint32_t* count);
int spi_SetBufferForMessage(uint32_t msg, const uint8_t* tx_buffer, uint32_t length, bool init_rx_buffer,
                            uint8_t cs_change);
// The buffer stays owned by the message; the caller must not free it or keep it past the message.
int spi_GetRxBuffer(uint32_t msg, uint8_t** buffer, uint32_t* length);
int spi_GetTxBuffer(uint32_t msg, uint8_t** buffer, uint32_t* length);
int spi_GetCSChangeState(uint32_t msg, bool* cs_change);
int spi_DestroyMessage(void);
int spi_ReadWrite(void);

// Path and address are given only here; the transfer calls below take just registers and data.
int i2c_InitDevice(const char* path, uint8_t address);
int i2c_setForceMode(bool force);
int i2c_getForceMode(bool* value);
int i2c_getDevAddress(uint8_t* address);
int i2c_SMBUS_Read(uint8_t reg, uint8_t* value);
int i2c_SMBUS_ReadWord(uint8_t reg, uint16_t* value);
int i2c_SMBUS_ReadCommand(uint8_t* value);
int i2c_SMBUS_ReadBuffer(uint8_t reg, uint8_t* buffer, int* length);
int i2c_SMBUS_Write(uint8_t reg, uint8_t value);
int i2c_SMBUS_WriteWord(uint8_t reg, uint16_t value);
int i2c_SMBUS_WriteCommand(uint8_t value);
int i2c_SMBUS_WriteBuffer(uint8_t reg, const uint8_t* buffer, int length);
int i2c_IOCTL_ReadBuffer(uint8_t* buffer, int length);
int i2c_IOCTL_WriteBuffer(const uint8_t* buffer, int length);
}

#endif
