/* Helpers of the SDR programs' timed release programs (bench/): the clock,
 * a process's CPU time and a network namespace with loopback only. */
#ifndef SDR_BENCH_H
#define SDR_BENCH_H

#define _GNU_SOURCE
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "fpga_model.h"

static inline double sdr_bench_now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

/* User and system CPU seconds of a process so far; -1 when it is gone. */
static inline double sdr_bench_cpu(pid_t pid)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f || !fgets(buf, sizeof buf, f)) {
        if (f)
            fclose(f);
        return -1;
    }
    fclose(f);
    char* p = strrchr(buf, ')');
    unsigned long ut = 0, st = 0;
    /* fields 14 and 15 (utime, stime) after the command name */
    sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

/* The program to time: argv[1], else rel beside the build tree's bench/
 * directory that holds the timing program itself. 0, or -1. */
static inline int sdr_bench_program(char* out, size_t size, int argc, char** argv, const char* rel)
{
    if (argc > 1) {
        snprintf(out, size, "%s", argv[1]);
        return 0;
    }
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0)
        return -1;
    char* slash = strrchr(self, '/');
    if (slash)
        *slash = '\0';
    snprintf(out, size, "%s/../%s", self, rel);
    return 0;
}

/* A small control file of the FPGA model at a new path made from
 * path_template (mkstemp), mapped; NULL on failure. */
static inline fpga_model_ctl* sdr_bench_model(char* path_template)
{
    int fd = mkstemp(path_template);
    size_t size = sizeof(fpga_model_ctl) + 1024 * (sizeof(fpga_model_log_entry) + 8);
    if (fd < 0 || ftruncate(fd, (off_t)size) < 0)
        return NULL;
    fpga_model_ctl* ctl = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (ctl == MAP_FAILED)
        return NULL;
    ctl->magic = FPGA_MODEL_MAGIC;
    ctl->version = 1;
    ctl->log_cap = ctl->push_cap = 1024;
    return ctl;
}

/* Sleeps until *next + period and makes that the next start: a steady
 * pace whatever the work in between took. */
static inline void sdr_bench_pace(struct timespec* next, long period_ns)
{
    next->tv_nsec += period_ns;
    while (next->tv_nsec >= 1000000000L) {
        next->tv_nsec -= 1000000000L;
        next->tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, NULL);
}

/* As root: a network namespace of our own with loopback up, so that the
 * programs' fixed ports are free. Otherwise this machine's loopback. */
static inline void sdr_bench_loopback_namespace(void)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "note: not root, running on this machine's loopback\n");
        return;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
}

#endif
