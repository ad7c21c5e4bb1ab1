/* tcpradio: one FPGA transceiver channel over TCP (ports 1001/1002). A
 * client opens up to four connections, each naming its role in a 32-bit
 * little-endian word; one thread per taken role.
 *
 * Threads: the main thread accepts and hands a connection to its role's
 * thread; sock_thread is written by the main thread when a role is taken
 * and by the role's thread when it is freed (C11 atomics, no locks). The
 * windows are mapped at start before any role thread exists. rx_rst,
 * tx_rst and gpio share one word: only byte stores touch them. */
#ifndef TCPRADIO_H
#define TCPRADIO_H

#include <stdint.h>

#include "fpga.h"
#include "sdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration window offsets. */
enum {
    TR_RX_RST = 0x00,
    TR_TX_RST = 0x01,
    TR_GPIO = 0x02,
    TR_RX_FREQ = 0x04,
    TR_RX_SYNC = 0x08,
    TR_RX_RATE = 0x0A,
    TR_TX_FREQ = 0x0C,
    TR_TX_SYNC = 0x10,
    TR_TX_RATE = 0x12
};
/* Status window: FIFO fills in 4-byte units. */
enum {
    TR_RX_CNTR = 0x00,
    TR_TX_CNTR = 0x02
};
enum {
    TR_ROLE_RX_CONTROL = 0,
    TR_ROLE_RX_DATA = 1,
    TR_ROLE_TX_CONTROL = 2,
    TR_ROLE_TX_DATA = 3,
    TR_ROLES = 4,
    TR_BLOCK = 16384,
    TR_FREQ_INIT = 0x500000, /* 600 kHz */
    TR_RATE_INIT = 640
};
#define TR_CLOCK 122880000.0

typedef struct {
    uint32_t cfg, sts, fifo; /* physical addresses */
    int port;
} tr_channel;
/* Channel 1 or 2; NULL for anything else. */
const tr_channel* tr_channel_of(int number);

typedef struct {
    fpga_win *cfg, *sts, *fifo;
} tr_windows;
extern tr_windows tr_fpga;

/* The socket of each role, -1 when free. */
extern SDR_ATOMIC(int) sock_thread[TR_ROLES];

/* Rate register of a rate code (0-6); 0 for 7 (unchanged). */
uint16_t tr_rate_value(uint32_t code);
/* The start values of the receiver (rx_freq, rx_sync, rx_rate) and the
 * transmitter (gpio, tx_freq, tx_sync, tx_rate). */
void tr_rx_defaults(void);
void tr_tx_defaults(void);
/* Applies one command word of a control connection (role 0 or 2). */
void tr_command(int role, uint32_t word);

/* Role threads: arg is the role's socket (intptr_t). */
void* tr_rx_control(void* arg);
void* tr_tx_control(void* arg);
void* tr_rx_data(void* arg);
void* tr_tx_data(void* arg);

#ifdef __cplusplus
}
#endif
#endif
