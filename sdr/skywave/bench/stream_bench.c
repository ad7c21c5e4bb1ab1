/* Timed release program: an HPSDR program on the model streaming 8
 * receivers to a client on loopback for 30 s (or argv[2] seconds):
 * skywave-sim at 384 kHz (25 packets a batch), or skylisten-sim, named by
 * argv[1], at 192 kHz (12 packets a batch). Reports lost and reordered
 * packets and the model's overflows (all must be 0), and the program's CPU
 * time against a baseline in the same run: a plain sendmmsg sender of
 * packets of the same size, in batches of the same size at the same rate,
 * to a second socket of the same client.
 *
 *   skywave_stream_bench [path/to/skywave-sim|skylisten-sim] [seconds]
 *
 * As root it runs in a network namespace of its own (loopback only). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fpga_model.h"
#include "sdr_bench.h"

enum {
    MAX_PACKETS = 25,
    PKT = 1032
};
/* What differs between the programs: skywave by default. */
static struct {
    const char* name;
    int packets;  /* per batch with 8 receivers */
    int rate;     /* C&C rate code */
    double hz;    /* samples per second */
    int channels; /* channel arguments */
} prog = {"skywave-sim", 25, 3, 384000.0, 6};
#define PACKETS prog.packets
#define PACKET_RATE (prog.hz / 20.0) /* 8 receivers: 20 samples a packet */

typedef struct {
    int sock;
    atomic_int stop;
    uint64_t packets, lost, reordered;
    int64_t last;
} receiver;

static void* receive(void* arg)
{
    receiver* r = arg;
    static __thread uint8_t bufs[64][PKT];
    struct mmsghdr msgs[64];
    struct iovec iov[64];
    r->last = -1;
    while (!atomic_load(&r->stop)) {
        memset(msgs, 0, sizeof msgs);
        for (int i = 0; i < 64; ++i) {
            iov[i].iov_base = bufs[i];
            iov[i].iov_len = PKT;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(r->sock, msgs, 64, MSG_WAITFORONE, NULL);
        for (int i = 0; i < n; ++i) {
            if (msgs[i].msg_len != PKT || bufs[i][3] != 0x06)
                continue;
            int64_t seq = (int64_t)bufs[i][4] << 24 | bufs[i][5] << 16 | bufs[i][6] << 8 | bufs[i][7];
            r->packets++;
            if (seq < r->last)
                r->reordered++;
            else if (seq > r->last + 1)
                r->lost += (uint64_t)(seq - r->last - 1);
            if (seq > r->last)
                r->last = seq;
        }
    }
    return NULL;
}

static int udp(uint16_t port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 16 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct timeval tv = {0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr*)&a, sizeof a) < 0) {
        perror("bind");
        exit(1);
    }
    return s;
}

/* The baseline: the same packets at the same rate, 25 per sendmmsg. */
static void baseline(uint16_t port, double seconds)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(port)};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static uint8_t pk[MAX_PACKETS][PKT];
    struct mmsghdr msgs[MAX_PACKETS];
    struct iovec iov[MAX_PACKETS];
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < PACKETS; ++i) {
        memset(pk[i], 0x5A, PKT);
        pk[i][0] = 0xef, pk[i][1] = 0xfe, pk[i][2] = 0x01, pk[i][3] = 0x06;
        iov[i].iov_base = pk[i];
        iov[i].iov_len = PKT;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    uint32_t seq = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long period = (long)(1e9 * PACKETS / PACKET_RATE);
    double end = sdr_bench_now() + seconds;
    while (sdr_bench_now() < end) {
        for (int i = 0; i < PACKETS; ++i, ++seq) {
            pk[i][4] = (uint8_t)(seq >> 24), pk[i][5] = (uint8_t)(seq >> 16);
            pk[i][6] = (uint8_t)(seq >> 8), pk[i][7] = (uint8_t)seq;
        }
        sendmmsg(s, msgs, PACKETS, 0);
        sdr_bench_pace(&next, period);
    }
    _exit(0);
}

