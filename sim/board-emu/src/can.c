/* board-emu: SocketCAN raw sockets and the rtnetlink requests of CAN
 * interfaces, answered by the bus simulator (board-emu-canbus) whose socket
 * TR_CAN_BUS names. Without the variable every call goes to libc.
 *
 * A raw CAN socket is one end of a unix SOCK_SEQPACKET pair whose other end
 * belongs to the bus: frames arrive as 16-byte datagrams, so read, poll,
 * select and epoll work on it unchanged. Beside it a side channel (a
 * connection to the bus) carries bind, the SOL_CAN_RAW options and every
 * write, and brings back the kernel's answer (ENOBUFS, ENETDOWN, EINVAL).
 * A netlink socket stays the kernel's; only requests for can0/can1 are
 * answered by the bus, their reply kept until the next receive.
 *
 * Threads: g_can_mutex guards the descriptor table and serialises the side
 * channel of each request (the bus answers at once). errno is kept on
 * success.
 */
#define _GNU_SOURCE
#include "can_proto.h"
#include "emu_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

/* Default visibility lets the dynamic linker bind a program's calls to these definitions ahead of
   libc's. The can_*_hook functions go without it, being entered from C code and not by symbol
   lookup from the program. */
#define EXPORT __attribute__((visibility("default")))
/* Descriptors index g_can directly. At or above this number raw_open refuses the socket, while a
   netlink socket is handed out untracked and so talks to the kernel alone. */
#define CAN_MAX_FD 4096

/* CK_NONE has to stay zero: the static table starts out as all CK_NONE, and can_close_hook frees
   an entry by zeroing it. */
enum {
    CK_NONE,
    CK_RAW,
    CK_NETLINK
};

/* State kept per descriptor number. The entry owns side and reply: can_close_hook closes the one
   and frees the other. */
struct can_fd {
    int kind;
    int side;       /* CK_RAW: the side channel to the bus */
    /* -1 from raw_open until a bind is accepted by the bus; raw_name reports it as the source of
       received frames. */
    int ifindex;    /* CK_RAW: bound interface */
    uint8_t* reply; /* CK_NETLINK: answer waiting for the next receive */
    /* Only meaningful while reply is not NULL; netlink_rx drops the pointer and leaves the length
       behind. */
    uint32_t reply_len;
    uint32_t nl_pid;
};

static pthread_mutex_t g_can_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct can_fd g_can[CAN_MAX_FD];
/* Never cleared again, so once a CAN or netlink socket has been made, kind_of looks into the table
   for every descriptor in range. */
static int g_can_used; /* any entry ever made: the fast path for the others */

/* The next definitions in lookup order, normally libc's. Code in here has to call through these
   pointers: a plain socket() or recvmsg() would enter the wrapper below again. */
static int (*c_socket)(int, int, int);
static int (*c_bind)(int, const struct sockaddr*, socklen_t);
static int (*c_setsockopt)(int, int, int, const void*, socklen_t);
static int (*c_getsockopt)(int, int, int, void*, socklen_t*);
static ssize_t (*c_send)(int, const void*, size_t, int);
static ssize_t (*c_sendto)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
static ssize_t (*c_sendmsg)(int, const struct msghdr*, int);
static ssize_t (*c_recv)(int, void*, size_t, int);
static ssize_t (*c_recvfrom)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
static ssize_t (*c_recvmsg)(int, struct msghdr*, int);
static int (*c_close)(int);
static unsigned (*c_if_nametoindex)(const char*);
static char* (*c_if_indextoname)(unsigned, char*);

/* Run at the start of every entry point. c_recvmsg doubles as the "done" flag. Two threads
   arriving together may both do the lookups, but they store the same values. */
