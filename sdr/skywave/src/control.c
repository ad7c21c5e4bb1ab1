/* C&C decoding and the external boxes (main thread only). */
#include <math.h>
#include <string.h>

#include "skywave.h"

/* Decodes C&C sets into FPGA registers, atomics in sw, and words for the I2C and serial boxes. The
   box structure records which boxes answered, the words last sent and the inputs of words built
   later. sw_boxes_init must run first, then sw_probe, then process_ep2 for each set. Simple words
   go out at once when they change; the Alex, misc and nucleo words depend on several commands, so
   those only raise update flags. sw_box_writers, called after a packet's sets, then sends each due
   word once. */
sw_boxes box;

/* Clearing the structure marks each box absent and zeroes the remembered words. The two DAC words
   start at 0x0FFF, which sw_probe then sends. */
void sw_boxes_init(void)
{
    memset(&box, 0, sizeof box);
    box.i2c_dac0_data = 0x0FFF;
    box.i2c_dac1_data = 0x0FFF;
    box.uart_fd = -1;
    sw_calc_log_lookup(box.log_table_lookup);
}

/* Writes to address 0x20 bypass this helper, because they pass 1 as the second argument of
   sw_i2c_write. */
static int wr(uint8_t addr, const uint8_t* b, size_t n)
{
    return sw_i2c_write(addr, 0, b, n);
}

#define WRITE(addr, ...)                                                                                     \
    do {                                                                                                     \
        const uint8_t bytes_[] = {__VA_ARGS__};                                                              \
        (void)wr((addr), bytes_, sizeof bytes_);                                                             \
    } while (0)

/* A write that returns more than 0 marks the box as present. At 0x20 to 0x23 the second write,
   with 0x06, follows only if the first was answered. */
void sw_probe(void)
{
    static const uint8_t b020[] = {0x02, 0, 0}, b060[] = {0x06, 0, 0};
    if (sw_i2c_write(0x20, 1, b020, 3) > 0) {
        box.i2c_pene = 1;
        (void)sw_i2c_write(0x20, 1, b060, 3);
    }
    if (wr(0x21, b020, 3) > 0) {
        box.i2c_alex = 1;
        (void)wr(0x21, b060, 3);
    }
    if (wr(0x22, b020, 3) > 0) {
        box.i2c_level = 1;
        (void)wr(0x22, b060, 3);
    }
    if (wr(0x23, b020, 3) > 0) {
        box.i2c_misc = 1;
        (void)wr(0x23, b060, 3);
    }
    static const uint8_t drive[] = {0xA9, 0, 0};
    box.i2c_drive = wr(0x28, drive, 3) > 0;
    uint8_t dac[2] = {(uint8_t)(box.i2c_dac0_data >> 8), (uint8_t)box.i2c_dac0_data};
    box.i2c_dac0 = wr(0x60, dac, 2) > 0;
    dac[0] = (uint8_t)(box.i2c_dac1_data >> 8);
    dac[1] = (uint8_t)box.i2c_dac1_data;
    box.i2c_dac1 = wr(0x61, dac, 2) > 0;
    uint8_t ard[3] = {0x01, (uint8_t)box.i2c_ard_frx1_data, (uint8_t)(box.i2c_ard_frx1_data >> 8)};
    box.i2c_arduino = wr(0x40, ard, 3) > 0;
    static const uint8_t nucleo[] = {0x00, 0x00, 0x10, 0x02, 0x00};
    box.i2c_nucleo = wr(0x55, nucleo, 5) > 0;
    static const uint8_t reset[] = {0x1E, 0x00};
    if (wr(0x1A, reset, 2) > 0) {
        box.i2c_codec = 1;
        static const uint8_t init[][2] = {{0x0C, 0x51}, {0x12, 0x00}, {0x04, 0x6F},
                                          {0x06, 0x6F}, {0x08, 0x14}, {0x0A, 0x00},
                                          {0x0E, 0x42}, {0x12, 0x01}, {0x0C, 0x41}};
        /* Order matters: 0x12 is set to 0 before the registers in the middle and to 1 after them,
           and 0x0C gets its final value last. Register 0x08 starts at 0x14, the base to which
           address9 adds the boost bit. */
        for (size_t i = 0; i < sizeof init / sizeof init[0]; ++i)
            (void)wr(0x1A, init[i], 2);
    }
}

