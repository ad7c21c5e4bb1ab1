/* Timed release program: tcpradio-sim 1 sending receiver data at rate code
 * 6 (3.072 MS/s of 8 bytes, 24.6 MB/s) to a client on loopback for 30 s
 * (or argv[2] seconds). Reports the words lost or doubled (the model's
 * samples carry a running counter) and the model's overflows and resets
 * after the start (all must be 0), and the program's CPU time against a
 * baseline in the same run: a plain TCP sender of blocks of 16384 bytes at
 * the same rate to a second connection of the same client.
 *
 *   tcpradio_data_bench [path/to/tcpradio-sim] [seconds]
 *
 * As root it runs in a network namespace of its own (port 1001 is free). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fpga_model.h"
#include "sdr_bench.h"

enum {
    BLOCK = 16384
};
static const double BYTES_PER_S = 122880000.0 / 40 * 8;

typedef struct {
    int sock;
    int check; /* the words must count up */
    atomic_int stop;
    uint64_t bytes, bad;
    uint32_t last;
    int started;
} reader;

static void* drain(void* arg)
{
    reader* r = arg;
    static __thread uint32_t buf[BLOCK / 4];
    size_t have = 0;
    while (!atomic_load(&r->stop)) {
        ssize_t n = recv(r->sock, (uint8_t*)buf + have, sizeof buf - have, 0);
        if (n <= 0)
            break;
        r->bytes += (uint64_t)n;
        have += (size_t)n;
        size_t words = have / 4;
        for (size_t i = 0; r->check && i < words; ++i) {
            if (r->started && buf[i] != r->last + 1)
                r->bad++;
            r->last = buf[i];
            r->started = 1;
        }
        memmove(buf, (uint8_t*)buf + words * 4, have - words * 4);
        have -= words * 4;
    }
    return NULL;
}

static int connect_to(uint16_t port, int retries)
{
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i <= retries; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, (struct sockaddr*)&a, sizeof a) == 0)
            return s;
        close(s);
        usleep(10000);
    }
    return -1;
}

static void send_word(int s, uint32_t w)
{
    uint8_t b[4] = {(uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)(w >> 24)};
    if (send(s, b, 4, 0) != 4)
        perror("send");
}

/* The baseline: blocks of the same size at the same rate over plain TCP. */
static void baseline(int listener, double seconds)
{
    int s = accept(listener, NULL, NULL);
    static uint8_t block[BLOCK];
    memset(block, 0x5A, sizeof block);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long period = (long)(1e9 * BLOCK / BYTES_PER_S);
    double end = sdr_bench_now() + seconds;
    while (sdr_bench_now() < end) {
        for (size_t off = 0; off < BLOCK;) {
            ssize_t n = send(s, block + off, BLOCK - off, MSG_NOSIGNAL);
            if (n <= 0)
                _exit(1);
            off += (size_t)n;
        }
        sdr_bench_pace(&next, period);
    }
    _exit(0);
}

int main(int argc, char** argv)
{
    char sim[PATH_MAX];
    if (sdr_bench_program(sim, sizeof sim, argc, argv, "sdr/tcpradio/tcpradio-sim") < 0)
        return 1;
    double seconds = argc > 2 ? atof(argv[2]) : 30.0;
    sdr_bench_loopback_namespace();

    char ctl_path[] = "/tmp/tcpradio-bench-XXXXXX";
    fpga_model_ctl* ctl = sdr_bench_model(ctl_path);
    if (!ctl)
        return 1;

    pid_t radio = fork();
    if (radio == 0) {
        setenv("TR_FPGA_MODEL", ctl_path, 1);
        execl(sim, sim, "1", (char*)NULL);
        perror(sim);
        _exit(127);
    }
    int control = connect_to(1001, 500);
    if (control < 0) {
        fprintf(stderr, "tcpradio-sim does not listen on port 1001\n");
        kill(radio, SIGKILL);
        return 1;
    }
    send_word(control, 0); /* receiver control */
    send_word(control, 0x10000006);
    usleep(100000);
    reader rx = {.sock = connect_to(1001, 0), .check = 1}, base = {.check = 0};
    send_word(rx.sock, 1); /* receiver data */

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(20002)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(listener, (struct sockaddr*)&a, sizeof a) < 0 || listen(listener, 1) < 0) {
        perror("baseline");
        kill(radio, SIGKILL);
        return 1;
    }
    pid_t sender = fork();
    if (sender == 0)
        baseline(listener, seconds);
    base.sock = connect_to(20002, 100);

    pthread_t t1, t2;
    pthread_create(&t1, NULL, drain, &rx);
    pthread_create(&t2, NULL, drain, &base);
    usleep(200000); /* past the start-up */
    uint32_t overflows0 = ctl->overflow[0], resets0 = ctl->reset[0];
    uint64_t bad0 = rx.bad, bytes0 = rx.bytes;
    double cpu0 = sdr_bench_cpu(radio), t0 = sdr_bench_now();
    struct rusage ru;            /* the baseline's CPU: the child's own time */
    wait4(sender, NULL, 0, &ru); /* the same window for both */
    double cpu_radio = sdr_bench_cpu(radio) - cpu0, elapsed = sdr_bench_now() - t0;
    uint64_t bytes = rx.bytes - bytes0, bad = rx.bad - bad0;
    uint32_t overflows = ctl->overflow[0] - overflows0, resets = ctl->reset[0] - resets0;
    kill(radio, SIGKILL);
    waitpid(radio, NULL, 0);
    atomic_store(&rx.stop, 1);
    atomic_store(&base.stop, 1);
    shutdown(rx.sock, SHUT_RDWR);
    shutdown(base.sock, SHUT_RDWR);
    pthread_join(t1, NULL);
    pthread_join(t2, NULL);
    double cpu_base = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
                      ru.ru_stime.tv_usec / 1e6;
    unlink(ctl_path);
    printf("tcpradio-sim receiver data at rate code 6 over loopback, %.1f s\n", elapsed);
    printf("  %.1f MB/s (nominal %.1f), words lost or doubled %llu, model overflows %u, resets %u\n",
           bytes / elapsed / 1e6, BYTES_PER_S / 1e6, (unsigned long long)bad, overflows, resets);
    printf("  baseline TCP sender: %.1f MB/s\n", base.bytes / elapsed / 1e6);
    printf("  CPU: tcpradio-sim %.2f s (%.1f %%), baseline %.2f s (%.1f %%), ratio %.2f\n", cpu_radio,
           100 * cpu_radio / elapsed, cpu_base, 100 * cpu_base / elapsed,
           cpu_base > 0 ? cpu_radio / cpu_base : 0.0);
    return (bad || overflows || resets) ? 2 : 0;
}
