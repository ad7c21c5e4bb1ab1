// MCP47X6 DAC driver over the facade's I2C functions.
#include <mcp47x6.h>
#include <tr_hw.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace TR_MCP47X6 {

// The facade's I2C back end has one current device: a DAC transaction selects
// its own and keeps it for all its transfers.
std::mutex g_mcp_i2c_mutex;

namespace {

constexpr uint8_t config_mask = 0x1F;
constexpr uint8_t cmd_write_volatile_config = 0x80;
constexpr uint8_t cmd_write_all = 0x60;

// Bytes the chip answers a read with: volatile and EEPROM sets of
// configuration and data.
int replyLength(mcp47x6_model model)
{
    return model == MCP4706 ? 4 : 6;
}

char* copyOf(const char* text)
{
    if (!text) {
        return nullptr;
    }
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

// Selects the device in force mode: the board's kernel may hold the address.
bool select(const char* device, uint8_t address)
{
    return device && tr_I2C_InitDevice(device, address) == TR_HW_OK && tr_I2C_setForceMode(true) == TR_HW_OK;
}

} // namespace

mcp47x6::mcp47x6(mcp47x6_model model, const char* device) : mcp47x6(model, device, 0x60) {}

mcp47x6::mcp47x6(mcp47x6_model model, const char* device, uint8_t address)
    : model(model), address(address), device(copyOf(device)), config(0), config_eeprom(0), level(0),
      level_eeprom(0)
{}

mcp47x6::~mcp47x6()
{
    std::free(device);
}

bool mcp47x6::readConfig()
{
    std::lock_guard<std::mutex> lock(g_mcp_i2c_mutex);
    if (!select(device, address)) {
        return false;
    }
    uint8_t buffer[8] = {};
    int length = sizeof buffer;
    // A short or failed read would decode stale bytes as the chip's state.
    if (tr_I2C_SMBUS_ReadBuffer(0, buffer, &length) != TR_HW_OK || length < replyLength(model)) {
        return false;
    }
    config = buffer[0] & config_mask;
    if (model == MCP4706) {
        level = buffer[1];
        config_eeprom = buffer[2] & config_mask;
        level_eeprom = buffer[3];
    } else {
        const int shift = model == MCP4716 ? 6 : 4;
        level = static_cast<uint16_t>(((buffer[1] << 8) | buffer[2]) >> shift);
        config_eeprom = buffer[3] & config_mask;
        level_eeprom = static_cast<uint16_t>(((buffer[4] << 8) | buffer[5]) >> shift);
    }
    return true;
}

bool mcp47x6::writeConfig()
{
    std::lock_guard<std::mutex> lock(g_mcp_i2c_mutex);
    if (!select(device, address)) {
        return false;
    }
    // Fast write: power-down bits and the level's high bits, then its low bits.
    uint8_t first = static_cast<uint8_t>((config & MCP47X6_PD_MASK) << 3);
    uint8_t second = 0;
    switch (model) {
    case MCP4706: second = static_cast<uint8_t>(level); break;
    case MCP4716:
        first |= (level >> 6) & 0x0F;
        second = static_cast<uint8_t>((level << 2) & 0xFF);
        break;
    case MCP4726:
        first |= (level >> 8) & 0x0F;
        second = static_cast<uint8_t>(level & 0xFF);
        break;
    }
    const int level_rc = tr_I2C_SMBUS_Write(first, second);
    const int config_rc = tr_I2C_SMBUS_WriteCommand(cmd_write_volatile_config | (config & config_mask));
    return level_rc == TR_HW_OK && config_rc == TR_HW_OK;
}

bool mcp47x6::writeConfigAll()
{
    uint16_t value = 0;
    switch (model) {
    case MCP4706: value = static_cast<uint16_t>(level << 8); break;
    case MCP4716: value = static_cast<uint16_t>(level << 6); break;
    case MCP4726: value = static_cast<uint16_t>(level << 4); break;
    }
    std::lock_guard<std::mutex> lock(g_mcp_i2c_mutex);
    if (!select(device, address)) {
        return false;
    }
    // SMBus sends a word low byte first; the chip takes its data high byte
    // first.
    const uint16_t wire = static_cast<uint16_t>((value >> 8) | (value << 8));
    return tr_I2C_SMBUS_WriteWord(static_cast<uint8_t>(cmd_write_all | config), wire) == TR_HW_OK;
}

void mcp47x6::setGain(uint8_t g)
{
    config = static_cast<uint8_t>((config & ~MCP47X6_GAIN_MASK) | (g & MCP47X6_GAIN_MASK));
}

uint8_t mcp47x6::getGain() const
{
    return config & MCP47X6_GAIN_MASK;
}

uint8_t mcp47x6::getGainEeprom() const
{
    return config_eeprom & MCP47X6_GAIN_MASK;
}

void mcp47x6::setPowerDown(uint8_t p)
{
    config = static_cast<uint8_t>((config & ~MCP47X6_PD_MASK) | (p & MCP47X6_PD_MASK));
}

uint8_t mcp47x6::getPowerDown() const
{
    return config & MCP47X6_PD_MASK;
}

uint8_t mcp47x6::getPowerDownEeprom() const
{
    return config_eeprom & MCP47X6_PD_MASK;
}

void mcp47x6::setVReference(uint8_t v)
{
    config = static_cast<uint8_t>((config & ~MCP47X6_VREF_MASK) | (v & MCP47X6_VREF_MASK));
}

uint8_t mcp47x6::getVReferenc() const
{
    return config & MCP47X6_VREF_MASK;
}

uint8_t mcp47x6::getVReferencEeprom() const
{
    return config_eeprom & MCP47X6_VREF_MASK;
}

void mcp47x6::setOutputLevel(uint16_t value)
{
    level = value;
}

uint16_t mcp47x6::getOutputLevel() const
{
    return level;
}

uint16_t mcp47x6::getOutputLevelEeprom() const
{
    return level_eeprom;
}

uint16_t mcp47x6::getMaxLevel() const
{
    switch (model) {
    case MCP4706: return 255;
    case MCP4716: return 1023;
    case MCP4726: return 4095;
    }
    return 0;
}

} // namespace TR_MCP47X6