static uint32_t be32(const uint8_t* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* A changed frequency: the boxes that follow it are due. */
static void freq_changed(void)
{
    /* Alex is marked without a presence test, since alex_write makes its own check; nothing is
       sent from here. */
    box.alex_update = 1;
    if (box.i2c_misc)
        box.misc_update = 1;
    if (box.i2c_nucleo)
        box.nucleo_update = 1;
}

/* Compares whole kilohertz, so tuning within one sends nothing: 7097500 becomes 7097, sent as
   0xB9, 0x1B. The presence test is made here, whereas arduino24 and arduino16 leave it to their
   callers. */
static void arduino_freq(uint8_t reg, uint32_t* last, uint32_t f)
{
    uint32_t khz = (f / 1000) & 0xFFFF;
    if (box.i2c_arduino && khz != *last) {
        *last = khz;
        WRITE(0x40, reg, (uint8_t)khz, (uint8_t)(khz >> 8));
    }
}

static void arduino24(uint8_t reg, uint32_t* last, uint32_t v)
{
    v &= 0xFFFFFF;
    if (v != *last) {
        *last = v;
        WRITE(0x40, reg, (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16));
    }
}

static void arduino16(uint8_t reg, uint32_t* last, uint32_t v)
{
    v &= 0xFFFF;
    if (v != *last) {
        *last = v;
        WRITE(0x40, reg, (uint8_t)v, (uint8_t)(v >> 8));
    }
}

static void pulse_lo(void)
{
    /* Callers pulse only after the RX1 and RX2 increments have been made equal. */
    fpga_pulse8(sw_fpga.cfg, CFG_LO_RST, 0x03);
}

static void address0(const uint8_t* c)
{
    uint8_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4];
    atomic_store(&sw.receivers, ((c4 >> 3) & 7) + 1);
    int sync = (c4 >> 7) & 1;
    /* The exchange returns the previous flag, so RX2 takes over RX1's increment once, when sync
       turns on; process_ep2 keeps the two equal after that. */
    int was = atomic_exchange(&sw.rx_sync_data, sync);
    atomic_store(&sw.tx_eer_data, c2 & 1);
    int rate = c1 & 3;
    atomic_store(&sw.rate, rate);
    if (sync && !was) {
        fpga_wr32(sw_fpga.cfg, CFG_RX_FREQ + 4, fpga_rd32(sw_fpga.cfg, CFG_RX_FREQ));
        pulse_lo();
    }
    int transmitting = (c0 & 1) || (fpga_rd8(sw_fpga.sts, STS_GPIO_IN) & 1);
    /* Bit 1 is 0 while transmitting. Otherwise attenuation 0 forces it to 1, and any other
       attenuation lets bit 2 of C3 decide. */
    int bit1 = transmitting ? 0 : (atomic_load(&sw.rx_att_data) == 0 ? 1 : (c3 >> 2) & 1);
    fpga_wr8(sw_fpga.cfg, CFG_GPIO_OUT,
             (uint8_t)((c0 & 1) | (bit1 << 1) | (((c2 >> 1) & 0xF) << 4) | ((c3 & 3) << 2)));
    static const uint16_t rates[4] = {1000, 500, 250, 125};
    fpga_wr16(sw_fpga.cfg, CFG_RX_RATE, rates[rate]);

    /* Alex word 0: a change (MOX, antennas) must reach the relays now, not at
     * the next frequency change. */
    uint16_t a0 = (uint16_t)((c0 & 1) | ((c3 & 3) << 1) | (c3 & 0xE0) | ((c4 & 3) << 8));
    /* sw_box_writers may have set bit 0 for cw_ptt, so a set without MOX differs here and clears
       it again. */
    if (a0 != box.alex_data_0) {
        box.alex_data_0 = a0;
        box.alex_update = 1;
    }
    if (box.i2c_pene) {
        uint16_t w = (uint16_t)(((c2 >> 1) & 0x7F) | ((c3 & 3) << 7) | (((c3 >> 5) & 3) << 9) |
                                ((c4 & 3) << 11) | (((c3 >> 2) & 7) << 13));
        if (w != box.i2c_pene_data) {
            box.i2c_pene_data = w;
            const uint8_t b[] = {0x02, (uint8_t)w, (uint8_t)(w >> 8)};
            (void)sw_i2c_write(0x20, 1, b, 3);
        }
    }
    if (box.i2c_nucleo) {
        uint32_t n = (uint32_t)(c0 & 1) | (c2 & 0xFE) | ((uint32_t)((c3 >> 3) & 3) << 8);
        int ant = (c3 >> 5) & 3;
        /* An ant of 1 to 3 sets one of bits 10 to 12, and 0 sets none; likewise rx 0 to 2 sets one
           of bits 13 to 15, and 3 none. */
        if (ant)
            n |= 1u << (9 + ant);
        int rx = c4 & 3;
        if (rx < 3)
            n |= 1u << (13 + rx);
        if (n != box.nucleo_data_0) {
            box.nucleo_data_0 = n;
            box.nucleo_update = 1;
        }
    }
    if (box.i2c_dac0) {
        uint16_t d = sw_dac0_word(atomic_load(&sw.rx_att_data), c3);
        if (d != box.i2c_dac0_data) {
            box.i2c_dac0_data = d;
            WRITE(0x60, (uint8_t)(d >> 8), (uint8_t)d);
        }
    }
    if (box.i2c_arduino) {
        uint32_t w = box.i2c_ard_ocant_data, v;
        /* The word has a transmit part, bits 0 to 6 and 16 to 17, and a receive part. Each state
           rewrites its own part and masks in the other, so C2 = 0x02 sets bit 0 while transmitting
           and bit 8 while receiving. */
        if (c0 & 1) {
            v = (w & 0xFC7F00) | (uint32_t)(c2 >> 1) | ((uint32_t)(c4 & 3) << 16);
        } else {
            int ant = (c3 >> 5) & 3;
            uint32_t n = ant == 0 ? (uint32_t)(c4 & 3) : (uint32_t)ant + 2;
            v = (w & 0x03007F) | ((uint32_t)c2 << 7) | (n << 20);
        }
        arduino24(0x04, &box.i2c_ard_ocant_data, v);
    }
}