static void can_resolve(void)
{
    if (__atomic_load_n(&c_recvmsg, __ATOMIC_ACQUIRE))
        return;
    c_socket = dlsym(RTLD_NEXT, "socket");
    c_bind = dlsym(RTLD_NEXT, "bind");
    c_setsockopt = dlsym(RTLD_NEXT, "setsockopt");
    c_getsockopt = dlsym(RTLD_NEXT, "getsockopt");
    c_send = dlsym(RTLD_NEXT, "send");
    c_sendto = dlsym(RTLD_NEXT, "sendto");
    c_sendmsg = dlsym(RTLD_NEXT, "sendmsg");
    c_recv = dlsym(RTLD_NEXT, "recv");
    c_recvfrom = dlsym(RTLD_NEXT, "recvfrom");
    c_close = dlsym(RTLD_NEXT, "close");
    c_if_nametoindex = dlsym(RTLD_NEXT, "if_nametoindex");
    c_if_indextoname = dlsym(RTLD_NEXT, "if_indextoname");
    /* Has to stay the last store: the release pairs with the acquire load above, so a thread that
       sees c_recvmsg set also sees all the other pointers. */
    __atomic_store_n(&c_recvmsg, (ssize_t(*)(int, struct msghdr*, int))dlsym(RTLD_NEXT, "recvmsg"),
                     __ATOMIC_RELEASE);
}

/* TR_CAN_BUS, else a bus beside the board: ROOT/canbus.sock. */
static const char* bus_path(void)
{
    const char* p = getenv(CANBUS_ENV);
    /* An empty variable counts as unset and falls through to the socket below the root. */
    if (p && *p)
        return p;
    const char* root = getenv("TR_BOARD_EMU");
    if (!root || !*root)
        return NULL;
    /* Thread-local, so the returned pointer outlives the call and other threads cannot overwrite
       it; the next call in the same thread reuses it. */
    static __thread char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/canbus.sock", root);
    /* A missing socket file makes access set errno, yet this lookup also runs on calls that then
       succeed in libc, whose callers should not see a stray ENOENT. */
    int saved = errno;
    int there = access(path, F_OK) == 0;
    errno = saved;
    return there ? path : NULL;
}

/* Takes no lock, so unrelated sockets never wait behind a bus request. Negative or too large
   descriptors give CK_NONE, which sends the call to libc. */
static int kind_of(int fd)
{
    if (!__atomic_load_n(&g_can_used, __ATOMIC_RELAXED) || fd < 0 || fd >= CAN_MAX_FD)
        return CK_NONE;
    return __atomic_load_n(&g_can[fd].kind, __ATOMIC_ACQUIRE);
}

/* ---- the bus -------------------------------------------------------------- */

static int bus_connect(void)
{
    const char* path = bus_path();
    /* The strcpy below relies on this check. With >= the terminator fits too: sun_path has 108
       bytes on Linux, so 107 characters is the longest path accepted. */
    if (!path || strlen(path) >= sizeof(((struct sockaddr_un*)0)->sun_path))
        return -1;
    /* SOCK_SEQPACKET keeps each request and reply a single record, which bus_call depends on: it
       does one receive per reply and never reassembles. */
    int s = c_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    strcpy(a.sun_path, path);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
        c_close(s);
        return -1;
    }
    return s;
}

