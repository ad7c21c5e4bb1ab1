/* What the HPSDR programs (skywave, skylisten) share: datagram
 * classification, the discovery reply, endpoint 6 framing, the start/stop
 * hand-over of the streaming thread and phase increments.
 *
 * Pure functions except sdr_stream_*, which the main thread calls while the
 * streaming thread runs; the flags they use are C11 atomics. */
#ifndef SDR_COMMON_H
#define SDR_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "fpga.h"

#ifdef __cplusplus
#include <atomic>
#define SDR_ATOMIC(T) std::atomic<T>
#define SDR_NORETURN [[noreturn]]
extern "C" {
#else
#include <stdatomic.h>
#define SDR_ATOMIC(T) _Atomic T
#define SDR_NORETURN _Noreturn
#endif

enum {
    SDR_PORT = 1024,
    SDR_PACKET = 1032,
    SDR_FRAME = 512,
    SDR_FRAME_DATA = 504
};

typedef enum {
    SDR_IGNORED = 0, /* unknown first bytes, or too short to be trusted */
    SDR_DISCOVERY,
    SDR_STOP,
    SDR_START,
    SDR_EP2,
} sdr_kind;

/* Classifies a datagram by its first four bytes. Datagrams under 4 bytes
 * and endpoint 2 datagrams under SDR_PACKET are ignored: the receive
 * buffers are reused, so missing bytes would be those of an older packet. */
sdr_kind sdr_classify(const uint8_t* d, size_t len);

/* Builds the 60-byte discovery reply over the request in buf (at least 60
 * bytes): EF FE, 2 or 3, the MAC, version, board type; bytes 11-59 zero
 * (the request's own bytes must not echo back). Returns 60. */
size_t sdr_discovery_reply(uint8_t* buf, int streaming, const uint8_t mac[6], uint8_t version, uint8_t board);

/* Samples per frame and packets per batch for n receivers when a batch
 * holds at most batch_samples sample instants per two frames (256 for
 * skywave, 128 for skylisten). */
static inline int sdr_samples_per_frame(int n)
{
    return SDR_FRAME_DATA / (6 * n + 2);
}

/* Writes EF FE 01 06 and the big-endian sequence number. */
void sdr_ep6_header(uint8_t* packet, uint32_t seq);
/* Writes sync and C0-C4 at the start of a 512-byte frame and zeroes its 504
 * sample bytes. */
void sdr_ep6_frame(uint8_t* frame, const uint8_t cc[5]);

/* floor(f / clock * 2^30 + 0.5): the 30-bit phase increment of a frequency. */
uint32_t sdr_phase30(double f, double clock);

/* floor(frac(f / clock) * 4294967295 + 0.5): the 32-bit phase increment
 * (2^32 - 1 as the FPGA design expects it); frequencies of clock and more
 * wrap. Unsigned: most results are above INT32_MAX. */
uint32_t sdr_phase32(double f, double clock);

/* The channel arguments: exactly count arguments after the program name,
 * each the decimal number 1 or 2; argument k sets bit k-1 of *word when it
 * is 2. -1 for anything else (the caller prints its usage). */
int sdr_parse_channels(int argc, char** argv, int count, unsigned* word);

/* Start/stop hand-over: the main thread clears enable and waits, in 1 ms
 * steps, for the streaming thread to clear active as its last action. */
typedef struct {
    SDR_ATOMIC(int) enable;
    SDR_ATOMIC(int) active;
} sdr_stream_flags;

void sdr_stream_stop(sdr_stream_flags* f);
/* Marks a new streaming thread as requested and running (before creating it). */
void sdr_stream_begin(sdr_stream_flags* f);

/* Prints the system error after what and ends the program with status 1. */
SDR_NORETURN void sdr_fail(const char* what);
/* Maps pages system pages of FPGA window phys; "mmap" and exit 1 on failure. */
fpga_win* sdr_map(uint32_t phys, long pages);

/* Datagram descriptors over n buffers of SDR_PACKET bytes: the address of
 * message i is addr[i] when per_message is set (receiving: each sender's),
 * else addr[0] (sending: one destination). */
struct mmsghdr;
struct iovec;
struct sockaddr_in;
void sdr_mmsg_init(struct mmsghdr* msgs, struct iovec* iov, uint8_t (*bufs)[SDR_PACKET], int n,
                   struct sockaddr_in* addr, int per_message);
/* Sends n datagrams in batch calls until all are out or a call fails: a
 * full socket buffer delays, never reorders or drops part of a batch. */
void sdr_send_batch(int sock, struct mmsghdr* msgs, int n);

/* Sleeps 1 ms. */
void sdr_sleep_ms(unsigned ms);

/* The MAC address of interface name; zeros and a warning on standard error
 * when it cannot be read. */
void sdr_read_mac(int sock, const char* name, uint8_t mac[6]);

#ifdef __cplusplus
}
#endif
#endif