static void address9(const uint8_t* c)
{
    uint8_t c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4];
    if (box.i2c_alex) {
        uint16_t w = (uint16_t)(c3 | (c4 << 8));
        if (w != box.i2c_alex_data) {
            box.i2c_alex_data = w;
            WRITE(0x21, 0x02, c3, c4);
        }
    }
    /* C1 goes to one place only: the level box, else the drive box, else the Arduino, else the
       FPGA's own register. */
    if (box.i2c_level) {
        if (c1 != box.i2c_level_data) {
            box.i2c_level_data = c1;
            WRITE(0x22, 0x02, c1, 0x00);
        }
    } else if (box.i2c_drive) {
        if (c1 != box.i2c_drive_data) {
            box.i2c_drive_data = c1;
            WRITE(0x28, 0xA9, c1, c1);
        }
    } else if (box.i2c_arduino) {
        /* Bits 8 to 12 belong to address 14 and are kept; that case in turn keeps bits 0 to 5 and
           16 to 17, written here. */
        uint32_t v =
            ((uint32_t)(c3 & 0xC0) << 10) | box.log_table_lookup[c1] | (box.i2c_ard_txatt_data & 0x1F00);
        arduino24(0x05, &box.i2c_ard_txatt_data, v);
    } else {
        /* Adding 0.5 before floor rounds to nearest: 255 x 125.92 = 32109.6 gives 32110, which
           fits 16 bits. */
        fpga_wr16(sw_fpga.cfg, CFG_TX_LEVEL, (uint16_t)floor(c1 * 125.92 + 0.5));
    }
    if (box.i2c_codec) {
        uint8_t boost = c2 & 1;
        if (boost != box.i2c_boost_data) {
            box.i2c_boost_data = boost;
            WRITE(0x1A, 0x08, (uint8_t)(0x14 + boost));
        }
    }
    uint16_t a1 = (uint16_t)(c3 | (c4 << 8) | ((c2 & 0x40) ? 0x8000 : 0));
    if (a1 != box.alex_data_1) {
        box.alex_data_1 = a1;
        box.alex_update = 1;
    }
    /* Bits 7 and 5 of C3 become bits 1 and 0, skipping bit 6: 0xA0 gives 3 and 0x40 gives 0. */
    uint32_t m2 = (uint32_t)(((c3 >> 7) & 1) << 1) | ((c3 >> 5) & 1);
    if (m2 != box.misc_data_2) {
        box.misc_data_2 = m2;
        if (box.i2c_misc)
            box.misc_update = 1;
    }
    uint32_t n1 = (uint32_t)(c3 >> 5);
    if (n1 != box.nucleo_data_1) {
        box.nucleo_data_1 = n1;
        if (box.i2c_nucleo)
            box.nucleo_update = 1;
    }
}

