/* libtr-can: the board's CAN controllers can0 and can1 (SocketCAN).
 *
 * can_socket (socket_*): one raw CAN socket per interface, classic frames
 * with optional time-outs, error-frame reception and a list of acceptance
 * filters per interface, installed on request. can_control (control_*):
 * interface configuration through libsocketcan (netlink).
 *
 * Threads: the socket module's maps are not locked; use it from one thread
 * or serialise the calls. The control functions keep no state. Results are
 * 0 on success, else one of the TR_CAN_E* codes; outputs are written only
 * on success.
 */
#ifndef TR_CAN_H
#define TR_CAN_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TR_CAN_API __attribute__((visibility("default")))
#else
#define TR_CAN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: the whole vocabulary of both modules. */
enum {
    TR_CAN_OK = 0,
    TR_CAN_ECONTROL = 1,        /* start, stop or restart failed */
    TR_CAN_EINTERFACE = 4,      /* interface identifier other than 0 and 1 */
    TR_CAN_EBITRATE = 5,        /* bit rate or sample point */
    TR_CAN_EBITTIMING = 6,      /* bit timing or its limits */
    TR_CAN_ECLOCK = 7,          /* controller clock */
    TR_CAN_EBERR = 8,           /* bus error counters */
    TR_CAN_ERESTART_MS = 9,     /* automatic restart delay */
    TR_CAN_ESTATE = 10,         /* controller state */
    TR_CAN_EMODE = 11,          /* control mode */
    TR_CAN_ESOCKET = 13,        /* socket or interface lookup failed */
    TR_CAN_ECLOSE = 14,         /* close failed: the socket stays recorded */
    TR_CAN_EOPEN = 15,          /* already open */
    TR_CAN_EBIND = 16,          /* bind failed */
    TR_CAN_ENOTOPEN = 17,       /* interface not open */
    TR_CAN_ENULL = 18,          /* null data pointer */
    TR_CAN_EQUEUE_FULL = 19,    /* send queue full and no time-out */
    TR_CAN_ETIMEOUT = 20,       /* time-out */
    TR_CAN_EWAIT = 21,          /* wait failed */
    TR_CAN_EWRITE = 22,         /* write failed */
    TR_CAN_EFILTER_EXISTS = 23, /* (id, mask) already in the list */
    TR_CAN_ESET_FILTER = 24,    /* installing the filters failed */
    TR_CAN_EERROR_FRAMES = 25,  /* error-frame option failed */
    TR_CAN_ESHORT_READ = 26     /* a read returned other than 16 bytes */
};

typedef enum {
    TR_CAN_0 = 0,
    TR_CAN_1 = 1
} tr_can_interface_t;

typedef struct {
    uint32_t can_id;     /* 29 bits for extended frames, 11 bits otherwise */
    uint32_t can_id_raw; /* the identifier word as received, flags included */
    bool is_extended;    /* bit 31 */
    bool is_error;       /* bit 29 */
    bool is_rtr;         /* bit 30 */
    uint8_t can_dlc;     /* data bytes, at most 8 */
    uint8_t data[8];     /* the first can_dlc bytes are valid */
} tr_can_frame_t;

typedef struct {
    uint32_t tq, prop_seg, phase_seg1, phase_seg2, sjw, brp;
} tr_can_bittiming_t;

typedef struct {
    uint32_t tseg1_min, tseg1_max, tseg2_min, tseg2_max, sjw_max, brp_min, brp_max, brp_inc;
} tr_can_bittiming_limits_t;

typedef enum {
    TR_CAN_STATE_ERROR_ACTIVE = 0,
    TR_CAN_STATE_ERROR_WARNING = 1,
    TR_CAN_STATE_ERROR_PASSIVE = 2,
    TR_CAN_STATE_BUS_OFF = 3,
    TR_CAN_STATE_STOPPED = 4,
    TR_CAN_STATE_SLEEPING = 5
} tr_can_state_t;

/* SocketCAN control-mode bits, passed to the kernel unchanged. */
typedef uint32_t tr_can_mode_t;
#define TR_CAN_MODE_LOOPBACK 0x01u
#define TR_CAN_MODE_LISTEN_ONLY 0x02u
#define TR_CAN_MODE_TRIPLE_SAMPLING 0x04u
#define TR_CAN_MODE_ONE_SHOT 0x08u
#define TR_CAN_MODE_BERR_REPORTING 0x10u

/* ---- can_control: name is "can0" or "can1" -------------------------------- */
TR_CAN_API int control_Start(const char* name);
TR_CAN_API int control_Stop(const char* name);
TR_CAN_API int control_Restart(const char* name);
/* samplePoint -1: the driver chooses; 0 to 0.999: in tenths of a percent. */
TR_CAN_API int control_SetBitrateAndSamplePoint(const char* name, unsigned bitrate, float samplePoint);
TR_CAN_API int control_GetBitrateAndSamplePoint(const char* name, unsigned* bitrate, float* samplePoint);
TR_CAN_API int control_GetBitTiming(const char* name, tr_can_bittiming_t* timing);
TR_CAN_API int control_SetBitTiming(const char* name, tr_can_bittiming_t timing);
TR_CAN_API int control_GetBitTimingLimits(const char* name, tr_can_bittiming_limits_t* limits);
TR_CAN_API int control_GetClockFreq(const char* name, unsigned* hz);
TR_CAN_API int control_GetBusErrorCounters(const char* name, uint16_t* tx, uint16_t* rx);
TR_CAN_API int control_SetRestartMs(const char* name, unsigned ms);
TR_CAN_API int control_GetRestartMs(const char* name, unsigned* ms);
TR_CAN_API int control_GetCanState(const char* name, tr_can_state_t* state);
/* Sets (on) or clears the bits of mode, keeping the others as they are. */
TR_CAN_API int control_SetMode(const char* name, tr_can_mode_t mode, bool on);
/* *on: whether any bit of mode is set. */
TR_CAN_API int control_GetMode(const char* name, tr_can_mode_t mode, bool* on);

/* ---- can_socket ------------------------------------------------------------ */
TR_CAN_API int socket_Open(tr_can_interface_t iface);
TR_CAN_API int socket_Close(tr_can_interface_t iface);
/* Sends min(length, 8) bytes. timeoutMs 0: a full send queue returns
 * TR_CAN_EQUEUE_FULL; otherwise the whole send may take at most timeoutMs. */
TR_CAN_API int socket_Send(tr_can_interface_t iface, unsigned id, uint8_t* data, uint8_t length,
                           bool extended, bool rtr, unsigned timeoutMs);
/* timeoutMs 0 waits for a frame however long it takes. */
TR_CAN_API int socket_Read(tr_can_interface_t iface, unsigned timeoutMs, tr_can_frame_t* frame);
TR_CAN_API int socket_ShowErrorFrames(tr_can_interface_t iface, bool on);
TR_CAN_API int socket_AddFilter(tr_can_interface_t iface, unsigned id, unsigned mask);
TR_CAN_API int socket_RemoveFilter(tr_can_interface_t iface, unsigned id, unsigned mask);
TR_CAN_API int socket_ClearFilter(tr_can_interface_t iface);
/* Installs the interface's list (none made: nothing done; empty: nothing
 * is received); join: a frame must match every filter. */
TR_CAN_API int socket_SetFilter(tr_can_interface_t iface, bool join);

/* The real-time clock in milliseconds. */
TR_CAN_API double getClock(void);

#ifdef __cplusplus
}
#endif

#endif
