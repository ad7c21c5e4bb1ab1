/* tcpradio: one FPGA transceiver channel over TCP. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tcpradio.h"

static const char usage[] = "Usage: tcpradio 1|2\n";

enum {
    PENDING = 64,       /* connections still owing their role word */
    ROLE_WAIT_MS = 3000 /* how long one may take to send it */
};

typedef struct {
    int fd;
    uint8_t word[4];
    int got;
    int64_t deadline_ms;
} pending_conn;

static int64_t now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Errors that belong to the one connection being accepted (accept(2)). */
static int retry_accept(int e)
{
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return 1;
    default: return 0;
    }
}

static void take_role(int fd, uint32_t role)
{
    static void* (*const threads[TR_ROLES])(void*) = {tr_rx_control, tr_rx_data, tr_tx_control, tr_tx_data};
    int free_slot = -1;
    /* Only this thread takes roles; a role thread only frees its own. */
    if (role >= TR_ROLES || !atomic_compare_exchange_strong(&sock_thread[role], &free_slot, fd)) {
        close(fd);
        return;
    }
    /* The role's thread reads and writes blocking. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    pthread_t thread;
    int r = pthread_create(&thread, NULL, threads[role], (void*)(intptr_t)fd);
    if (r != 0) {
        errno = r;
        sdr_fail("pthread_create");
    }
    pthread_detach(thread);
}

/* Reads what has arrived of a pending connection's role word; 1 when the
 * connection is done with (handed over or closed). */
static int read_role(pending_conn* c)
{
    for (;;) {
        ssize_t r = recv(c->fd, c->word + c->got, (size_t)(4 - c->got), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (r <= 0) {
            close(c->fd);
            return 1;
        }
        c->got += (int)r;
        if (c->got == 4) {
            take_role(c->fd, (uint32_t)c->word[0] | (uint32_t)c->word[1] << 8 | (uint32_t)c->word[2] << 16 |
                                 (uint32_t)c->word[3] << 24);
            return 1;
        }
    }
}

/* Accepts for ever. A connection waits for its role word beside the others,
 * so one that sends nothing holds up no one; it is closed after
 * ROLE_WAIT_MS. */
static void serve(int listener)
{
    static pending_conn pend[PENDING];
    int npend = 0;
    struct pollfd fds[PENDING + 1];
    for (;;) {
        int64_t now = now_ms(), timeout = -1;
        for (int i = 0; i < npend; ++i)
            if (timeout < 0 || pend[i].deadline_ms - now < timeout)
                timeout = pend[i].deadline_ms - now > 0 ? pend[i].deadline_ms - now : 0;
        fds[0] = (struct pollfd){.fd = listener, .events = POLLIN};
        for (int i = 0; i < npend; ++i)
            fds[i + 1] = (struct pollfd){.fd = pend[i].fd, .events = POLLIN};
        if (poll(fds, (nfds_t)npend + 1, (int)timeout) < 0) {
            if (errno == EINTR)
                continue;
            sdr_fail("poll");
        }
        now = now_ms();
        int kept = 0;
        for (int i = 0; i < npend; ++i) {
            int done = 0;
            if (fds[i + 1].revents)
                done = read_role(&pend[i]);
            if (!done && now >= pend[i].deadline_ms) {
                close(pend[i].fd);
                done = 1;
            }
            if (!done)
                pend[kept++] = pend[i];
        }
        npend = kept;
        if (!(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (retry_accept(errno))
                continue;
            sdr_fail("accept");
        }
        if (npend == PENDING) {
            /* The oldest silent one makes room. */
            close(pend[0].fd);
            memmove(pend, pend + 1, sizeof pend[0] * (PENDING - 1));
            --npend;
        }
        pend[npend] = (pending_conn){.fd = fd, .deadline_ms = now + ROLE_WAIT_MS};
        if (!read_role(&pend[npend]))
            ++npend;
    }
}

int main(int argc, char** argv)
{
    unsigned word;
    /* One argument, 1 or 2: the channel is the bit pattern's value plus one. */
    if (sdr_parse_channels(argc, argv, 1, &word) < 0) {
        fputs(usage, stderr);
        return 1;
    }
    const tr_channel* ch = tr_channel_of((int)word + 1);
    if (fpga_open("/dev/mem") < 0)
        sdr_fail("open");
    tr_fpga.cfg = sdr_map(ch->cfg, 1);
    tr_fpga.sts = sdr_map(ch->sts, 1);
    tr_fpga.fifo = sdr_map(ch->fifo, 8);
    tr_tx_defaults();
    tr_rx_defaults();

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        sdr_fail("socket");
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons((uint16_t)ch->port)};
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, (struct sockaddr*)&local, sizeof local) < 0)
        sdr_fail("bind");
    if (listen(listener, 1024) < 0)
        sdr_fail("listen");
    serve(listener);
}