int main(int argc, char** argv)
{
    char sim[PATH_MAX];
    if (sdr_bench_program(sim, sizeof sim, argc, argv, "sdr/skywave/skywave-sim") < 0)
        return 1;
    double seconds = argc > 2 ? atof(argv[2]) : 30.0;
    char base_name[PATH_MAX];
    snprintf(base_name, sizeof base_name, "%s", sim);
    if (strncmp(basename(base_name), "skylisten", 9) == 0) {
        prog.name = "skylisten-sim";
        prog.packets = 12;
        prog.rate = 2;
        prog.hz = 192000.0;
        prog.channels = 8;
    }
    sdr_bench_loopback_namespace();

    char ctl_path[] = "/tmp/skywave-bench-XXXXXX";
    fpga_model_ctl* ctl = sdr_bench_model(ctl_path);
    if (!ctl)
        return 1;
    ctl->ncarriers = 1;
    ctl->carrier[0] = 600000.0 + 10000.0;
    ctl->amplitude[0] = 0.3;

    pid_t radio = fork();
    if (radio == 0) {
        setenv("TR_FPGA_MODEL", ctl_path, 1);
        char* args[10] = {sim};
        for (int i = 1; i <= prog.channels; ++i)
            args[i] = "1";
        execv(sim, args);
        perror(sim);
        _exit(127);
    }
    receiver rx = {.sock = udp(20000)}, base = {.sock = udp(20001)};
    struct sockaddr_in radio_addr = {.sin_family = AF_INET, .sin_port = htons(1024)};
    radio_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Wait for the discovery reply. */
    uint8_t req[63] = {0xef, 0xfe, 0x02, 0x00}, reply[PKT];
    int ready = 0;
    for (int i = 0; i < 100 && !ready; ++i) {
        sendto(rx.sock, req, sizeof req, 0, (struct sockaddr*)&radio_addr, sizeof radio_addr);
        ready = recv(rx.sock, reply, sizeof reply, 0) == 60;
    }
    if (!ready) {
        fprintf(stderr, "%s did not answer\n", prog.name);
        kill(radio, SIGKILL);
        return 1;
    }
    /* 8 receivers at the highest rate, then start. */
    uint8_t ep2[PKT] = {0xef, 0xfe, 0x01, 0x02};
    for (int f = 0; f < 2; ++f) {
        uint8_t* fr = ep2 + 8 + 512 * f;
        fr[0] = fr[1] = fr[2] = 0x7f;
        fr[3] = 0x00, fr[4] = (uint8_t)prog.rate, fr[7] = 7 << 3;
    }
    sendto(rx.sock, ep2, sizeof ep2, 0, (struct sockaddr*)&radio_addr, sizeof radio_addr);
    uint8_t start[64] = {0xef, 0xfe, 0x04, 0x01};
    pthread_t t1, t2;
    pthread_create(&t1, NULL, receive, &rx);
    pthread_create(&t2, NULL, receive, &base);
    sendto(rx.sock, start, sizeof start, 0, (struct sockaddr*)&radio_addr, sizeof radio_addr);
    pid_t sender = fork();
    if (sender == 0)
        baseline(20001, seconds);
    double cpu0 = sdr_bench_cpu(radio), t0 = sdr_bench_now();
    struct rusage ru;            /* the baseline's CPU: the child's own time */
    wait4(sender, NULL, 0, &ru); /* the same window for both */
    double cpu_radio = sdr_bench_cpu(radio) - cpu0, elapsed = sdr_bench_now() - t0;
    uint8_t stop[64] = {0xef, 0xfe, 0x04, 0x00};
    sendto(rx.sock, stop, sizeof stop, 0, (struct sockaddr*)&radio_addr, sizeof radio_addr);
    usleep(200000);
    atomic_store(&rx.stop, 1);
    atomic_store(&base.stop, 1);
    pthread_join(t1, NULL);
    pthread_join(t2, NULL);
    uint32_t overflows = ctl->overflow[0];
    kill(radio, SIGKILL);
    waitpid(radio, NULL, 0);
    double cpu_base = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
                      ru.ru_stime.tv_usec / 1e6;
    unlink(ctl_path);
    printf("%s, 8 receivers x %.0f kHz over loopback, %.1f s\n", prog.name, prog.hz / 1000, elapsed);
    printf("  packets %llu (%.0f/s), lost %llu, reordered %llu, model overflows %u\n",
           (unsigned long long)rx.packets, rx.packets / elapsed, (unsigned long long)rx.lost,
           (unsigned long long)rx.reordered, overflows);
    printf("  baseline sendmmsg sender: packets %llu, lost %llu\n", (unsigned long long)base.packets,
           (unsigned long long)base.lost);
    printf("  CPU: %s %.2f s (%.1f %%), baseline %.2f s (%.1f %%), ratio %.2f\n", prog.name, cpu_radio,
           100 * cpu_radio / elapsed, cpu_base, 100 * cpu_base / elapsed,
           cpu_base > 0 ? cpu_radio / cpu_base : 0.0);
    return (rx.lost || rx.reordered || overflows) ? 2 : 0;
}
