/* Status LEDs through their sysfs trigger files (on: the kernel trigger, off:
 * "none") and the Ethernet PHY's LED function through an MII register of
 * "eth0". PHY accesses of the process are serialised by one mutex; trigger
 * files are opened per call without a lock. Codes are those of tr_hw.h. */
#ifndef TR_LED_SYSTEM_H
#define TR_LED_SYSTEM_H

#include <stdbool.h>
#include <stdint.h>

#include "tr_hw_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TR_LED_TRIGGER_PATH_SIZE 51

/* The trigger files; writable so that a board with another device tree can
 * name its own (before any LED call). */
TR_HW_API extern char mmc_Led_trigger[TR_LED_TRIGGER_PATH_SIZE];
TR_HW_API extern char heartbeat_Led_trigger[TR_LED_TRIGGER_PATH_SIZE];

TR_HW_API int led_GetMMCState(bool* on);
TR_HW_API int led_SetMMCState(bool on);
TR_HW_API int led_GetHeartBeatState(bool* on);
TR_HW_API int led_SetHeartBeatState(bool on);
TR_HW_API int led_GetEthState(bool* on);
TR_HW_API int led_SetEthState(bool on);

/* First line of path, at most size - 1 characters; 1 when a line was read. */
TR_HW_API int GetValueFromFile(const char* path, char* buffer, int size);
/* 1 when the whole text was written and the file closed without error. */
TR_HW_API int SetValueToFile(const char* path, const char* text);
/* 0 or a negated system error number. */
TR_HW_API int phy_read(uint16_t* value);
TR_HW_API int phy_write(uint16_t value);

#ifdef __cplusplus
}
#endif

#endif