/* The value is kept in two copies, each with its own comparison and flag, because the misc and
   nucleo words are sent separately. */
static void set_misc_nucleo(uint32_t* misc, uint32_t* nucleo, uint32_t v)
{
    if (v != *misc) {
        *misc = v;
        if (box.i2c_misc)
            box.misc_update = 1;
    }
    if (v != *nucleo) {
        *nucleo = v;
        if (box.i2c_nucleo)
            box.nucleo_update = 1;
    }
}

void process_ep2(const uint8_t* c)
{
    uint8_t c0 = c[0];
    if (c0 > 0x21)
        return;
    uint32_t f = be32(c + 1);
    /* Dropping the low bit makes 0x04 and 0x05 the same command; address0 alone reads that bit, as
       MOX. A frequency above SW_FREQ_MAX is ignored completely. */
    switch (c0 >> 1) {
    case 0: address0(c); break;
    case 1: /* TX frequency */
        if (f > SW_FREQ_MAX)
            return;
        fpga_wr32(sw_fpga.cfg, CFG_TX_FREQ, sdr_phase30(f, 125000000.0));
        if (f != box.freq_data[0]) {
            box.freq_data[0] = f;
            icom_write(f);
            freq_changed();
            arduino_freq(0x03, &box.i2c_ard_ftx_data, f);
        }
        break;
    case 2: { /* RX1 */
        if (f > SW_FREQ_MAX)
            return;
        uint32_t inc = sdr_phase30(f, 125000000.0);
        int sync = atomic_load(&sw.rx_sync_data);
        fpga_wr32(sw_fpga.cfg, CFG_RX_FREQ, inc);
        if (sync)
            fpga_wr32(sw_fpga.cfg, CFG_RX_FREQ + 4, inc);
        if (f == box.freq_data[1])
            return;
        box.freq_data[1] = f;
        if (sync)
            pulse_lo();
        freq_changed();
        arduino_freq(0x01, &box.i2c_ard_frx1_data, f);
        break;
    }
    case 3: /* RX2 */
        if (f > SW_FREQ_MAX)
            return;
        /* With sync on, RX2 must keep RX1's increment, so its own frequency is neither applied nor
           stored. */
        if (!atomic_load(&sw.rx_sync_data))
            fpga_wr32(sw_fpga.cfg, CFG_RX_FREQ + 4, sdr_phase30(f, 125000000.0));
        break;
    case 4: /* RX3 */
        if (f > SW_FREQ_MAX)
            return;
        fpga_wr32(sw_fpga.cfg, CFG_RX_FREQ + 8, sdr_phase30(f, 125000000.0));
        if (f != box.freq_data[2]) {
            /* Slot 2 holds RX3's frequency; RX2's never enters freq_data. */
            box.freq_data[2] = f;
            freq_changed();
            arduino_freq(0x02, &box.i2c_ard_frx2_data, f);
        }
        break;
    case 9: address9(c); break;
    case 10: {
        int att = c[4] & 0x1F;
        atomic_store(&sw.rx_att_data, att);
        /* Register 0x06 carries both attenuations: this one in bits 0 to 4, that of address 11 in
           bits 8 to 12. Each mask keeps the other. */
        if (box.i2c_arduino)
            arduino16(0x06, &box.i2c_ard_rxatt_data, (box.i2c_ard_rxatt_data & 0x1F00) | (uint32_t)att);
        set_misc_nucleo(&box.misc_data_0, &box.nucleo_data_2, (uint32_t)att);
        break;
    }
    case 11: {
        uint32_t att2 = c[1] & 0x1F;
        atomic_store(&sw.cw_reversed, (c[2] >> 6) & 1);
        atomic_store(&sw.cw_speed, c[3] & 0x3F);
        atomic_store(&sw.cw_mode, c[3] >> 6);
        atomic_store(&sw.cw_weight, c[4] & 0x7F);
        atomic_store(&sw.cw_spacing, c[4] >> 7);
        if (box.i2c_arduino)
            arduino16(0x06, &box.i2c_ard_rxatt_data, (box.i2c_ard_rxatt_data & 0x1F) | (att2 << 8));
        set_misc_nucleo(&box.misc_data_1, &box.nucleo_data_3, att2);
        break;
    }
    case 14:
        if (box.i2c_arduino)
            arduino24(0x05, &box.i2c_ard_txatt_data,
                      (box.i2c_ard_txatt_data & 0x3003F) | ((uint32_t)(c[3] & 0x1F) << 8));
        break;
    case 15:
        atomic_store(&sw.cw_int_data, c[1] & 1);
        atomic_store(&sw.dac_level_data, c[2]);
        atomic_store(&sw.cw_delay, c[3]);
        if (box.i2c_codec)
            fpga_wr16(sw_fpga.cfg, CFG_DAC_LEVEL, (uint16_t)(c[2] * 64));
        break;
    case 16:
        atomic_store(&sw.cw_hang, (c[1] << 2) | (c[2] & 3));
        /* C3 = 0x25 and C4 = 0x08 make 0x258, a tone of 600 Hz against the 48000 Hz rate. */
        if (box.i2c_codec)
            fpga_wr32(sw_fpga.cfg, CFG_DAC_FREQ, sdr_phase30((double)((c[3] << 4) | c[4]), 48000.0));
        break;
    default: break;
    }
}

