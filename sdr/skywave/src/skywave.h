/* skywave: HPSDR Protocol 1 transceiver. State shared by the main thread
 * (receive loop, transmit path, C&C decoding, box writes), the streaming
 * thread and the keyer thread.
 *
 * Threads: what more than one thread touches is a C11 atomic (no locks).
 * The box state (sw_boxes) belongs to the main thread; the presence flags
 * are set at start before any other thread exists. */
#ifndef SKYWAVE_H
#define SKYWAVE_H

#include <stddef.h>
#include <stdint.h>

#include "fpga.h"
#include "sdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration window offsets. */
enum {
    CFG_RX_RST = 0x00,
    CFG_LO_RST = 0x01,
    CFG_TX_RST = 0x02,
    CFG_GPIO_OUT = 0x03,
    CFG_RX_RATE = 0x04,
    CFG_CHANNEL_LO = 0x06,
    CFG_RX_FREQ = 0x08, /* three 32-bit increments */
    CFG_TX_FREQ = 0x14,
    CFG_TX_ENV_LEN = 0x18,
    CFG_TX_LEVEL = 0x1A,
    CFG_FIXED_1C = 0x1C,
    CFG_CHANNEL_HI = 0x1E,
    CFG_DAC_FREQ = 0x20,
    CFG_DAC_ENV_LEN = 0x24,
    CFG_DAC_LEVEL = 0x26,
};
/* Status window offsets. */
enum {
    STS_RX_CNTR = 0x00,
    STS_TX_CNTR = 0x02,
    STS_DAC_CNTR = 0x04,
    STS_ADC_CNTR = 0x06,
    STS_GPIO_IN = 0x08
};

/* Physical addresses and sizes in pages. */
#define SW_WINDOWS(X)                                                                                        \
    X(cfg, 0x40000000u, 1)                                                                                   \
    X(sts, 0x41000000u, 1)                                                                                   \
    X(fifo, 0x42000000u, 8)                                                                                  \
    X(codec, 0x43000000u, 2)                                                                                 \
    X(xadc, 0x44000000u, 1)                                                                                  \
    X(alex, 0x45000000u, 1)                                                                                  \
    X(txenv, 0x46000000u, 1)                                                                                 \
    X(dacenv, 0x47000000u, 1)

typedef struct {
#define SW_WIN_FIELD(name, addr, pages) fpga_win* name;
    SW_WINDOWS(SW_WIN_FIELD)
#undef SW_WIN_FIELD
} sw_windows;

extern sw_windows sw_fpga;

enum {
    TX_ENV_N = 1001,
    DAC_ENV_N = 481
};
#define SW_FREQ_MAX 61440000u

typedef struct {
    /* C&C state read by the streaming thread */
    SDR_ATOMIC(int) receivers, rate, rx_sync_data, tx_eer_data, rx_att_data;
    /* keyer settings (written by the main thread) */
    SDR_ATOMIC(int)
    cw_int_data, cw_reversed, cw_mode, cw_speed, cw_weight, cw_spacing, cw_delay, cw_hang, dac_level_data;
    /* keyer outputs */
    SDR_ATOMIC(int) cw_ptt, cw_ptt_delay, tx_mux_data;
    sdr_stream_flags stream;
} sw_shared;

extern sw_shared sw;

typedef struct {
    /* presence */
    int i2c_pene, i2c_alex, i2c_level, i2c_misc, i2c_drive, i2c_dac0, i2c_dac1, i2c_arduino, i2c_nucleo,
        i2c_codec;
    /* last values sent */
    uint16_t i2c_pene_data, i2c_alex_data, i2c_dac0_data, i2c_dac1_data, i2c_misc_data;
    uint8_t i2c_level_data, i2c_drive_data, i2c_boost_data;
    uint32_t i2c_ard_ocant_data, i2c_ard_ftx_data, i2c_ard_frx1_data, i2c_ard_frx2_data, i2c_ard_txatt_data,
        i2c_ard_rxatt_data;
    uint32_t i2c_nucleo_data[2];
    /* decoded */
    uint16_t alex_data_0, alex_data_1;
    uint32_t misc_data_0, misc_data_1, misc_data_2;
    uint32_t nucleo_data_0, nucleo_data_1, nucleo_data_2, nucleo_data_3;
    int alex_update, misc_update, nucleo_update;
    uint16_t alex_data_rx, alex_data_tx;
    uint32_t freq_data[3];
    int icom_band_data;
    int uart_fd;
    uint8_t log_table_lookup[256];
} sw_boxes;

extern sw_boxes box;

/* ---- pure pieces (tables.c) ---- */
/* Envelope table: n + 1 entries, scaled to peak. */
void sw_envelope(int n, float peak, int32_t* out);
void sw_calc_log_lookup(uint8_t table[256]);
/* Band codes: misc table (1-10) and nucleo table (1-11), 0 outside. */
int sw_band_misc(uint32_t f);
int sw_band_nucleo(uint32_t f);
/* Icom band code and the X byte of the CI-V frame. */
int sw_icom_band(uint32_t f, uint8_t* x);
uint16_t sw_alex_rx_word(uint16_t a0, uint16_t a1, uint32_t rx1, uint32_t rx3);
uint16_t sw_alex_tx_word(uint16_t a0, uint16_t a1, uint32_t tx, uint32_t rx1, uint32_t rx3);
uint16_t sw_misc_word(const sw_boxes* b);
void sw_nucleo_words(const sw_boxes* b, uint32_t* a, uint32_t* bv);
/* DAC word for the attenuation (clamped at 0: a negative value would set
 * the DAC's power-down bits). */
uint16_t sw_dac0_word(int rx_att, int c3);
/* Keyer element lengths in ms; a speed of 0 keys as 1 word per minute. */
int sw_dot_ms(int speed);
int sw_dash_ms(int speed, int weight);

/* ---- outside world (io.c; tests may link their own) ---- */
int sw_i2c_open(const char* path);
/* Selects addr (force: I2C_SLAVE_FORCE) and writes n bytes; write()'s result. */
int sw_i2c_write(uint8_t addr, int force, const uint8_t* bytes, size_t n);
int sw_uart_open(const char* path);
void sw_uart_write(int fd, const uint8_t* bytes, size_t n);

/* ---- boxes and C&C (control.c; main thread) ---- */
void sw_boxes_init(void);
void sw_probe(void);
void process_ep2(const uint8_t* cc);
void alex_write(void);
void misc_write(void);
void nucleo_write(void);
void icom_write(uint32_t f);
/* Step 3 of the main loop: the deferred box writes. */
void sw_box_writers(void);

/* ---- threads ---- */
void* handler_ep6(void* arg);
void* handler_keyer(void* arg);
/* Transmit path for one endpoint 2 packet (main thread). */
void sw_transmit(const uint8_t* packet);
/* C&C set for frame index k of the rotation (0-4), C0 ORed with the inputs. */
void sw_ep6_cc(int k, uint8_t cc[5]);

#ifdef __cplusplus
}
#endif
#endif
