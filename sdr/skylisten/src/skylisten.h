/* skylisten: HPSDR Protocol 1 receiver (eight receivers, no transmitter).
 * State shared by the main thread (receive loop, C&C decoding) and the
 * streaming thread: what both touch is a C11 atomic (no locks). The windows
 * are mapped at start before the streaming thread exists. */
#ifndef SKYLISTEN_H
#define SKYLISTEN_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "fpga.h"
#include "sdr_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration window offsets. */
enum {
    SL_RX_RST = 0x00,
    SL_CHANNEL = 0x01,
    SL_RX_RATE = 0x02,
    SL_RX_FREQ = 0x04, /* eight 32-bit increments, RX1 to RX8 */
};
/* Status window: records in the receive FIFO. */
enum {
    SL_RX_CNTR = 0x00
};
enum {
    SL_RECEIVERS = 8,
    SL_RECORD = 48, /* bytes per sample instant: 8 x 6 */
    SL_FIFO_RECORDS = 1024,
    SL_MAX_PACKETS = 12,
    SL_FREQ_INIT = 20615843 /* 600 kHz */
};
#define SL_CLOCK 125000000.0

typedef struct {
    fpga_win *cfg, *sts, *fifo;
} sl_windows;
extern sl_windows sl_fpga;

typedef struct {
    SDR_ATOMIC(int) receivers;
    sdr_stream_flags stream;
} sl_shared;
extern sl_shared sl;

/* The socket and the destination of the stream (set by the main thread
 * before it starts the streaming thread). */
extern int sl_sock;
extern struct sockaddr_in sl_addr_ep6;

/* C&C set k (0-4) of the endpoint 6 rotation. */
void sl_ep6_cc(int k, uint8_t cc[5]);
/* Decodes one C&C set of an endpoint 2 packet (main thread). */
void sl_process_ep2(const uint8_t* cc);
/* Builds the 60-byte discovery reply over buf (at least 60 bytes). */
size_t sl_discovery_reply(uint8_t* buf, int streaming, const uint8_t mac[6]);
/* Packets per batch for n receivers: 128 / (504 / (6n + 2)). */
int sl_packets(int n);

void* sl_handler_ep6(void* arg);

#ifdef __cplusplus
}
#endif
#endif
