// The facade's SPI back end: one current spidev, its configuration record and
// one message of parts, under one mutex.
#include "hw_backends.h"

#include <spi-helper.h>

#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

#ifndef TR_HW_SPI_DEVICE
#define TR_HW_SPI_DEVICE "/dev/spidev1.0"
#endif

namespace {

// One segment of the message. It owns copies of its buffers; a null tx or rx means that direction
// has no buffer, and length applies to both.
struct Part {
    std::unique_ptr<uint8_t[]> tx;
    std::unique_ptr<uint8_t[]> rx;
    uint32_t length = 0;
    uint8_t cs_change = 0;
};

// Settings, message and device live apart: the setters change config in memory, spi_SetSettings
// hands it to the device, and opening another device replaces config but leaves the message alone.
struct Spi {
    int fd = -1;
    spi_config_t config{};
    bool has_message = false;
    std::vector<Part> parts;
};

// Guards the whole of spi. It is not recursive, so closeDevice, openSpi and partAt expect it to be
// held and do not lock it themselves.
std::mutex spi_mutex;
Spi spi;

// Filled by position, so the values depend on the field order of spi_config_t; reordering that
// struct would shift them silently.
const spi_config_t default_config = {0, 0, 0, 8, 5000000, 0, 0};

void closeDevice()
{
    if (spi.fd >= 0) {
        close(spi.fd);
        // Without the reset, a second call would close a descriptor number that may by then belong
        // to another file.
        spi.fd = -1;
    }
}

int openSpi(const char* path)
{
    // The old device goes first, so a failed open leaves no current device rather than the
    // previous one.
    closeDevice();
    spi.fd = open(path, O_RDWR | O_CLOEXEC);
    if (spi.fd < 0) {
        return TR_HW_SPI_INIT;
    }
    // The stored record starts from what the device reports, not from default_config. If that read
    // fails the device is closed again.
    const int rc = read_spi_configuration(spi.fd, &spi.config);
    if (rc != TR_HW_OK) {
        closeDevice();
    }
    return rc;
}

// Looks up a part by zero-based index: with 3 parts, 0 to 2 succeed and 3 gives TR_HW_SPI_INDEX.
// The pointer goes into spi.parts, so use it only while the mutex is held.
Part* partAt(uint32_t msg, int* rc)
{
    if (!spi.has_message) {
        *rc = TR_HW_SPI_NO_MESSAGE;
        return nullptr;
    }
    if (msg >= spi.parts.size()) {
        *rc = TR_HW_SPI_INDEX;
        return nullptr;
    }
    *rc = TR_HW_OK;
    return &spi.parts[msg];
}

// Checks a value and stores it in the field picked by the member pointer. The device sees it at
// the next spi_SetSettings.
template <typename T>
int setField(uint32_t spi_config_t::*field, T value, uint32_t max)
{
    // The unsigned cast lets one comparison catch negatives too: -1 becomes 4294967295, which
    // exceeds a maximum of 3.
    if (static_cast<uint32_t>(value) > max) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(spi_mutex);
    spi.config.*field = static_cast<uint32_t>(value);
    return TR_HW_OK;
}

// Returns the stored record, which can differ from the device until spi_GetSettings or
// spi_SetSettings brings them together.
template <typename T>
int getField(uint32_t spi_config_t::*field, T* value)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    *value = static_cast<T>(spi.config.*field);
    return TR_HW_OK;
}

} // namespace

extern "C" {

int spi_Init(void)
{
    // No lock here, since spi_InitDevice takes the mutex and locking it twice in one thread would
    // deadlock.
    return spi_InitDevice(TR_HW_SPI_DEVICE);
}

int spi_InitDevice(const char* path)
{
    if (!path) {
        return TR_HW_NULL;
    }
    std::lock_guard<std::mutex> lock(spi_mutex);
    return openSpi(path);
}

int spi_SetDefaultSettings(void)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    if (spi.fd < 0) {
        return TR_HW_SPI_INIT;
    }
    // raw_mode 0: no three-wire, loop-back or other extra mode bits either.
    spi_config_t config = default_config;
    // Written from a local copy, so the setter values in spi.config survive if the device refuses
    // the defaults.
    const int rc = write_spi_configuration(spi.fd, &config);
    if (rc == TR_HW_OK) {
        spi.config = config;
    }
    return rc;
}

int spi_GetSettings(void)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    if (spi.fd < 0) {
        return TR_HW_SPI_INIT;
    }
    // Reads over the stored record, so setter values not yet written are lost.
    return read_spi_configuration(spi.fd, &spi.config);
}

int spi_SetSettings(void)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    if (spi.fd < 0) {
        return TR_HW_SPI_INIT;
    }
    return write_spi_configuration(spi.fd, &spi.config);
}

// Drops the message along with the device, which ends the life of buffer pointers handed out
// earlier. The stored settings stay.
int spi_Release(void)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    closeDevice();
    spi.parts.clear();
    spi.has_message = false;
    return TR_HW_OK;
}

int spi_SetMode(tr_spi_mode_t mode)
{
    return setField(&spi_config_t::mode, mode, 3);
}

int spi_GetMode(tr_spi_mode_t* mode)
{
    return getField(&spi_config_t::mode, mode);
}

int spi_SetState(tr_spi_state_t state)
{
    return setField(&spi_config_t::ready, state, 1);
}

int spi_GetState(tr_spi_state_t* state)
{
    return getField(&spi_config_t::ready, state);
}

int spi_SetCSMode(tr_spi_cs_mode_t mode)
{
    return setField(&spi_config_t::cs_high, mode, 1);
}

int spi_GetCSMode(tr_spi_cs_mode_t* mode)
{
    return getField(&spi_config_t::cs_high, mode);
}

