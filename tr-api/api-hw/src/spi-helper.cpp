// Configuration and transfers on a caller's spidev descriptor; no state.
#include <spi-helper.h>
#include <tr_hw.h>

#include <tr_diag.h>

#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/ioctl.h>

extern "C" {

int read_spi_configuration(int fd, spi_config_t* out)
{
    if (!out) {
        TR_ERROR("NULL config pointer");
        return TR_HW_SPI_NO_MESSAGE;
    }
    uint8_t mode = 0;
    if (ioctl(fd, SPI_IOC_RD_MODE, &mode) < 0) {
        TR_ERROR("Set SPI_IOC_RD_MODE");
        return TR_HW_SPI_GET;
    }
    out->raw_mode = mode;
    out->mode = mode & (SPI_CPHA | SPI_CPOL);
    out->ready = (mode & SPI_READY) ? 1 : 0;
    out->cs_high = (mode & SPI_CS_HIGH) ? 1 : 0;

    uint8_t lsb = 0;
    if (ioctl(fd, SPI_IOC_RD_LSB_FIRST, &lsb) < 0) {
        TR_ERROR("Set SPI_IOC_RD_LSB_FIRST");
        return TR_HW_SPI_GET;
    }
    // The kernel reports 1 (SPI_LSB_FIRST >> 3), older drivers 8: any bit set.
    out->lsb_first = lsb != 0 ? 1 : 0;

    uint8_t bits = 0;
    if (ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits) < 0) {
        TR_ERROR("Set SPI_IOC_RD_BITS_PER_WORD");
        return TR_HW_SPI_GET;
    }
    out->bits_per_word = bits == 0 ? 8 : bits;

    uint32_t speed = 0;
    if (ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) < 0) {
        TR_ERROR("Set SPI_IOC_RD_MAX_SPEED_HZ");
        return TR_HW_SPI_GET;
    }
    out->speed_hz = speed;
    return TR_HW_OK;
}

int write_spi_configuration(int fd, spi_config_t* cfg)
{
    if (!cfg) {
        TR_ERROR("NULL config pointer");
        return TR_HW_SPI_NO_MESSAGE;
    }
    uint8_t mode = cfg->raw_mode & 0x78;
    mode |= cfg->mode & (SPI_CPHA | SPI_CPOL);
    if (cfg->cs_high == 1) {
        mode |= SPI_CS_HIGH;
    }
    if (cfg->ready == 1) {
        mode |= SPI_READY;
    }
    if (ioctl(fd, SPI_IOC_WR_MODE, &mode) < 0) {
        TR_ERROR("SPI_IOC_WR_MODE failed: %s", strerror(errno));
        return TR_HW_SPI_SET;
    }
    uint8_t lsb = cfg->lsb_first == 1 ? 8 : 0;
    if (ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb) < 0) {
        TR_ERROR("SPI_IOC_WR_LSB_FIRST failed: %s", strerror(errno));
        return TR_HW_SPI_SET;
    }
    uint8_t bits = static_cast<uint8_t>(cfg->bits_per_word);
    if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0) {
        TR_ERROR("SPI_IOC_WR_BITS_PER_WORD failed: %s", strerror(errno));
        return TR_HW_SPI_SET;
    }
    uint32_t speed = cfg->speed_hz;
    if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0) {
        TR_ERROR("SPI_IOC_WR_MAX_SPEED_HZ failed: %s", strerror(errno));
        return TR_HW_SPI_SET;
    }
    cfg->raw_mode = mode;
    return TR_HW_OK;
}

int read_write_spi_buffers(int fd, spi_message_t* msg)
{
    // The request number carries count × 32 bytes in 14 bits: from 512 parts
    // on it would say 0 bytes, which the kernel takes as a finished no-op.
    if (!msg || !msg->parts || msg->count <= 0 || msg->count > TR_SPI_MAX_PARTS) {
        TR_ERROR("Invalid SPI message data");
        return TR_HW_SPI_NO_MESSAGE;
    }
    spi_ioc_transfer* transfers = new (std::nothrow) spi_ioc_transfer[msg->count]();
    if (!transfers) {
        TR_ERROR("Can't allocate memory for spi_ioc_transfer: %s", strerror(ENOMEM));
        return TR_HW_BAD_ALLOC;
    }
    for (int i = 0; i < msg->count; ++i) {
        const spi_data_t& part = msg->parts[i];
        transfers[i].tx_buf = reinterpret_cast<uintptr_t>(part.tx_buffer);
        transfers[i].rx_buf = reinterpret_cast<uintptr_t>(part.rx_buffer);
        transfers[i].len = part.length;
        transfers[i].cs_change = part.cs_change;
    }
    const int rc = ioctl(fd, SPI_IOC_MESSAGE(msg->count), transfers);
    const int error = errno;
    delete[] transfers;
    if (rc < 0) {
        TR_ERROR("SPI_IOC_MESSAGE failed: %d (%s)", error, strerror(error));
        return TR_HW_SPI_RW;
    }
    return TR_HW_OK;
}

} // extern "C"
