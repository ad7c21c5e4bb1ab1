/* Cooler control library: records, result codes and the flat C interface to a
 * PTCC thermoelectric cooler controller and its optional LabM detection
 * module. Records are filled into storage the caller owns; a failed read
 * leaves the caller's record as it was. */
#ifndef TR_PTCC_H
#define TR_PTCC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) && !defined(SWIG)
#define TR_PTCC_API __attribute__((visibility("default")))
#else
#define TR_PTCC_API
#endif

#define TR_PTCC_DEFAULT_BAUDRATE 57600
#define TR_PTCC_THROTTLE_MS 550
#define TR_PTCC_TIMEOUT_MS 2000
#define TR_PTCC_STR_LEN 64

typedef enum tr_ptcc_error {
    TR_PTCC_OK = 0,
    TR_PTCC_ENOINIT = 1,
    TR_PTCC_EOPEN = 2,
    TR_PTCC_EIO = 3,
    TR_PTCC_ETIMEOUT = 4,
    TR_PTCC_ERESP = 5,
    TR_PTCC_EIP = 6,
    TR_PTCC_ERANGE = 7,
    TR_PTCC_ENOTSUP = 8,
    TR_PTCC_ENODEV = 9,
    TR_PTCC_EPYTHON = 10
} tr_ptcc_error;

typedef enum tr_ptcc_module_t {
    TR_PTCC_MODULE_NONE = 0,
    TR_PTCC_MODULE_NOMEM = 1,
    TR_PTCC_MODULE_MEM = 2,
    TR_PTCC_MODULE_LAB_M = 3
} tr_ptcc_module_t;

typedef enum tr_ptcc_ctrl_t {
    TR_PTCC_CTRL_AUTO = 0,
    TR_PTCC_CTRL_OFF = 1,
    TR_PTCC_CTRL_ON = 2
} tr_ptcc_ctrl_t;

typedef enum tr_ptcc_register_t {
    TR_PTCC_REG_DEFAULT = 0,
    TR_PTCC_REG_USER_SET = 1,
    TR_PTCC_REG_USER_MIN = 2,
    TR_PTCC_REG_USER_MAX = 3
} tr_ptcc_register_t;

typedef enum tr_ptcc_trans_t {
    TR_PTCC_TRANS_LOW = 0,
    TR_PTCC_TRANS_HIGH = 1
} tr_ptcc_trans_t;

typedef enum tr_ptcc_coupling_t {
    TR_PTCC_COUPLING_AC = 0,
    TR_PTCC_COUPLING_DC = 1
} tr_ptcc_coupling_t;

typedef enum tr_ptcc_bw_t {
    TR_PTCC_BW_LOW = 0,
    TR_PTCC_BW_MID = 1,
    TR_PTCC_BW_HIGH = 2
} tr_ptcc_bw_t;

/* One monitor sample of the controller. */
typedef struct tr_ptcc_monitor_t {
    float t_det;      /* detector temperature, K */
    float t_int;      /* controller internal temperature, degrees C */
    float i_tec;      /* TEC current, A */
    float u_tec;      /* TEC voltage, V */
    float i_sup_plus; /* module supply currents, A */
    float i_sup_minus;
    float u_sup_plus; /* module supply voltages, V */
    float u_sup_minus;
    float i_fan;         /* fan current, A */
    float th_resistance; /* thermistor resistance, ohm */
    uint32_t pwm;
    uint8_t status; /* see tr_PtccGetStatusText, tr_PtccIsErrorStatus */
    bool supply_on;
    bool fan_on;
    int64_t timestamp; /* ms of the monotonic clock */
    bool valid;
} tr_ptcc_monitor_t;

/* One parameter register of the controller. */
typedef struct tr_ptcc_params_t {
    float setpoint;    /* K */
    float i_tec_max;   /* A */
    float u_sup_plus;  /* V */
    float u_sup_minus; /* V */
    uint32_t pwm;
    tr_ptcc_ctrl_t supply_ctrl;
    tr_ptcc_ctrl_t fan_ctrl;
    tr_ptcc_ctrl_t tec_ctrl;
    bool valid;
} tr_ptcc_params_t;