/* One request, one reply; -1 with errno when the bus is gone. */
static int bus_call(int s, uint32_t op, int32_t arg, uint32_t nl_pid, const void* data, uint32_t len,
                    int pass_fd, void* out, uint32_t* out_len)
{
    /* Header and payload go out in one buffer as one record, so the bus never sees half a request. */
    uint8_t buf[sizeof(struct canbus_req) + CANBUS_MAX_DATA];
    if (len > CANBUS_MAX_DATA) {
        errno = EINVAL;
        return -1;
    }
    struct canbus_req q = {op, arg, len, nl_pid};
    memcpy(buf, &q, sizeof q);
    if (len)
        memcpy(buf + sizeof q, data, len);
    struct iovec iov = {buf, sizeof q + len};
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1};
    /* The union gives the control buffer the alignment of a cmsghdr, which a plain char array
       would not guarantee. */
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } ctl;
    /* -1 means no descriptor to pass. SCM_RIGHTS gives the receiver a duplicate, so the caller
       still owns pass_fd and has to close it. */
    if (pass_fd >= 0) {
        memset(&ctl, 0, sizeof ctl);
        m.msg_control = ctl.space;
        m.msg_controllen = sizeof ctl.space;
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    ssize_t n;
    /* MSG_NOSIGNAL turns a vanished bus into an EPIPE error instead of a SIGPIPE that would kill
       the program by default. */
    do
        n = c_sendmsg(s, &m, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    uint8_t rep[sizeof(struct canbus_rep) + CANBUS_MAX_DATA];
    do
        n = c_recv(s, rep, sizeof rep, 0);
    while (n < 0 && errno == EINTR);
    /* A receive of 0 means the bus closed the connection and leaves errno untouched, so EPIPE is
       set for that and for a record too short to hold the header. */
    if (n < (ssize_t)sizeof(struct canbus_rep)) {
        errno = n < 0 ? errno : EPIPE;
        return -1;
    }
    struct canbus_rep r;
    memcpy(&r, rep, sizeof r);
    /* The smaller of the announced and the received length counts. With 20 payload bytes received
       and r.len 16, got is 16; with r.len 64 it stays 20, so the copy never reads past what
       arrived. */
    uint32_t got = (uint32_t)n - sizeof r;
    if (r.len < got)
        got = r.len;
    /* *out_len is the capacity of out on entry and the bytes copied on return. The copy comes
       before the error check, so a failing reply still updates both. */
    if (out && out_len) {
        if (got > *out_len)
            got = *out_len;
        memcpy(out, rep + sizeof r, got);
        *out_len = got;
    }
    if (r.err) {
        errno = r.err;
        return -1;
    }
    return 0;
}

/* Holds the mutex over request and reply, so two threads on one socket cannot pick up each other's
   answer. The mutex is not recursive: callers must not hold it. errno is carried across the unlock
   because it holds the bus's verdict. */
static int side_call(int fd, uint32_t op, int32_t arg, const void* data, uint32_t len, void* out,
                     uint32_t* out_len)
{
    pthread_mutex_lock(&g_can_mutex);
    int side = g_can[fd].side;
    int r = bus_call(side, op, arg, 0, data, len, -1, out, out_len);
    int e = errno;
    pthread_mutex_unlock(&g_can_mutex);
    errno = e;
    return r;
}

/* ---- interface names ------------------------------------------------------ */

static int can_ifindex_of(const char* name)
{
    /* 0 means "not ours"; real interface indexes start at 1, so it cannot collide. */
    if (!name || !bus_path())
        return 0;
    for (int i = 0; i < CANBUS_NIF; i++) {
        char n[8];
        snprintf(n, sizeof n, "can%d", i);
        /* The compare includes the terminator, so "can10" does not match "can1". "can1" yields
           CANBUS_IFINDEX0 + 1. */
        if (strncmp(name, n, IFNAMSIZ) == 0)
            return CANBUS_IFINDEX0 + i;
    }
    return 0;
}

static int can_name_of(int ifindex, char* out)
{
    /* The reverse of can_ifindex_of; out must have room for IFNAMSIZ bytes. Returns 1 when the
       name was written, 0 when the index is outside the bus's range or no bus is configured. */
    if (ifindex < CANBUS_IFINDEX0 || ifindex >= CANBUS_IFINDEX0 + CANBUS_NIF || !bus_path())
        return 0;
    snprintf(out, IFNAMSIZ, "can%d", ifindex - CANBUS_IFINDEX0);
    return 1;
}

EXPORT unsigned if_nametoindex(const char* name)
{
    can_resolve();
    int saved = errno;
    int i = can_ifindex_of(name);
    if (i) {
        errno = saved;
        return (unsigned)i;
    }
    return c_if_nametoindex(name);
}

EXPORT char* if_indextoname(unsigned index, char name[IF_NAMESIZE])
{
    can_resolve();
    /* The range check comes first because an index above INT32_MAX would turn negative in the
       cast. A NULL name is left to libc. */
    if (index <= INT32_MAX && name && can_name_of((int)index, name))
        return name;
    return c_if_indextoname(index, name);
}

/* ---- socket calls --------------------------------------------------------- */

static int raw_open(int type)
{
    /* socketpair applies these to both ends. O_NONBLOCK belongs to the open file and so travels
       with the end passed to the bus; close-on-exec belongs to the descriptor and does not. */
    int flags = type & (SOCK_NONBLOCK | SOCK_CLOEXEC);
    int side = bus_connect();
    if (side < 0) {
        errno = ENETDOWN;
        return -1;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | flags, 0, pair) != 0) {
        int e = errno;
        c_close(side);
        errno = e;
        return -1;
    }
    /* The range is tested first, so a descriptor beyond the table is never announced to the bus.
       bus_call needs no lock here: side is not in the table yet and no other thread can reach it. */
    if (pair[0] >= CAN_MAX_FD || bus_call(side, CB_OPEN, 0, 0, NULL, 0, pair[1], NULL, NULL) != 0) {
        c_close(pair[0]);
        c_close(pair[1]);
        c_close(side);
        errno = EMFILE;
        return -1;
    }
    /* The bus holds its own duplicate by now. Keeping this one open would hide the bus's exit:
       reads on pair[0] could not see end of file. */
    c_close(pair[1]);
    pthread_mutex_lock(&g_can_mutex);
    g_can[pair[0]] = (struct can_fd){.kind = CK_RAW, .side = side, .ifindex = -1};
    __atomic_store_n(&g_can_used, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&g_can_mutex);
    return pair[0];
}

