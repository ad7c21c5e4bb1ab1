// The facade: pointer checks, then the module behind each function.
#include <tr_hw.h>

#include "hw_backends.h"
#include <led_system.h>
#include <sensors.h>
#include <tr_diag.h>

#include <cstdio>

namespace {

const char* const release = "3.03-903";
const char* const revision = "307d7a67b";

struct ErrorText {
    int code;
    const char* text;
};

const ErrorText error_texts[] = {
    {0, "OK"},
    {13, "Bad alloc."},
    {14, "Timeout read from uart."},
    {15, "Invalid parameter value."},
    {16, "Unsupported Feature."},
    {25, "Failed to init uart."},
    {26, "Failed read from uart."},
    {27, "Failed write to uart."},
    {28, "Failed set settings to uart."},
    {29, "Failed get settings from uart."},
    {40, "Failed to init SPI."},
    {41, "Failed get settings from SPI."},
    {42, "Failed set settings to SPI."},
    {43, "Failed SPI read/write."},
    {44, "Failed SPI message not init."},
    {45, "Failed index SPI message out of range."},
    {60, "Failed to init I2C."},
    {61, "Failed to read from I2C."},
    {62, "Failed to write to I2C."},
    {63, "Failed to set slave mode for I2C."},
    {64, "Failed I2C. Buffer is NULL."},
    {65, "I2C device not initialized. Call i2c_InitDevice() first."},
    {66, "I2C device address out of range [0x03-0x77]."},
    {67, "I2C device path too long."},
    {68, "I2C mutex lock failed."},
    {69, "I2C mutex unlock failed."},
    {70, "I2C invalid buffer length. Must be > 0 and <= 32 for SMBUS."},
    {71, "I2C timeout occurred. Device did not respond in time."},
    {72, "I2C NACK received. Device rejected the operation."},
    {73, "I2C bus is busy. Try again later."},
    {74, "I2C arbitration lost. Another master is using the bus."},
    {75, "I2C invalid register address."},
    {76, "I2C device not responding. Check connection and address."},
    {77, "I2C invalid speed setting."},
    {78, "I2C invalid slave address."},
};

} // namespace