typedef struct tr_ptcc_limits_t {
    float setpoint_min; /* K */
    float setpoint_max;
    float i_tec_max_min; /* A */
    float i_tec_max_max;
    bool valid; /* read, and setpoint_min < setpoint_max */
} tr_ptcc_limits_t;

/* One monitor sample of a LabM detection module. */
typedef struct tr_ptcc_labm_monitor_t {
    float u_sup_plus; /* V */
    float u_sup_minus;
    float u_fan;
    float i_tec_plus; /* A */
    float i_tec_minus;
    float u_th1; /* V */
    float u_th2;
    float u_det;
    float u_1st;
    float u_out;
    float temperature; /* enclosure, degrees C */
    int64_t timestamp; /* ms of the monotonic clock */
    bool valid;
} tr_ptcc_labm_monitor_t;

/* One parameter register of a LabM module. */
typedef struct tr_ptcc_labm_params_t {
    float det_bias_u; /* V */
    float det_bias_i; /* A */
    float offset;     /* V */
    float gain;       /* V/V, meaningful only when gain_known */
    uint32_t gain_code;
    bool gain_known;
    uint32_t varactor;
    tr_ptcc_trans_t transimpedance;
    tr_ptcc_coupling_t coupling;
    tr_ptcc_bw_t bandwidth;
    bool valid;
} tr_ptcc_labm_params_t;

typedef struct tr_ptcc_labm_limits_t {
    float det_bias_u_min; /* V */
    float det_bias_u_max;
    float det_bias_i_min; /* A */
    float det_bias_i_max;
    float offset_min; /* V */
    float offset_max;
    uint32_t varactor_min;
    uint32_t varactor_max;
    bool valid; /* read, and varactor_min < varactor_max */
} tr_ptcc_labm_limits_t;

typedef struct tr_ptcc_device_iden_t {
    char type[TR_PTCC_STR_LEN];
    char name[TR_PTCC_STR_LEN];
    char serial[TR_PTCC_STR_LEN];
    uint32_t firmware_version;
    uint32_t hardware_version;
    bool valid;
} tr_ptcc_device_iden_t;

typedef struct tr_ptcc_module_iden_t {
    char type[TR_PTCC_STR_LEN];
    char name[TR_PTCC_STR_LEN];
    char detector_name[TR_PTCC_STR_LEN];
    char serial[TR_PTCC_STR_LEN];
    char detector_serial[TR_PTCC_STR_LEN];
    uint32_t cool_time; /* s */
    bool valid;
} tr_ptcc_module_iden_t;

/* Connection. A null device probes every candidate port. */
TR_PTCC_API tr_ptcc_error tr_PtccInitEx(const char* device, uint32_t baudrate);
TR_PTCC_API tr_ptcc_error tr_PtccInit(void);
TR_PTCC_API tr_ptcc_error tr_PtccInitDevice(const char* device);
TR_PTCC_API tr_ptcc_error tr_PtccRelease(void);
TR_PTCC_API tr_ptcc_error tr_PtccIsConnected(bool* connected);
TR_PTCC_API tr_ptcc_error tr_PtccGetDevicePath(char* buffer, size_t size);
TR_PTCC_API tr_ptcc_error tr_PtccGetModuleType(tr_ptcc_module_t* type);
/* Port paths separated by "\n"; count is taken from the whole, uncut list. */
TR_PTCC_API tr_ptcc_error tr_PtccListPorts(char* buffer, size_t size, size_t* count);
TR_PTCC_API tr_ptcc_error tr_PtccSetThrottle(uint32_t ms);
TR_PTCC_API tr_ptcc_error tr_PtccSetTimeout(uint32_t ms);

