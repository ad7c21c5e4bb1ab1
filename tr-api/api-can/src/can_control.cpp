// can_control: interface configuration through libsocketcan (netlink).
// No state of its own; each call is one or two netlink round trips.
#include "tr_can.h"

#include <libsocketcan.h>

extern "C" {

// Wraps libsocketcan calls so that a failure of any kind comes back as one TR_CAN_E code for the
// setting concerned. Null pointers are tested first in each condition, and short-circuit
// evaluation then keeps the library from being called. Getters read into a zeroed local and copy
// it out only after success, so a caller's outputs stay untouched on failure. The kernel refuses
// changes to bit timing and modes while an interface is up, so callers stop it, configure it and
// start it again.
int control_Start(const char* name)
{
    return name && can_do_start(name) == 0 ? TR_CAN_OK : TR_CAN_ECONTROL;
}

int control_Stop(const char* name)
{
    return name && can_do_stop(name) == 0 ? TR_CAN_OK : TR_CAN_ECONTROL;
}

// libsocketcan performs this only for a controller that is bus-off with automatic restart
// disabled; otherwise the result is TR_CAN_ECONTROL.
int control_Restart(const char* name)
{
    return name && can_do_restart(name) == 0 ? TR_CAN_OK : TR_CAN_ECONTROL;
}

int control_SetBitrateAndSamplePoint(const char* name, unsigned bitrate, float samplePoint)
{
    if (!name)
        return TR_CAN_EBITRATE;
    // Only exactly -1 selects the driver's choice; other negative values fail the range test
    // below.
    if (samplePoint == -1.0f)
        return can_set_bitrate(name, bitrate) == 0 ? TR_CAN_OK : TR_CAN_EBITRATE;
    // The range in double precision (the float nearest 0.999 lies above it
    // and is refused); written so that NaN fails it too.
    const double sp = samplePoint;
    if (!(sp >= 0.0 && sp <= 0.999))
        return TR_CAN_EBITRATE;
    // The product in single precision: 0.7f gives 700.
    const float tenths = samplePoint * 1000.0f;
    // The cast drops the fraction: 0.8755 becomes 875 tenths of a percent.
    return can_set_bitrate_samplepoint(name, bitrate, static_cast<unsigned>(tenths)) == 0 ? TR_CAN_OK
                                                                                          : TR_CAN_EBITRATE;
}

// The kernel holds the sample point in tenths of a percent, so 875 is returned as 0.875.
int control_GetBitrateAndSamplePoint(const char* name, unsigned* bitrate, float* samplePoint)
{
    can_bittiming bt{};
    if (!name || !bitrate || !samplePoint || can_get_bittiming(name, &bt) != 0)
        return TR_CAN_EBITRATE;
    *bitrate = bt.bitrate;
    *samplePoint = static_cast<float>(bt.sample_point) / 1000;
    return TR_CAN_OK;
}

int control_GetBitTiming(const char* name, tr_can_bittiming_t* timing)
{
    can_bittiming bt{};
    if (!name || !timing || can_get_bittiming(name, &bt) != 0)
        return TR_CAN_EBITTIMING;
    *timing = tr_can_bittiming_t{bt.tq, bt.prop_seg, bt.phase_seg1, bt.phase_seg2, bt.sjw, bt.brp};
    return TR_CAN_OK;
}

int control_SetBitTiming(const char* name, tr_can_bittiming_t timing)
{
    if (!name)
        return TR_CAN_EBITTIMING;
    // The bit rate stays 0 on purpose: the kernel takes the timing from tq and the segments only
    // when no bit rate comes with it.
    can_bittiming bt{};
    bt.tq = timing.tq;
    bt.prop_seg = timing.prop_seg;
    bt.phase_seg1 = timing.phase_seg1;
    bt.phase_seg2 = timing.phase_seg2;
    bt.sjw = timing.sjw;
    bt.brp = timing.brp;
    return can_set_bittiming(name, &bt) == 0 ? TR_CAN_OK : TR_CAN_EBITTIMING;
}

int control_GetBitTimingLimits(const char* name, tr_can_bittiming_limits_t* limits)
{
    can_bittiming_const c{};
    if (!name || !limits || can_get_bittiming_const(name, &c) != 0)
        return TR_CAN_EBITTIMING;
    *limits = tr_can_bittiming_limits_t{c.tseg1_min, c.tseg1_max, c.tseg2_min, c.tseg2_max,
                                        c.sjw_max,   c.brp_min,   c.brp_max,   c.brp_inc};
    return TR_CAN_OK;
}

int control_GetClockFreq(const char* name, unsigned* hz)
{
    can_clock clock{};
    if (!name || !hz || can_get_clock(name, &clock) != 0)
        return TR_CAN_ECLOCK;
    *hz = clock.freq;
    return TR_CAN_OK;
}

// Both outputs are required; a caller interested in one counter must still pass the other pointer.
int control_GetBusErrorCounters(const char* name, uint16_t* tx, uint16_t* rx)
{
    can_berr_counter counters{};
    if (!name || !tx || !rx || can_get_berr_counter(name, &counters) != 0)
        return TR_CAN_EBERR;
    *tx = counters.txerr;
    *rx = counters.rxerr;
    return TR_CAN_OK;
}

int control_SetRestartMs(const char* name, unsigned ms)
{
    return name && can_set_restart_ms(name, ms) == 0 ? TR_CAN_OK : TR_CAN_ERESTART_MS;
}

int control_GetRestartMs(const char* name, unsigned* ms)
{
    __u32 value = 0;
    if (!name || !ms || can_get_restart_ms(name, &value) != 0)
        return TR_CAN_ERESTART_MS;
    *ms = value;
    return TR_CAN_OK;
}

int control_GetCanState(const char* name, tr_can_state_t* state)
{
    int value = 0;
    // The range is checked before the cast, so a state beyond the enum, such as 6, is an error and
    // not an invalid enum value.
    if (!name || !state || can_get_state(name, &value) != 0 || value < 0 || value > TR_CAN_STATE_SLEEPING)
        return TR_CAN_ESTATE;
    *state = static_cast<tr_can_state_t>(value);
    return TR_CAN_OK;
}

int control_SetMode(const char* name, tr_can_mode_t mode, bool on)
{
    can_ctrlmode current{};
    if (!name || can_get_ctrlmode(name, &current) != 0)
        return TR_CAN_EMODE;
    can_ctrlmode wanted{};
    wanted.mask = mode;
    // The kernel changes only the bits in mask; the others are carried over from the current
    // flags. With flags 0x05, switching 0x02 on gives 0x07, and switching 0x04 off gives 0x01.
    wanted.flags = (current.flags & ~mode) | (on ? mode : 0);
    return can_set_ctrlmode(name, &wanted) == 0 ? TR_CAN_OK : TR_CAN_EMODE;
}

// With several bits in mode one match is enough: flags 0x02 and mode 0x03 give true. A mode of 0
// gives false.
int control_GetMode(const char* name, tr_can_mode_t mode, bool* on)
{
    can_ctrlmode current{};
    if (!name || !on || can_get_ctrlmode(name, &current) != 0)
        return TR_CAN_EMODE;
    *on = (current.flags & mode) != 0;
    return TR_CAN_OK;
}

} // extern "C"