EXPORT int socket(int domain, int type, int protocol)
{
    can_resolve();
    /* The mask strips the flag bits from the type: SOCK_RAW | SOCK_CLOEXEC is 0x80003, and & 0xf
       leaves 3, SOCK_RAW. Other CAN protocols go to libc. */
    if (domain == PF_CAN && (type & 0xf) == SOCK_RAW && protocol == CAN_RAW && bus_path()) {
        int saved = errno;
        int fd = raw_open(type);
        if (fd >= 0)
            errno = saved;
        return fd;
    }
    int fd = c_socket(domain, type, protocol);
    /* The socket is a real kernel one; the entry only marks it, so that sends are inspected and a
       stored reply is found on receive. */
    if (fd >= 0 && fd < CAN_MAX_FD && domain == AF_NETLINK && protocol == NETLINK_ROUTE && bus_path()) {
        pthread_mutex_lock(&g_can_mutex);
        g_can[fd] = (struct can_fd){.kind = CK_NETLINK};
        __atomic_store_n(&g_can_used, 1, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&g_can_mutex);
    }
    return fd;
}

EXPORT int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    can_resolve();
    if (kind_of(fd) != CK_RAW)
        return c_bind(fd, addr, len);
    /* Only the bytes up to the end of can_ifindex are required, 4 + 4 = 8; the rest of
       sockaddr_can is not read. */
    if (!addr || len < (socklen_t)(offsetof(struct sockaddr_can, can_ifindex) + sizeof(int)) ||
        addr->sa_family != AF_CAN) {
        errno = EINVAL;
        return -1;
    }
    int saved = errno;
    const struct sockaddr_can* a = (const struct sockaddr_can*)addr;
    if (side_call(fd, CB_BIND, a->can_ifindex, NULL, 0, NULL, NULL) != 0)
        return -1;
    /* Recorded only after the bus accepted the bind, so a refused one leaves the earlier index in
       place. */
    g_can[fd].ifindex = a->can_ifindex;
    errno = saved;
    return 0;
}

EXPORT int setsockopt(int fd, int level, int name, const void* value, socklen_t len)
{
    can_resolve();
    /* Other levels, such as SOL_SOCKET with its timeouts and buffer sizes, act on the unix socket
       that stands behind the descriptor. */
    if (kind_of(fd) != CK_RAW || level != SOL_CAN_RAW)
        return c_setsockopt(fd, level, name, value, len);
    if (len > CANBUS_MAX_DATA || (len && !value)) {
        errno = len > CANBUS_MAX_DATA ? EINVAL : EFAULT;
        return -1;
    }
    int saved = errno;
    if (side_call(fd, CB_SETOPT, name, value, len, NULL, NULL) != 0)
        return -1;
    errno = saved;
    return 0;
}

EXPORT int getsockopt(int fd, int level, int name, void* value, socklen_t* len)
{
    can_resolve();
    if (kind_of(fd) != CK_RAW || level != SOL_CAN_RAW)
        return c_getsockopt(fd, level, name, value, len);
    if (!value || !len) {
        errno = EFAULT;
        return -1;
    }
    int saved = errno;
    uint8_t out[CANBUS_MAX_DATA];
    uint32_t n = sizeof out;
    if (side_call(fd, CB_GETOPT, name, NULL, 0, out, &n) != 0)
        return -1;
    /* A value longer than the caller's buffer is cut: 8 bytes from the bus with *len 4 copy 4 and
       leave *len at 4. */
    if (n > *len)
        n = *len;
    memcpy(value, out, n);
    *len = n;
    errno = saved;
    return 0;
}