/* Controller. */
TR_PTCC_API tr_ptcc_error tr_PtccReadMonitor(tr_ptcc_monitor_t* monitor);
/* Latest sample of the background poller; no device traffic. */
TR_PTCC_API tr_ptcc_error tr_PtccGetMonitor(tr_ptcc_monitor_t* monitor);
TR_PTCC_API tr_ptcc_error tr_PtccStartMonitoring(uint32_t period_ms);
TR_PTCC_API tr_ptcc_error tr_PtccStopMonitoring(void);
TR_PTCC_API tr_ptcc_error tr_PtccGetTemperature(float* kelvin);
TR_PTCC_API tr_ptcc_error tr_PtccGetParams(tr_ptcc_register_t reg, tr_ptcc_params_t* params);
TR_PTCC_API tr_ptcc_error tr_PtccGetSetpoint(float* kelvin);
TR_PTCC_API tr_ptcc_error tr_PtccGetLimits(tr_ptcc_limits_t* limits);
TR_PTCC_API tr_ptcc_error tr_PtccSetSetpoint(float kelvin);
TR_PTCC_API tr_ptcc_error tr_PtccSetMaxCurrent(float amperes);
TR_PTCC_API tr_ptcc_error tr_PtccSetCooler(tr_ptcc_ctrl_t mode);
TR_PTCC_API tr_ptcc_error tr_PtccSetFan(tr_ptcc_ctrl_t mode);
TR_PTCC_API tr_ptcc_error tr_PtccSetSupply(tr_ptcc_ctrl_t mode, float u_plus, float u_minus);
TR_PTCC_API tr_ptcc_error tr_PtccSetPwm(uint32_t value);
TR_PTCC_API tr_ptcc_error tr_PtccGetErrorCount(uint64_t* count);

/* LabM detection module. */
TR_PTCC_API tr_ptcc_error tr_PtccReadLabMMonitor(tr_ptcc_labm_monitor_t* monitor);
TR_PTCC_API tr_ptcc_error tr_PtccGetLabMMonitor(tr_ptcc_labm_monitor_t* monitor);
TR_PTCC_API tr_ptcc_error tr_PtccGetLabMParams(tr_ptcc_register_t reg, tr_ptcc_labm_params_t* params);
TR_PTCC_API tr_ptcc_error tr_PtccGetLabMLimits(tr_ptcc_labm_limits_t* limits);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMDetectorBiasVoltage(float volts);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMDetectorBiasCurrent(float amperes);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMOffset(float volts);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMGain(float gain);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMGainCode(uint32_t code);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMVaractor(uint32_t code);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMTransimpedance(tr_ptcc_trans_t value);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMCoupling(tr_ptcc_coupling_t value);
TR_PTCC_API tr_ptcc_error tr_PtccSetLabMBandwidth(tr_ptcc_bw_t value);
/* Stores the number of gains into count and the first min(count, capacity)
 * of them into values; null values with capacity 0 only counts. */
TR_PTCC_API tr_ptcc_error tr_PtccGetLabMGainValues(float* values, size_t capacity, size_t* count);

/* Identification and texts. Returned texts live in static or thread-local
 * storage and stay valid until the same thread calls the same function. */
TR_PTCC_API tr_ptcc_error tr_PtccGetDeviceIden(tr_ptcc_device_iden_t* iden);
TR_PTCC_API tr_ptcc_error tr_PtccGetModuleIden(tr_ptcc_module_iden_t* iden);
TR_PTCC_API const char* tr_PtccGetStatusText(uint8_t status);
TR_PTCC_API tr_ptcc_error tr_PtccIsErrorStatus(uint8_t status, bool* is_error);
TR_PTCC_API const char* tr_PtccGetErrorText(tr_ptcc_error code);
/* Why the calling thread's last device call failed, kept when the poller
 * reads meanwhile. After a successful call of its own, a thread gets the text
 * of the latest call of any thread, the poller's included: empty when that
 * one succeeded. */
TR_PTCC_API const char* tr_PtccGetLastPythonError(void);
TR_PTCC_API const char* tr_PtccGetVersion(void);
TR_PTCC_API const char* tr_PtccGetProtocolRevision(void);

#ifdef __cplusplus
}
#endif

#endif