void alex_write(void)
{
    if (box.i2c_codec)
        return;
    uint16_t rx = sw_alex_rx_word(box.alex_data_0, box.alex_data_1, box.freq_data[1], box.freq_data[2]);
    uint16_t tx = sw_alex_tx_word(box.alex_data_0, box.alex_data_1, box.freq_data[0], box.freq_data[1],
                                  box.freq_data[2]);
    /* Both words go to offset 0 and are told apart by bit 16 for receive and bit 17 for transmit. */
    if (rx != box.alex_data_rx) {
        box.alex_data_rx = rx;
        fpga_wr32(sw_fpga.alex, 0, rx | 0x10000u);
    }
    if (tx != box.alex_data_tx) {
        box.alex_data_tx = tx;
        fpga_wr32(sw_fpga.alex, 0, tx | 0x20000u);
    }
}

void misc_write(void)
{
    uint16_t w = sw_misc_word(&box);
    if (w != box.i2c_misc_data) {
        box.i2c_misc_data = w;
        WRITE(0x23, 0x02, (uint8_t)w, (uint8_t)(w >> 8));
    }
}

void nucleo_write(void)
{
    uint32_t a, b;
    sw_nucleo_words(&box, &a, &b);
    /* A change in either word sends all five bytes: four of a, low byte first, then the low byte
       of b. */
    if (a != box.i2c_nucleo_data[0] || b != box.i2c_nucleo_data[1]) {
        box.i2c_nucleo_data[0] = a;
        box.i2c_nucleo_data[1] = b;
        WRITE(0x55, (uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16), (uint8_t)(a >> 24), (uint8_t)b);
    }
}

void icom_write(uint32_t f)
{
    uint8_t x;
    int code = sw_icom_band(f, &x);
    /* While the band code stays the same, tuning puts nothing on the serial line. */
    if (code == box.icom_band_data)
        return;
    box.icom_band_data = code;
    const uint8_t frame[10] = {0xFE, 0xFE, 0x04, 0xE0, 0x05, 0x00, 0x00, x, (uint8_t)code, 0xFD};
    sw_uart_write(box.uart_fd, frame, sizeof frame);
}

void sw_box_writers(void)
{
    int ptt = atomic_load(&sw.cw_ptt);
    /* cw_ptt counts as MOX. Clearing the flag here drops a pending update that this call to
       alex_write already covers. */
    if (ptt && !(box.alex_data_0 & 1)) {
        box.alex_data_0 |= 1;
        box.alex_update = 0;
        alex_write();
    } else if (box.alex_update) {
        box.alex_update = 0;
        alex_write();
    }
    if (box.misc_update) {
        box.misc_update = 0;
        misc_write();
    }
    /* The key bit is only ever added here; address0 removes it when it rebuilds the word from a
       set without MOX. */
    uint32_t n = box.nucleo_data_0 | (uint32_t)ptt;
    if (n != box.nucleo_data_0) {
        box.nucleo_data_0 = n;
        box.nucleo_update = 0;
        nucleo_write();
    } else if (box.nucleo_update) {
        box.nucleo_update = 0;
        nucleo_write();
    }
}
