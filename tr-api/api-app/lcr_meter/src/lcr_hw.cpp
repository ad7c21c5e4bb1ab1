#include "lcr_hw.h"

#include <tr_board_api.h>
#include <tr_diag.h>
#include <tr_raw_value.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

namespace {

const char* const I2C_DEVICE = "/dev/i2c-0";
const int EXPANDER_ADDRESS = 0x20;
// Register address 0, then the 22 registers of the expander's bank-0 layout
// up to OLATB; the last four are GPIOA, GPIOB, OLATA, OLATB.
const size_t SHUNT_MESSAGE_SIZE = 23;

bool validShunt(int shunt)
{
    return shunt >= LCR_SHUNT_10 && shunt <= LCR_SHUNT_1M3;
}

} // namespace

int CLCRHardware::getModel()
{
    tr_HPeModels_t model = TR_HP_MODEL_1;
    if (tr_HPGetModel(&model) != 0) {
        TR_WARNING("Can't get board model\n");
        return TR_HP_MODEL_1;
    }
    // The API may write any int code, negative ones included: read it as an
    // int, not as the enumeration.
    return tr::rawValue(model);
}

lcr_error CLCRHardware::checkExtensionModuleConnection(bool quiet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int fd = ::open(I2C_DEVICE, O_RDWR);
    if (fd < 0) {
        if (!quiet)
            TR_WARNING("Cannot open the I2C device: %d", fd);
        m_connected = false;
        m_currentShunt = LCR_SHUNT_NONE;
        return LCR_ERR_I2C_OPEN;
    }
    const int selected = ::ioctl(fd, I2C_SLAVE, EXPANDER_ADDRESS);
    if (selected < 0) {
        ::close(fd);
        if (!quiet)
            TR_WARNING("Unable to set the I2C address: %d", selected);
        m_connected = false;
        m_currentShunt = LCR_SHUNT_NONE;
        return LCR_ERR_NOT_CONNECTED;
    }
    uint8_t byte = 0;
    // No byte read is no answer either.
    const ssize_t got = ::read(fd, &byte, 1);
    if (got != 1) {
        ::close(fd);
        if (!quiet)
            TR_WARNING("I2C address resolving failed: %d", static_cast<int>(got));
        m_connected = false;
        m_currentShunt = LCR_SHUNT_NONE;
        return LCR_ERR_DETECTION;
    }
    ::close(fd);
    m_connected = true;

    // Asked once per process; a failed query is not asked again.
    static const int model = getModel();
    if (model == TR_HP_MODEL_11 || model == TR_HP_MODEL_12) {
        m_connected = false;
        return LCR_ERR_DETECTION;
    }
    return LCR_OK;
}

bool CLCRHardware::isExtensionConnected(bool quiet)
{
    checkExtensionModuleConnection(quiet);
    return m_connected;
}

lcr_error CLCRHardware::setI2CShunt(lcr_shunt shunt)
{
    if (shunt == LCR_SHUNT_NONE)
        return LCR_ERR_HARDWARE;
    // A shift by a negative count or by 32 or more is undefined, and lines
    // 6 to 15 have no resistor.
    if (!validShunt(shunt))
        return LCR_ERR_INVALID_VALUE;
    // Before the lock: the check takes it itself.
    if (!m_connected) {
        checkExtensionModuleConnection(true);
        if (!m_connected)
            return LCR_ERR_NOT_CONNECTED;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    if (shunt == m_currentShunt)
        return LCR_OK;
    const int fd = ::open(I2C_DEVICE, O_RDWR);
    if (fd < 0) {
        TR_WARNING("Cannot open the I2C device: %d", fd);
        m_connected = false;
        m_currentShunt = LCR_SHUNT_NONE;
        return LCR_ERR_I2C_OPEN;
    }
    if (::ioctl(fd, I2C_SLAVE, EXPANDER_ADDRESS) < 0) {
        ::close(fd);
        TR_WARNING("Unable to set the I2C address");
        m_connected = false;
        m_currentShunt = LCR_SHUNT_NONE;
        return LCR_ERR_NOT_CONNECTED;
    }
    const uint16_t line = static_cast<uint16_t>(1u << shunt);
    uint8_t message[SHUNT_MESSAGE_SIZE] = {};      // register 0 on; IODIRA/B 0: all outputs
    message[19] = static_cast<uint8_t>(line);      // GPIOA
    message[20] = static_cast<uint8_t>(line >> 8); // GPIOB
    message[21] = static_cast<uint8_t>(line);      // OLATA
    message[22] = static_cast<uint8_t>(line >> 8); // OLATB
    // A short write leaves registers unset: as bad as none.
    if (::write(fd, message, sizeof message) != static_cast<ssize_t>(sizeof message)) {
        ::close(fd);
        TR_WARNING("Error I2C write");
        m_connected = false;
        m_currentShunt = LCR_SHUNT_NONE;
        return LCR_ERR_HARDWARE;
    }
    ::close(fd);
    m_currentShunt = shunt;
    return LCR_OK;
}

lcr_shunt CLCRHardware::getShunt() const
{
    return static_cast<lcr_shunt>(m_currentShunt.load());
}

double CLCRHardware::getShuntValue(lcr_shunt shunt) const
{
    if (validShunt(shunt))
        return G_SHUNT_TABLE[shunt];
    TR_WARNING("Value for shunt %d not defined", static_cast<int>(shunt));
    return 1.0;
}

double CLCRHardware::calibShunt(lcr_shunt shunt, float /*value*/) const
{
    if (shunt == LCR_SHUNT_NONE)
        return 1.0;
    return getShuntValue(shunt);
}