extern "C" {

const char* tr_HwGetVersion(void)
{
    static char version[50];
    std::snprintf(version, sizeof version, "%s (%s)", release, revision);
    return version;
}

const char* tr_HwGetError(int code)
{
    for (const ErrorText& entry : error_texts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return "Unknown error";
}

// UART

int tr_UartInit(void)
{
    return uart_Init();
}

int tr_UartRelease(void)
{
    return uart_Release();
}

int tr_UartSetSettings(void)
{
    return uart_SetSettings();
}

int tr_UartRead(uint8_t* buffer, int* size)
{
    return uart_read(buffer, size);
}

int tr_UartWrite(const uint8_t* buffer, int size)
{
    return uart_write(buffer, size);
}

int tr_UartSetSpeed(int speed)
{
    return uart_SetSpeed(speed);
}

int tr_UartGetSpeed(int* speed)
{
    if (!speed) {
        return TR_HW_NULL;
    }
    *speed = uart_GetSpeed();
    return *speed == -1 ? TR_HW_UART_GET : TR_HW_OK;
}

int tr_UartSetBits(int bits)
{
    return uart_SetBits(bits);
}

int tr_UartGetBits(int* bits)
{
    if (!bits) {
        return TR_HW_NULL;
    }
    *bits = uart_GetBits();
    return TR_HW_OK;
}

int tr_UartSetStopBits(int stop_bits)
{
    return uart_SetStopBits(stop_bits);
}

int tr_UartGetStopBits(int* stop_bits)
{
    if (!stop_bits) {
        return TR_HW_NULL;
    }
    *stop_bits = uart_GetStopBits();
    return TR_HW_OK;
}

int tr_UartSetParityMode(tr_uart_parity_t mode)
{
    return uart_SetParityMode(mode);
}

int tr_UartGetParityMode(tr_uart_parity_t* mode)
{
    if (!mode) {
        return TR_HW_NULL;
    }
    *mode = uart_GetParityMode();
    return TR_HW_OK;
}

int tr_UartSetTimeout(int timeout_ms)
{
    return uart_SetTimeout(timeout_ms);
}

int tr_UartGetTimeout(int* timeout_ms)
{
    if (!timeout_ms) {
        return TR_HW_NULL;
    }
    return uart_GetTimeout(timeout_ms);
}

// LEDs

int tr_GetLEDMMCState(bool* state)
{
    if (!state) {
        return TR_HW_NULL;
    }
    return led_GetMMCState(state);
}

int tr_SetLEDMMCState(bool state)
{
    return led_SetMMCState(state);
}

int tr_GetLEDHeartBeatState(bool* state)
{
    if (!state) {
        return TR_HW_NULL;
    }
    return led_GetHeartBeatState(state);
}

int tr_SetLEDHeartBeatState(bool state)
{
    return led_SetHeartBeatState(state);
}

int tr_GetLEDEthState(bool* state)
{
    if (!state) {
        return TR_HW_NULL;
    }
    return led_GetEthState(state);
}

int tr_SetLEDEthState(bool state)
{
    return led_SetEthState(state);
}

// SPI

int tr_SPI_Init(void)
{
    return spi_Init();
}

int tr_SPI_InitDevice(const char* path)
{
    if (!path) {
        return TR_HW_NULL;
    }
    return spi_InitDevice(path);
}

int tr_SPI_SetDefaultSettings(void)
{
    return spi_SetDefaultSettings();
}

int tr_SPI_GetSettings(void)
{
    return spi_GetSettings();
}

int tr_SPI_SetSettings(void)
{
    return spi_SetSettings();
}

int tr_SPI_Release(void)
{
    return spi_Release();
}

int tr_SPI_SetMode(tr_spi_mode_t mode)
{
    return spi_SetMode(mode);
}

int tr_SPI_GetMode(tr_spi_mode_t* mode)
{
    if (!mode) {
        return TR_HW_NULL;
    }
    return spi_GetMode(mode);
}

int tr_SPI_SetState(tr_spi_state_t state)
{
    return spi_SetState(state);
}

int tr_SPI_GetState(tr_spi_state_t* state)
{
    if (!state) {
        return TR_HW_NULL;
    }
    return spi_GetState(state);
}

int tr_SPI_SetCSMode(tr_spi_cs_mode_t mode)
{
    return spi_SetCSMode(mode);
}

int tr_SPI_GetCSMode(tr_spi_cs_mode_t* mode)
{
    if (!mode) {
        return TR_HW_NULL;
    }
    return spi_GetCSMode(mode);
}

int tr_SPI_SetOrderBit(tr_spi_order_bit_t order)
{
    return spi_SetOrderBit(order);
}

int tr_SPI_GetOrderBit(tr_spi_order_bit_t* order)
{
    if (!order) {
        return TR_HW_NULL;
    }
    return spi_GetOrderBit(order);
}

int tr_SPI_SetSpeed(int speed_hz)
{
    return spi_SetSpeed(speed_hz);
}

int tr_SPI_GetSpeed(int* speed_hz)
{
    if (!speed_hz) {
        return TR_HW_NULL;
    }
    return spi_GetSpeed(speed_hz);
}

int tr_SPI_SetWordLen(int bits)
{
    return spi_SetWordLen(bits);
}

int tr_SPI_GetWordLen(int* bits)
{
    if (!bits) {
        return TR_HW_NULL;
    }
    return spi_GetWordLen(bits);
}

int tr_SPI_CreateMessage(uint32_t count)
{
    return spi_CreateMessage(count);
}

int tr_SPI_GetMessageLen(uint32_t* count)
{
    if (!count) {
        return TR_HW_NULL;
    }
    return spi_GetMessageLen(count);
}

int tr_SPI_SetBufferForMessage(uint32_t msg, const uint8_t* tx_buffer, bool init_rx_buffer, uint32_t length,
                               bool cs_change)
{
    return spi_SetBufferForMessage(msg, tx_buffer, length, init_rx_buffer, static_cast<uint8_t>(cs_change));
}

int tr_SPI_GetRxBuffer(uint32_t msg, uint8_t** buffer, uint32_t* length)
{
    if (!buffer || !length) {
        return TR_HW_NULL;
    }
    return spi_GetRxBuffer(msg, buffer, length);
}

int tr_SPI_GetTxBuffer(uint32_t msg, uint8_t** buffer, uint32_t* length)
{
    if (!buffer || !length) {
        return TR_HW_NULL;
    }
    return spi_GetTxBuffer(msg, buffer, length);
}

int tr_SPI_GetCSChangeState(uint32_t msg, bool* cs_change)
{
    if (!cs_change) {
        return TR_HW_NULL;
    }
    return spi_GetCSChangeState(msg, cs_change);
}

int tr_SPI_DestroyMessage(void)
{
    return spi_DestroyMessage();
}

int tr_SPI_ReadWrite(void)
{
    return spi_ReadWrite();
}

// I2C

int tr_I2C_InitDevice(const char* path, uint8_t address)
{
    if (!path) {
        return TR_HW_NULL;
    }
    return i2c_InitDevice(path, address);
}

int tr_I2C_setForceMode(bool force)
{
    return i2c_setForceMode(force);
}

int tr_I2C_getForceMode(bool* value)
{
    if (!value) {
        TR_ERROR("Output parameter value is NULL");
        return TR_HW_NULL;
    }
    return i2c_getForceMode(value);
}

int tr_I2C_getDevAddress(uint8_t* address)
{
    if (!address) {
        TR_ERROR("Output parameter address is NULL");
        return TR_HW_NULL;
    }
    return i2c_getDevAddress(address);
}

int tr_I2C_SMBUS_Read(uint8_t reg, uint8_t* value)
{
    if (!value) {
        return TR_HW_NULL;
    }
    return i2c_SMBUS_Read(reg, value);
}

int tr_I2C_SMBUS_ReadWord(uint8_t reg, uint16_t* value)
{
    if (!value) {
        return TR_HW_NULL;
    }
    return i2c_SMBUS_ReadWord(reg, value);
}

int tr_I2C_SMBUS_ReadCommand(uint8_t* value)
{
    if (!value) {
        return TR_HW_NULL;
    }
    return i2c_SMBUS_ReadCommand(value);
}

int tr_I2C_SMBUS_ReadBuffer(uint8_t reg, uint8_t* buffer, int* length)
{
    if (!buffer || !length) {
        return TR_HW_NULL;
    }
    return i2c_SMBUS_ReadBuffer(reg, buffer, length);
}

int tr_I2C_SMBUS_Write(uint8_t reg, uint8_t value)
{
    return i2c_SMBUS_Write(reg, value);
}

int tr_I2C_SMBUS_WriteWord(uint8_t reg, uint16_t value)
{
    return i2c_SMBUS_WriteWord(reg, value);
}

int tr_I2C_SMBUS_WriteCommand(uint8_t value)
{
    return i2c_SMBUS_WriteCommand(value);
}

int tr_I2C_SMBUS_WriteBuffer(uint8_t reg, const uint8_t* buffer, int length)
{
    if (!buffer) {
        return TR_HW_NULL;
    }
    if (length < 1) {
        return TR_HW_I2C_LENGTH;
    }
    return i2c_SMBUS_WriteBuffer(reg, buffer, length);
}

int tr_I2C_IOCTL_ReadBuffer(uint8_t* buffer, int length)
{
    if (!buffer) {
        return TR_HW_NULL;
    }
    if (length < 1) {
        return TR_HW_I2C_LENGTH;
    }
    return i2c_IOCTL_ReadBuffer(buffer, length);
}

int tr_I2C_IOCTL_WriteBuffer(const uint8_t* buffer, int length)
{
    if (!buffer) {
        return TR_HW_NULL;
    }
    if (length < 1) {
        return TR_HW_I2C_LENGTH;
    }
    return i2c_IOCTL_WriteBuffer(buffer, length);
}

// Sensors

float tr_GetCPUTemperature(uint32_t* raw)
{
    if (!raw) {
        return -1.0f;
    }
    return sens_GetCPUTemp(raw);
}

#define TR_HW_POWER(name)                                                                                    \
    int tr_GetPower##name(uint32_t* raw, float* value)                                                       \
    {                                                                                                        \
        if (!raw || !value) {                                                                                \
            return TR_HW_NULL;                                                                               \
        }                                                                                                    \
        return sens_GetPower##name(raw, value);                                                              \
    }

TR_HW_POWER(I4)
TR_HW_POWER(VCCPINT)
TR_HW_POWER(VCCPAUX)
TR_HW_POWER(VCCBRAM)
TR_HW_POWER(VCCINT)
TR_HW_POWER(VCCAUX)
TR_HW_POWER(VCCDDR)

} // extern "C"
