/* Codes, shunts and the records the LCR meter shares with its core and its
 * callers. C and C++.
 *
 * Values of these enumerations come from callers and from the core, so
 * each keeps every int representable (the *_INT_RANGE_ sentinels): an
 * unexpected number is a value to check, not undefined behaviour. */
#ifndef LCR_TYPES_H
#define LCR_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the LCR meter; lcrApp_LcrGetError gives their texts. */
typedef enum {
    LCR_OK = 0,
    LCR_ERR_I2C_OPEN = 1,      /* "Can't open i2c device" */
    LCR_ERR_NOT_CONNECTED = 2, /* "LCR extension not connected" */
    LCR_ERR_HARDWARE = 3,      /* "LCR undefined hardware error" */
    LCR_ERR_DETECTION = 4,     /* "LCR extension detection error" */
    LCR_ERR_INVALID_VALUE = 5, /* "Invalid value" */
    LCR_ERR_UNDEFINED = 6,     /* "LCR undefined error" */
    LCR_ERR_NOT_RUNNING = 7,   /* "Api is not running" */
    LCR_ERR_INT_RANGE_ = 0x7fffffff
} lcr_error;

/* The shunt resistor of the extension module; G_SHUNT_TABLE (lcr_hw.h)
 * holds their values. */
typedef enum {
    LCR_SHUNT_NONE = -1,
    LCR_SHUNT_10 = 0,
    LCR_SHUNT_100 = 1,
    LCR_SHUNT_1K = 2,
    LCR_SHUNT_10K = 3,
    LCR_SHUNT_100K = 4,
    LCR_SHUNT_1M3 = 5, /* 1.3 MOhm */
    LCR_SHUNT_INT_RANGE_ = 0x7fffffff
} lcr_shunt;

/* Which correction the core applies to its measurements. */
typedef enum {
    LCR_CALIB_NONE = 0,
    LCR_CALIB_OPEN = 1,
    LCR_CALIB_SHORT = 2,
    LCR_CALIB_INT_RANGE_ = 0x7fffffff
} calibration;

/* How the core picks the shunt: from the module's table or a value the
 * caller gives (lcrApp_LcrSetCustomShunt). */
typedef enum {
    LCR_SHUNT_MODE_TABLE = 0,
    LCR_SHUNT_MODE_CUSTOM = 1,
    LCR_SHUNT_MODE_INT_RANGE_ = 0x7fffffff
} lcr_shunt_mode;

/* One measurement as the core reports it. */
typedef struct {
    double frequency; /* Hz */
    double amplitude; /* |Z|, ohms */
    double phase;     /* degrees */
    double resistance;
    double reactance;
    double inductance;  /* H */
    double capacitance; /* F */
    double dissipation; /* D */
    double quality;     /* Q */
    double esr;         /* ohms */
} data_e;

#ifdef __cplusplus
}
#endif

#endif