int spi_SetOrderBit(tr_spi_order_bit_t order)
{
    return setField(&spi_config_t::lsb_first, order, 1);
}

int spi_GetOrderBit(tr_spi_order_bit_t* order)
{
    return getField(&spi_config_t::lsb_first, order);
}

int spi_SetSpeed(int speed_hz)
{
    if (speed_hz <= 0) {
        return TR_HW_INVALID_VALUE;
    }
    // The limit of UINT32_MAX rejects nothing, hence the sign check above.
    return setField(&spi_config_t::speed_hz, speed_hz, UINT32_MAX);
}

int spi_GetSpeed(int* speed_hz)
{
    return getField(&spi_config_t::speed_hz, speed_hz);
}

int spi_SetWordLen(int bits)
{
    if (bits < 1) {
        return TR_HW_INVALID_VALUE;
    }
    // With the check above this accepts 1 to 32; 0 and 33 are refused.
    return setField(&spi_config_t::bits_per_word, bits, 32);
}

int spi_GetWordLen(int* bits)
{
    return getField(&spi_config_t::bits_per_word, bits);
}

int spi_CreateMessage(uint32_t count)
{
    if (count == 0 || count > TR_SPI_MAX_PARTS) {
        return TR_HW_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(spi_mutex);
    spi.parts.clear();
    // Cleared before the resize, so a failed allocation leaves no message instead of an empty one.
    spi.has_message = false;
    // An exception must not escape through the C interface.
    try {
        spi.parts.resize(count);
    } catch (const std::bad_alloc&) {
        return TR_HW_BAD_ALLOC;
    }
    spi.has_message = true;
    return TR_HW_OK;
}

int spi_GetMessageLen(uint32_t* count)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    if (!spi.has_message) {
        return TR_HW_SPI_NO_MESSAGE;
    }
    *count = static_cast<uint32_t>(spi.parts.size());
    return TR_HW_OK;
}

// Fills one part with a copy of the caller's bytes, so the caller may reuse tx_buffer afterwards.
// Setting a part again frees its former buffers.
int spi_SetBufferForMessage(uint32_t msg, const uint8_t* tx_buffer, uint32_t length, bool init_rx_buffer,
                            uint8_t cs_change)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    int rc = TR_HW_OK;
    Part* part = partAt(msg, &rc);
    if (!part) {
        return rc;
    }
    if (length == 0) {
        return TR_HW_INVALID_VALUE;
    }
    // Both buffers are built in locals first: if tx succeeds and rx fails, the new tx is freed and
    // the part keeps its old contents.
    std::unique_ptr<uint8_t[]> tx;
    std::unique_ptr<uint8_t[]> rx;
    if (tx_buffer) {
        tx.reset(new (std::nothrow) uint8_t[length]);
        if (!tx) {
            return TR_HW_BAD_ALLOC;
        }
        std::copy(tx_buffer, tx_buffer + length, tx.get());
    }
    if (init_rx_buffer) {
        // The trailing parentheses zero the buffer, so it reads as zeros before a transfer.
        rx.reset(new (std::nothrow) uint8_t[length]());
        if (!rx) {
            return TR_HW_BAD_ALLOC;
        }
    }
    part->tx = std::move(tx);
    part->rx = std::move(rx);
    part->length = length;
    part->cs_change = cs_change ? 1 : 0;
    return TR_HW_OK;
}

// Lends the part's own buffer, null with length 0 if it has none. The pointer ends with the next
// spi_SetBufferForMessage on this part, a new message, spi_DestroyMessage or spi_Release.
int spi_GetRxBuffer(uint32_t msg, uint8_t** buffer, uint32_t* length)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    int rc = TR_HW_OK;
    const Part* part = partAt(msg, &rc);
    if (part) {
        *buffer = part->rx.get();
        *length = part->rx ? part->length : 0;
    }
    return rc;
}

// Lends the stored copy, so bytes changed through the pointer are those the next spi_ReadWrite
// passes on. It has the same lifetime as the receive buffer.
int spi_GetTxBuffer(uint32_t msg, uint8_t** buffer, uint32_t* length)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    int rc = TR_HW_OK;
    const Part* part = partAt(msg, &rc);
    if (part) {
        *buffer = part->tx.get();
        *length = part->tx ? part->length : 0;
    }
    return rc;
}

int spi_GetCSChangeState(uint32_t msg, bool* cs_change)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    int rc = TR_HW_OK;
    const Part* part = partAt(msg, &rc);
    if (part) {
        *cs_change = part->cs_change != 0;
    }
    return rc;
}

int spi_DestroyMessage(void)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    spi.parts.clear();
    spi.has_message = false;
    return TR_HW_OK;
}

int spi_ReadWrite(void)
{
    std::lock_guard<std::mutex> lock(spi_mutex);
    if (!spi.has_message) {
        return TR_HW_SPI_NO_MESSAGE;
    }
    if (spi.fd < 0) {
        return TR_HW_SPI_INIT;
    }
    // These records borrow the parts' buffers, so received bytes land where spi_GetRxBuffer finds
    // them. The mutex keeps the parts in place meanwhile.
    std::vector<spi_data_t> data(spi.parts.size());
    for (size_t i = 0; i < spi.parts.size(); ++i) {
        data[i].tx_buffer = spi.parts[i].tx.get();
        data[i].rx_buffer = spi.parts[i].rx.get();
        data[i].length = spi.parts[i].length;
        data[i].cs_change = spi.parts[i].cs_change;
    }
    spi_message_t message{data.data(), static_cast<int>(data.size())};
    return read_write_spi_buffers(spi.fd, &message);
}

} // extern "C"
