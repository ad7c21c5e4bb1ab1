/* Driver of the MCP47X6 single-channel I2C DACs (MCP4706 8-bit, MCP4716
 * 10-bit, MCP4726 12-bit) over the I2C functions of tr_hw.h, and the board's
 * external trigger level on the DAC at 0x60 of /dev/i2c-0.
 *
 * An object keeps a local copy of the chip's volatile and EEPROM settings;
 * the accessors touch only that copy and an object is meant for one thread.
 * readConfig, writeConfig and writeConfigAll each hold one process-wide
 * mutex for their whole transaction: it guards the I2C back end's current
 * device against other DAC objects only, not against other callers of
 * tr_I2C_InitDevice. */
#ifndef TR_MCP47X6_H
#define TR_MCP47X6_H

#include <stdint.h>

#include "tr_hw_export.h"

#ifdef __cplusplus
namespace TR_MCP47X6 {

enum mcp47x6_model {
    MCP4706 = 0, /* 8-bit */
    MCP4716 = 1, /* 10-bit */
    MCP4726 = 2  /* 12-bit */
};

/* Configuration bits, in the chip's layout. */
constexpr uint8_t MCP47X6_GAIN_MASK = 0x01;
constexpr uint8_t MCP47X6_PD_MASK = 0x06;
constexpr uint8_t MCP47X6_VREF_MASK = 0x18;

class TR_HW_API mcp47x6 {
public:
    mcp47x6(mcp47x6_model model, const char* device);
    mcp47x6(mcp47x6_model model, const char* device, uint8_t address);
    ~mcp47x6();
    mcp47x6(const mcp47x6&) = delete;
    mcp47x6& operator=(const mcp47x6&) = delete;

    /* Volatile and EEPROM contents into the local copy; false (copy kept)
     * when the chip did not answer in full. */
    bool readConfig();
    /* Volatile level, then volatile configuration. */
    bool writeConfig();
    /* Level and configuration to volatile memory and EEPROM. */
    bool writeConfigAll();

    void setGain(uint8_t g);
    uint8_t getGain() const;
    uint8_t getGainEeprom() const;
    void setPowerDown(uint8_t p);
    uint8_t getPowerDown() const;
    uint8_t getPowerDownEeprom() const;
    void setVReference(uint8_t v);
    uint8_t getVReferenc() const;
    uint8_t getVReferencEeprom() const;
    void setOutputLevel(uint16_t level);
    uint16_t getOutputLevel() const;
    uint16_t getOutputLevelEeprom() const;
    uint16_t getMaxLevel() const;

private:
    mcp47x6_model model;
    uint8_t address;
    char* device;
    uint8_t config;
    uint8_t config_eeprom;
    uint16_t level;
    uint16_t level_eeprom;
};

} // namespace TR_MCP47X6

extern "C" {
#endif

/* Trigger level in volts (the DAC output times 3): 0 success, 2 the DAC could
 * not be read, 3 the write failed or volts is not a number. */
TR_HW_API int tr_setExtTriggerLevel(float volts);
TR_HW_API int tr_getExtTriggerLevel(float* volts);

#ifdef __cplusplus
}
#endif

#endif