/* A frame written on a raw socket: the bus queues it or says why not. */
static ssize_t raw_tx(int fd, const void* buf, size_t len)
{
    if (len > CANBUS_MAX_DATA) {
        errno = EINVAL;
        return -1;
    }
    int saved = errno;
    /* The frame takes the side channel and not the socket pair, because only there does an answer
       come back that write can return as its error. */
    if (side_call(fd, CB_TX, 0, buf, (uint32_t)len, NULL, NULL) != 0)
        return -1;
    errno = saved;
    return (ssize_t)len;
}

/* A netlink request: the bus answers what concerns can0/can1; -2 otherwise. */
static ssize_t netlink_tx(int fd, const void* buf, size_t len)
{
    /* Room for both headers, 16 + 16 = 32 bytes; anything shorter is left to the kernel. The
       memcpy calls below avoid assuming that buf is aligned. */
    if (len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return -2;
    struct nlmsghdr h;
    struct ifinfomsg ifi;
    memcpy(&h, buf, sizeof h);
    memcpy(&ifi, (const uint8_t*)buf + NLMSG_HDRLEN, sizeof ifi);
    /* Index 0, as in a dump of all links, is below the range and goes to the kernel as well. */
    if ((h.nlmsg_type != RTM_GETLINK && h.nlmsg_type != RTM_NEWLINK) || ifi.ifi_index < CANBUS_IFINDEX0 ||
        ifi.ifi_index >= CANBUS_IFINDEX0 + CANBUS_NIF || len > CANBUS_MAX_DATA)
        return -2;
    int saved = errno;
    /* The kernel's replies carry the socket's port id. */
    struct sockaddr_nl me;
    socklen_t ml = sizeof me;
    uint32_t pid = getsockname(fd, (struct sockaddr*)&me, &ml) == 0 ? me.nl_pid : 0;
    /* Every request gets a connection of its own, closed right after the answer, so no lock is
       held while waiting for the bus. */
    int s = bus_connect();
    if (s < 0) {
        errno = ENODEV;
        return -1;
    }
    uint8_t* out = malloc(CANBUS_MAX_DATA);
    uint32_t n = CANBUS_MAX_DATA;
    /* A failed malloc takes the same way out as a failed call: ENOBUFS, with free(NULL) doing
       nothing. */
    int r = out ? bus_call(s, CB_NETLINK, 0, pid, buf, (uint32_t)len, -1, out, &n) : -1;
    c_close(s);
    if (r != 0) {
        free(out);
        errno = ENOBUFS;
        return -1;
    }
    if (n == 0) { /* acknowledged without an answer asked for */
        free(out);
        out = NULL;
    }
    pthread_mutex_lock(&g_can_mutex);
    /* One reply is kept per socket. A new request discards an answer not yet read, also when it
       brings none itself. */
    free(g_can[fd].reply);
    g_can[fd].reply = out;
    g_can[fd].reply_len = n;
    pthread_mutex_unlock(&g_can_mutex);
    errno = saved;
    return (ssize_t)len;
}

static ssize_t gather(const struct msghdr* m, uint8_t* buf, size_t cap)
{
    size_t n = 0;
    for (size_t i = 0; m && i < m->msg_iovlen; i++) {
        size_t l = m->msg_iov[i].iov_len;
        /* Written as a subtraction because n never exceeds cap, whereas n + l could wrap around
           for a huge iov_len. */
        if (l > cap - n) {
            errno = EMSGSIZE;
            return -1;
        }
        memcpy(buf + n, m->msg_iov[i].iov_base, l);
        n += l;
    }
    return (ssize_t)n;
}

/* -2 means "not handled, pass it to libc", kept apart from -1, which is a real failure with errno
   set. */
static ssize_t any_tx(int kind, int fd, const void* buf, size_t len)
{
    if (kind == CK_RAW)
        return raw_tx(fd, buf, len);
    if (kind == CK_NETLINK)
        return netlink_tx(fd, buf, len);
    return -2;
}

EXPORT ssize_t send(int fd, const void* buf, size_t len, int flags)
{
    can_resolve();
    ssize_t r = any_tx(kind_of(fd), fd, buf, len);
    return r == -2 ? c_send(fd, buf, len, flags) : r;
}

EXPORT ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tl)
{
    can_resolve();
    ssize_t r = any_tx(kind_of(fd), fd, buf, len);
    return r == -2 ? c_sendto(fd, buf, len, flags, to, tl) : r;
}

