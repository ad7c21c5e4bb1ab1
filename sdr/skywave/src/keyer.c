/* The CW keyer thread: keys the transmitter from the paddle inputs in
 * 1 ms ticks. Writes only bits 0 and 2-5 of tx_rst (byte stores). */
#include "skywave.h"

/* Turns the paddle contacts into timed key, sidetone and PTT bits. The thread polls once a
   millisecond while idle, then hands over to the straight or iambic routine, which blocks until
   its elements are sent. Nearly all waiting is done by repeating a 1 ms step that also reads the
   paddles into cw_memory, so taps made during an element are not lost. PTT outlasts the key by a
   hang time, counted down only by the steps that call hang_tick. */
enum {
    TX_RST_RUN = 0x01,
    TX_RST_KEY = 0x04,
    TX_RST_TONE = 0x08,
    TX_RST_PTT = 0x10,
    TX_RST_HOLD = 0x20
};
enum {
    DASH_BIT = 1,
    DOT_BIT = 2
};

/* Entry 0 is the latest paddle reading. Entry 1 gathers the bits seen since it was last reset, and
   decides what iambic sends next. */
static int cw_memory[2];

static int paddles(void)
{
    if (!atomic_load(&sw.cw_int_data))
        return 0;
    int g = fpga_rd8(sw_fpga.sts, STS_GPIO_IN);
    /* Input bit 1 becomes DASH_BIT and input bit 2 DOT_BIT: g = 0x04 gives p = 2, or 1 when
       reversed. */
    int p = ((g >> 1) & 1) | (((g >> 2) & 1) << 1);
    if (atomic_load(&sw.cw_reversed))
        p = ((p & 1) << 1) | (p >> 1);
    return p;
}

static int speed(void)
{
    return atomic_load(&sw.cw_speed);
}
static int dot(void)
{
    return sw_dot_ms(speed());
}
static int lead(void)
{
    int d = dot(), delay = atomic_load(&sw.cw_delay);
    return d < delay ? d : delay;
}
static int hang(void)
{
    int h = atomic_load(&sw.cw_hang);
    return h ? h : 10;
}

static void tick(void)
{
    sdr_sleep_ms(1);
}

static void hang_tick(void)
{
    tick();
    if (atomic_load(&sw.cw_ptt)) {
        /* The fetch returns the old count, hence the extra - 1. tx_mux_data falls last, so
           sw_transmit stays off the TX FIFO until the pulse is done. */
        if (atomic_fetch_sub(&sw.cw_ptt_delay, 1) - 1 <= 0) {
            fpga_clear_bits8(sw_fpga.cfg, CFG_TX_RST, TX_RST_HOLD);
            atomic_store(&sw.cw_ptt, 0);
            fpga_pulse8(sw_fpga.cfg, CFG_TX_RST, TX_RST_RUN);
            fpga_clear_bits8(sw_fpga.cfg, CFG_TX_RST, TX_RST_PTT);
            atomic_store(&sw.tx_mux_data, 0);
        }
    }
}

static void take(int p)
{
    cw_memory[0] = p;
    cw_memory[1] |= p;
}
static void sample(void)
{
    tick();
    take(paddles());
}
static void hang_sample(void)
{
    hang_tick();
    take(paddles());
}
static void mode_sample(void)
{
    tick();
    int p = paddles();
    take(p);
    /* In mode 1, releasing both paddles forgets earlier taps, so no further element follows. */
    if (atomic_load(&sw.cw_mode) == 1 && p == 0)
        cw_memory[1] = 0;
}
static void repeat(void (*f)(void), int n)
{
    for (int i = 0; i < n; ++i)
        f();
}

static void ptt_on(void)
{
    fpga_set_bits8(sw_fpga.cfg, CFG_TX_RST, TX_RST_HOLD);
    atomic_store(&sw.cw_ptt, 1);
    fpga_set_bits8(sw_fpga.cfg, CFG_TX_RST, TX_RST_PTT);
    atomic_store(&sw.tx_mux_data, 1);
}
static void sidetone_on(void)
{
    if (box.i2c_codec && atomic_load(&sw.dac_level_data))
        fpga_set_bits8(sw_fpga.cfg, CFG_TX_RST, TX_RST_TONE);
}
static void key_down(void)
{
    fpga_set_bits8(sw_fpga.cfg, CFG_TX_RST, TX_RST_KEY);
}
static void key_up(void)
{
    if (box.i2c_codec)
        fpga_clear_bits8(sw_fpga.cfg, CFG_TX_RST, TX_RST_TONE);
    repeat(sample, lead());
    fpga_clear_bits8(sw_fpga.cfg, CFG_TX_RST, TX_RST_KEY);
    atomic_store(&sw.cw_ptt_delay, hang());
}

/* The delay is taken off the key-down wait and given back by the lead in key_up. With a 48 ms dot
   and a delay of 8, the key is down for 40 + 8 ms, and the gap is 40 ms plus the next lead of 8. */
static void send_element(int bit)
{
    cw_memory[1] = 0;
    ptt_on();
    sidetone_on();
    repeat(mode_sample, lead());
    key_down();
    int len = bit == DOT_BIT ? dot() : sw_dash_ms(speed(), atomic_load(&sw.cw_weight));
    repeat(mode_sample, len - atomic_load(&sw.cw_delay));
    key_up();
    repeat(hang_sample, dot() - atomic_load(&sw.cw_delay));
    /* The paddle just served counts again only if it is still held now, while the other counts if
       touched at any time during the element. */
    cw_memory[1] &= ~bit;
    cw_memory[1] |= cw_memory[0];
}

static void iambic(void)
{
    cw_memory[1] = paddles();
    int bit = (cw_memory[1] & DOT_BIT) ? DOT_BIT : DASH_BIT;
    for (;;) {
        send_element(bit);
        if (cw_memory[1]) {
            int other = bit == DOT_BIT ? DASH_BIT : DOT_BIT;
            if (cw_memory[1] & other)
                bit = other;
            continue;
        }
        if (!atomic_load(&sw.cw_spacing))
            return;
        /* At speed 25 this waits 96 ms more. A tap in that time starts the next character after
           the wait. */
        repeat(hang_sample, 2400 / (speed() > 0 ? speed() : 1));
        if (!cw_memory[1])
            return;
        bit = (cw_memory[1] & DOT_BIT) ? DOT_BIT : DASH_BIT;
    }
}

static void straight(void)
{
    ptt_on();
    /* Bit 0 acts as a straight key, down for as long as it is held; the other paddle sends one
       dot. */
    if (cw_memory[0] & 1) {
        sidetone_on();
        repeat(mode_sample, lead());
        key_down();
        while (cw_memory[0] & 1) {
            tick();
            cw_memory[0] = paddles();
            if (!atomic_load(&sw.cw_int_data))
                break;
        }
        key_up();
        return;
    }
    sidetone_on();
    repeat(mode_sample, lead());
    key_down();
    int d = dot(), delay = atomic_load(&sw.cw_delay);
    if (d > delay)
        sdr_sleep_ms((unsigned)(d - delay));
    key_up();
    repeat(hang_sample, d - delay);
}

void* handler_keyer(void* arg)
{
    (void)arg;
    for (;;) {
        /* Runs even with the keyer disabled, as a PTT still hanging must be released. */
        hang_tick();
        if (!atomic_load(&sw.cw_int_data)) {
            cw_memory[0] = 0;
            continue;
        }
        cw_memory[0] = paddles();
        if (!cw_memory[0])
            continue;
        if (atomic_load(&sw.cw_mode))
            iambic();
        else
            straight();
    }
    return NULL;
}