EXPORT ssize_t sendmsg(int fd, const struct msghdr* m, int flags)
{
    can_resolve();
    int kind = kind_of(fd);
    if (kind == CK_NONE)
        return c_sendmsg(fd, m, flags);
    uint8_t buf[CANBUS_MAX_DATA];
    ssize_t n = gather(m, buf, sizeof buf);
    /* A netlink message too big for the buffer is also too big for the bus, so the kernel gets it
       unchanged; on a raw socket it fails with EMSGSIZE from gather. */
    if (n < 0)
        return kind == CK_NETLINK ? c_sendmsg(fd, m, flags) : -1;
    ssize_t r = any_tx(kind, fd, buf, (size_t)n);
    return r == -2 ? c_sendmsg(fd, m, flags) : r;
}

/* Returns 0 when the caller has to do the real write itself, or 1 when the write is settled, with
   *result the byte count or -1 and errno set. */
int can_write_hook(int fd, const void* buf, size_t len, long* result)
{
    can_resolve();
    int kind = kind_of(fd);
    if (kind == CK_NONE)
        return 0;
    ssize_t r = any_tx(kind, fd, buf, len);
    if (r == -2)
        return 0;
    *result = (long)r;
    return 1;
}

/* A netlink answer of the bus, as the kernel would hand it out. */
static ssize_t netlink_rx(int fd, struct msghdr* m, int flags)
{
    /* The lock is held through the copy, as netlink_tx on another thread may free the reply at any
       time. */
    pthread_mutex_lock(&g_can_mutex);
    uint8_t* reply = g_can[fd].reply;
    uint32_t n = g_can[fd].reply_len;
    if (!reply) {
        pthread_mutex_unlock(&g_can_mutex);
        return -2;
    }
    size_t off = 0;
    for (size_t i = 0; i < m->msg_iovlen && off < n; i++) {
        size_t l = m->msg_iov[i].iov_len < n - off ? m->msg_iov[i].iov_len : n - off;
        memcpy(m->msg_iov[i].iov_base, reply + off, l);
        off += l;
    }
    /* Like a datagram, what does not fit is lost. A 100-byte reply into buffers of 16 and 40 stops
       at off 56 and sets MSG_TRUNC. */
    m->msg_flags = off < n ? MSG_TRUNC : 0;
    /* A peek keeps the reply, so a caller can ask for the size first and receive it with a second
       call. */
    if (!(flags & MSG_PEEK)) {
        free(reply);
        g_can[fd].reply = NULL;
    }
    pthread_mutex_unlock(&g_can_mutex);
    if (m->msg_name && m->msg_namelen >= sizeof(struct sockaddr_nl)) {
        /* nl_pid stays 0, the kernel's address; netlink clients commonly drop messages from any
           other sender. */
        struct sockaddr_nl k = {.nl_family = AF_NETLINK};
        memcpy(m->msg_name, &k, sizeof k);
        m->msg_namelen = sizeof k;
    }
    m->msg_controllen = 0;
    /* With MSG_TRUNC in the flags the full length is returned even if less was copied, as netlink
       does; in the 100-byte case 100 instead of 56. */
    return (flags & MSG_TRUNC) ? (ssize_t)n : (ssize_t)off;
}

static void raw_name(int fd, void* name, socklen_t* len, socklen_t cap)
{
    if (!name || !len)
        return;
    struct sockaddr_can a = {.can_family = AF_CAN};
    int i = g_can[fd].ifindex;
    a.can_ifindex = i > 0 ? i : CANBUS_IFINDEX0;
    /* Copies at most cap bytes, yet the length reports the full size, so the caller can tell that
       the address was cut. */
    memcpy(name, &a, cap < sizeof a ? cap : sizeof a);
    *len = sizeof a;
}

EXPORT ssize_t recvmsg(int fd, struct msghdr* m, int flags)
{
    can_resolve();
    int kind = kind_of(fd);
    if (kind == CK_NETLINK && m) {
        int saved = errno;
        ssize_t r = netlink_rx(fd, m, flags);
        if (r != -2) {
            errno = saved;
            return r;
        }
    }
    if (kind != CK_RAW || !m)
        return c_recvmsg(fd, m, flags);
    /* Taken before the receive, which overwrites msg_namelen with the length of the unix peer's
       address. */
    socklen_t cap = m->msg_namelen;
    ssize_t r = c_recvmsg(fd, m, flags);
    if (r >= 0)
        raw_name(fd, m->msg_name, &m->msg_namelen, cap);
    return r;
}

EXPORT ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fl)
{
    can_resolve();
    int kind = kind_of(fd);
    if (kind == CK_NETLINK) {
        /* Wrapped in a msghdr so that netlink_rx serves recvfrom and recvmsg alike. */
        struct iovec iov = {buf, len};
        struct msghdr m = {.msg_name = from, .msg_namelen = fl ? *fl : 0, .msg_iov = &iov, .msg_iovlen = 1};
        int saved = errno;
        ssize_t r = netlink_rx(fd, &m, flags);
        if (r != -2) {
            if (fl)
                *fl = m.msg_namelen;
            errno = saved;
            return r;
        }
    }
    if (kind != CK_RAW)
        return c_recvfrom(fd, buf, len, flags, from, fl);
    socklen_t cap = fl ? *fl : 0;
    /* The unix peer's address would mean nothing to the caller, so none is asked for and raw_name
       supplies a CAN address. */
    ssize_t r = c_recvfrom(fd, buf, len, flags, NULL, NULL);
    if (r >= 0)
        raw_name(fd, from, fl, cap);
    return r;
}

EXPORT ssize_t recv(int fd, void* buf, size_t len, int flags)
{
    can_resolve();
    /* Only netlink needs the detour, for the stored reply. A raw socket's frames lie in the socket
       pair and recv wants no sender. */
    if (kind_of(fd) == CK_NETLINK)
        return recvfrom(fd, buf, len, flags, NULL, NULL);
    return c_recv(fd, buf, len, flags);
}

/* Drops the table entry but leaves fd itself to the caller. It belongs before the real close:
   afterwards another thread could be given the same number and lose its new entry here. */
void can_close_hook(int fd)
{
    can_resolve();
    if (kind_of(fd) == CK_NONE)
        return;
    pthread_mutex_lock(&g_can_mutex);
    /* Copied out and cleared under the lock, so only one caller gets to release side and reply. */
    struct can_fd e = g_can[fd];
    memset(&g_can[fd], 0, sizeof g_can[fd]);
    pthread_mutex_unlock(&g_can_mutex);
    int saved = errno;
    /* The kind has to be checked: side is 0 in a netlink entry, and closing that would close
       descriptor 0. */
    if (e.kind == CK_RAW)
        c_close(e.side); /* the bus forgets the socket */
    free(e.reply);
    errno = saved;
}

/* SIOCGIFINDEX and SIOCGIFNAME for can0/can1 on any socket, SIOCGSTAMP on a
 * raw one; -2 when not ours. */
int can_ioctl_hook(int fd, unsigned long req, void* arg)
{
    if (req != SIOCGIFINDEX && req != SIOCGIFNAME && req != SIOCGSTAMP_OLD)
        return -2;
    if (!arg || !bus_path())
        return -2;
    if (req == SIOCGSTAMP_OLD) {
        if (kind_of(fd) != CK_RAW)
            return -2;
        gettimeofday((struct timeval*)arg, NULL);
        return 0;
    }
    struct ifreq* ifr = arg;
    if (req == SIOCGIFINDEX) {
        /* One byte more than ifr_name, because a name filling all IFNAMSIZ bytes carries no
           terminator. */
        char name[IFNAMSIZ + 1];
        memcpy(name, ifr->ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = 0;
        int i = can_ifindex_of(name);
        if (!i)
            return -2;
        ifr->ifr_ifindex = i;
        return 0;
    }
    char name[IFNAMSIZ];
    if (!can_name_of(ifr->ifr_ifindex, name))
        return -2;
    memcpy(ifr->ifr_name, name, IFNAMSIZ);
    return 0;
}
