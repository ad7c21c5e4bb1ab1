/* board-emu-canbus: the CAN buses behind the emulated SocketCAN of
 * libboard-emu (can.c). can0 and can1, each a controller model (up/down,
 * bit timing over a fixed clock, control mode, restart delay, state, error
 * counters) with a TX queue of 10 frames drained at the bit rate and a
 * simulated node that acknowledges. Text commands on the same socket are
 * the knobs of the tests (README.md).
 *
 *   board-emu-canbus SOCKET [--down] [--node IF:PERIOD_MS:ID#DATA]...
 *   board-emu-canbus --send SOCKET COMMAND      one knob, prints the answer
 *
 * One thread: requests are answered at once, in arrival order.
 */
#define _GNU_SOURCE
#include "can_proto.h"

/* Before the kernel headers, which then leave out what it declares. */
#include <net/if.h>

#include <errno.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* Slots in g_conn, and with one more for the listening socket the size of main's poll table. A
   connection arriving when all are taken is accepted and closed at once. */
#define MAX_CONN 1024
/* Capacity of an interface's transmit queue. The frame on the wire stays in q[0] until its time is
   over, so it counts as one of the ten. */
#define TXQ 10
#define MAX_FILTERS 512
/* One clock period is 10 ns, so a time quantum is 10 ns times the prescaler: brp 25 gives 250 ns. */
#define CLOCK_HZ 100000000u

/* Together with one quantum of sync these ranges allow bits of 3 to 25 quanta. The same table goes
   out in the netlink answer, so what programs read there is what calc_bittiming and
   fixup_bittiming enforce. */
static const struct can_bittiming_const g_limits = {.name = "board-emu-can",
                                                    .tseg1_min = 1,
                                                    .tseg1_max = 16,
                                                    .tseg2_min = 1,
                                                    .tseg2_max = 8,
                                                    .sjw_max = 4,
                                                    .brp_min = 1,
                                                    .brp_max = 256,
                                                    .brp_inc = 1};
#define CTRLMODE_SUPPORTED                                                                                   \
    (CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_LISTENONLY | CAN_CTRLMODE_3_SAMPLES | CAN_CTRLMODE_ONE_SHOT |      \
     CAN_CTRLMODE_BERR_REPORTING)

/* One client. The slot is in use while fd is not negative; requests and replies travel on fd,
   frames towards the program on data. Filters and options hold meaningful values once CB_OPEN has
   set their defaults. */
struct conn {
    int fd;   /* -1: free */
    int data; /* the socket's frames (bus end), -1 until CB_OPEN */
    /* -1 when not bound, 0 for every interface, otherwise CANBUS_IFINDEX0 plus 0 or 1. */
    int ifindex;
    uint32_t nfilt;
    struct can_filter filt[MAX_FILTERS];
    uint32_t err_mask;
    int join, loopback, recv_own, fd_frames;
};

/* Keeps the sender with the frame because the echo is made when the frame leaves the queue, and
   deliver then needs that connection's loopback and recv_own options. */
struct qframe {
    struct can_frame f;
    int sender; /* connection, -1: the bus's own node */
};

#define FAIL_BIND 1000 /* beside the netlink message types */

/* A planted failure, used up by take_fail. A slot with err 0 is free, which is why a planted error
   must never be 0. */
struct fail {
    int type; /* RTM_GETLINK, RTM_NEWLINK */
    int err;
    int left; /* 0: always */
};

/* State of one controller and its queue. The invariant on the queue is 0 <= qn <= TXQ, with q[0]
   the oldest frame. */
struct iface {
    int up;
    struct can_bittiming bt;
    uint32_t asked_sp; /* the sample point of the last bit-rate request */
    uint32_t ctrlmode, restart_ms;
    uint32_t state;
    uint16_t txerr, rxerr;
    struct qframe q[TXQ];
    int qn;
    /* Times on the now_ns clock. busy_until is when the frame at the queue's head is completely
       sent; restart_at is 0 when no automatic restart is pending. */
    int64_t busy_until, restart_at;
    int ack;
    uint64_t sent, received;
    struct fail fail[4];
    int64_t node_period_ns, node_next;
    struct can_frame node_frame;
};

/* Static storage starts as zeros, and 0 is a valid descriptor, so main sets every fd and data to
   -1 before anything looks for a free slot. */
static struct conn g_conn[MAX_CONN];
static struct iface g_if[CANBUS_NIF];
static int g_joined;

/* Monotonic time, so that setting the system clock neither stalls the queues nor makes them jump. */
static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* ---- delivery ------------------------------------------------------------- */

static int accepts(const struct conn* c, const struct can_frame* f)
{
    /* Error frames bypass the id filters: one class bit in common with the socket's error mask is
       enough. The mask starts at 0, so a socket gets none until it asks. */
    if (f->can_id & CAN_ERR_FLAG)
        return (f->can_id & CAN_ERR_MASK & c->err_mask) != 0;
    /* An empty filter list takes no data frames. This must come before the join test below, where
       0 hits out of 0 filters would count as a match. */
    if (c->nfilt == 0)
        return 0;
    uint32_t hits = 0;
    for (uint32_t i = 0; i < c->nfilt; i++) {
        uint32_t id = c->filt[i].can_id, mask = c->filt[i].can_mask;
        /* A match means no difference in the bits the mask selects. With id 0x123 and mask 0x7FF,
           frame 0x123 gives 0 and matches, while 0x124 gives 0x007 and does not. The inversion
           flag is a marker inside the filter's id, so it is removed before comparing. */
        int m = ((f->can_id ^ (id & ~CAN_INV_FILTER)) & mask) == 0;
        if (id & CAN_INV_FILTER)
            m = !m;
        hits += (uint32_t)m;
    }
    /* Joined filters must all match; otherwise one is enough. */
    return c->join ? hits == c->nfilt : hits > 0;
}

/* Must not block: a single thread serves all connections, and one slow reader would stop both
   buses. */
static void put(struct conn* c, const void* bytes, size_t n)
{
    /* A reader that does not keep up loses frames, as with a full socket
     * receive buffer. */
    (void)send(c->data, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

/* A frame seen on interface `i` (sent by `sender` there, or from the wire). */
static void deliver(int i, const struct can_frame* f, int sender)
{
    /* A downed interface passes nothing on, neither injected frames nor error frames, so callers
       that report an event must do so while it is up. */
    if (!g_if[i].up)
        return;
    for (int k = 0; k < MAX_CONN; k++) {
        struct conn* c = &g_conn[k];
        if (c->fd < 0 || c->data < 0 || c->ifindex < 0)
            continue;
        /* A socket bound to index 0 sees both interfaces. With the buses joined it therefore gets
           a frame once for each of them. */
        if (c->ifindex != 0 && c->ifindex != CANBUS_IFINDEX0 + i)
            continue;
        /* The sender gets its own frame back only if it asked for that with CAN_RAW_RECV_OWN_MSGS. */
        if (k == sender && !c->recv_own)
            continue;
        /* A sender that turned loopback off hides its frames from the other sockets here. Frames
           with sender -1 came from the wire and skip both sender tests. */
        if (sender >= 0 && k != sender && !g_conn[sender].loopback)
            continue;
        if (accepts(c, f))
            put(c, f, sizeof *f);
    }
}

/* Sends an error frame of class cls to the sockets whose error mask includes it. d1 is the
   controller detail; bytes 6 and 7 carry the TX and RX counters, each limited to what a byte
   holds, so the 256 of bus-off shows as 255. */
static void error_frame(int i, uint32_t cls, uint8_t d1)
{
    struct can_frame f;
    memset(&f, 0, sizeof f);
    f.can_id = CAN_ERR_FLAG | cls;
    f.len = CAN_ERR_DLC;
    f.data[1] = d1;
    f.data[6] = (uint8_t)(g_if[i].txerr > 255 ? 255 : g_if[i].txerr);
    f.data[7] = (uint8_t)(g_if[i].rxerr > 255 ? 255 : g_if[i].rxerr);
    deliver(i, &f, -1);
}

/* Stores the counters and derives the state from the larger one: below 96 active, 96 to 127
   warning, from 128 passive. With tx 100 and rx 20 the state is warning, and the detail byte names
   the TX side alone. */
static void set_counters(int i, uint16_t tx, uint16_t rx)
{
    struct iface* p = &g_if[i];
    p->txerr = tx;
    p->rxerr = rx;
    uint16_t m = tx > rx ? tx : rx;
    uint32_t s = m >= 128  ? CAN_STATE_ERROR_PASSIVE
                 : m >= 96 ? CAN_STATE_ERROR_WARNING
                           : CAN_STATE_ERROR_ACTIVE;
    /* Reports changes of state, not of counters. drain lowers txerr after each frame sent, and
       without this return every step would produce an error frame: 128 to 127 is reported, 127 to
       126 is not. */
    if (s == p->state)
        return;
    p->state = s;
    uint8_t d1 = 0;
    if (s == CAN_STATE_ERROR_WARNING)
        d1 = (tx >= 96 ? CAN_ERR_CRTL_TX_WARNING : 0) | (rx >= 96 ? CAN_ERR_CRTL_RX_WARNING : 0);
    else if (s == CAN_STATE_ERROR_PASSIVE)
        d1 = (tx >= 128 ? CAN_ERR_CRTL_TX_PASSIVE : 0) | (rx >= 128 ? CAN_ERR_CRTL_RX_PASSIVE : 0);
    else
        d1 = CAN_ERR_CRTL_ACTIVE;
    error_frame(i, CAN_ERR_CRTL | CAN_ERR_CNT, d1);
}

/* Time a frame occupies the bus: a fixed overhead for its id format plus 8 bits per data byte,
   without stuff bits. A standard frame with 8 bytes has 47 + 64 = 111 bits, which is 222000 ns at
   500 kbit/s. */
static int64_t frame_ns(int i, const struct can_frame* f)
{
    int bits = (f->can_id & CAN_EFF_FLAG) ? 67 : 47;
    /* A remote request carries no data on the wire, even when its length field is not 0. */
    if (!(f->can_id & CAN_RTR_FLAG))
        bits += 8 * (f->len > 8 ? 8 : f->len);
    /* The fallback rate keeps the division below defined while no bit timing is set. */
    uint32_t rate = g_if[i].bt.bitrate ? g_if[i].bt.bitrate : 500000;
    return (int64_t)bits * 1000000000 / rate;
}

/* Relies on the order of the kernel's states: active, warning and passive lie below bus-off,
   stopped above it. drain and next_event must share this test; a wake-up for a queue that drain
   will not move would make the main loop spin. */
static int can_transmit(int i)
{
    const struct iface* p = &g_if[i];
    return p->up && p->ack && p->state < CAN_STATE_BUS_OFF && !(p->ctrlmode & CAN_CTRLMODE_LISTENONLY);
}

/* The queue's head left the controller: echo it on its interface and hand
 * it to the other one when the buses are joined. */
static void drain(int64_t now)
{
    for (int i = 0; i < CANBUS_NIF; i++) {
        struct iface* p = &g_if[i];
        /* Sends everything that is due, not just one frame, so a late wake-up catches up. */
        while (p->qn > 0 && can_transmit(i) && now >= p->busy_until) {
            /* Copied out first, because the shift on the next line overwrites the head. */
            struct qframe q = p->q[0];
            memmove(p->q, p->q + 1, sizeof p->q[0] * (size_t)(p->qn - 1));
            p->qn--;
            p->sent++;
            /* Each successful transmission takes one off the TX error count, so a passive
               controller recovers gradually once it is acknowledged again. */
            if (p->txerr > 0)
                set_counters(i, (uint16_t)(p->txerr - 1), p->rxerr);
            deliver(i, &q.f, q.sender);
            /* In loopback mode frames stay inside the controller and never reach the joined bus.
               On the other interface the sender is given as -1, since there the frame comes from
               the wire and the sender's echo options do not apply. */
            if (g_joined && !(p->ctrlmode & CAN_CTRLMODE_LOOPBACK)) {
                g_if[1 - i].received++;
                deliver(1 - i, &q.f, -1);
            }
            /* The next frame starts where the previous one ended, not at the current time, so
               wake-up delays do not add up. Two 222 us frames queued together at time 0 end at 222
               and 444 us. */
            if (p->qn > 0)
                p->busy_until += frame_ns(i, &p->q[0].f);
        }
        /* set_counters makes the state passive, which turns this condition false, so the missing
           acknowledgement is reported once and not on every pass. */
        if (p->qn > 0 && p->up && !p->ack && p->state < CAN_STATE_ERROR_PASSIVE) {
            /* Nobody acknowledges: the counter climbs to error passive and
             * stays there while the controller retries. */
            error_frame(i, CAN_ERR_ACK, 0);
            set_counters(i, 128, p->rxerr);
        }
        /* Automatic restart after bus-off. Frames still queued are kept, and with busy_until set
           to now the head leaves on the next pass. */
        if (p->state == CAN_STATE_BUS_OFF && p->restart_at && now >= p->restart_at) {
            p->restart_at = 0;
            p->state = CAN_STATE_ERROR_ACTIVE;
            p->txerr = p->rxerr = 0;
            error_frame(i, CAN_ERR_RESTARTED, 0);
            p->busy_until = now;
        }
        /* The next period counts from now, so after a delay the node sends one frame and not a
           burst of missed ones. */
        if (p->node_period_ns && now >= p->node_next) {
            p->node_next = now + p->node_period_ns;
            p->received++;
            deliver(i, &p->node_frame, -1);
        }
    }
}

/* Earliest time at which drain has something to do, INT64_MAX if there is none. The unacknowledged
   queue needs no entry: it comes about through a request, and main runs drain after handling
   requests. */
static int64_t next_event(void)
{
    int64_t t = INT64_MAX;
    for (int i = 0; i < CANBUS_NIF; i++) {
        const struct iface* p = &g_if[i];
        if (p->qn > 0 && can_transmit(i) && p->busy_until < t)
            t = p->busy_until;
        if (p->restart_at && p->restart_at < t)
            t = p->restart_at;
        if (p->node_period_ns && p->node_next < t)
            t = p->node_next;
    }
    return t;
}

/* ---- the controllers ------------------------------------------------------ */

static void go_up(int i)
{
    /* Starts fresh: counters, state and queue are reset directly and not through set_counters, so
       coming up sends no error frame. */
    struct iface* p = &g_if[i];
    p->up = 1;
    p->state = CAN_STATE_ERROR_ACTIVE;
    p->txerr = p->rxerr = 0;
    p->qn = 0;
    p->busy_until = now_ns();
}

static void go_down(int i)
{
    struct iface* p = &g_if[i];
    p->up = 0;
    p->state = CAN_STATE_STOPPED;
    p->qn = 0;
    /* A pending restart has to be cancelled: drain acts on it only in bus-off, so in the stopped
       state it would stay due forever and next_event would keep the main loop from sleeping. */
    p->restart_at = 0;
}

/* Bit timing from a bit rate and a sample point in tenths of a percent (0:
 * the usual default): the closest rate, then the closest sample point. */
static int calc_bittiming(struct can_bittiming* bt)
{
    const struct can_bittiming_const* c = &g_limits;
    uint32_t sp = bt->sample_point;
    /* Defaults by rate: 75 % above 800 kbit/s, 80 % above 500 kbit/s, otherwise 87.5 %. */
    if (!sp)
        sp = bt->bitrate > 800000 ? 750 : bt->bitrate > 500000 ? 800 : 875;
    /* A sample point of 100 % or more would leave no room for the second segment. */
    if (!bt->bitrate || sp >= 1000)
        return EINVAL;
    uint64_t best_rate_err = UINT64_MAX, best_sp_err = UINT64_MAX;
    struct can_bittiming best;
    memset(&best, 0, sizeof best);
    /* Tries each prescaler with each bit length of 3 to 25 quanta. For 500000 bit/s at 875 the
       product must be 200: 10 x 20 samples at 850, 25 x 8 at exactly 875. The latter wins, with 6
       quanta before the sample point and 1 after it. */
    for (uint32_t brp = c->brp_min; brp <= c->brp_max; brp += c->brp_inc) {
        for (uint32_t all = 1 + c->tseg1_min + c->tseg2_min; all <= 1 + c->tseg1_max + c->tseg2_max; all++) {
            uint64_t rate = CLOCK_HZ / ((uint64_t)brp * all);
            uint64_t rate_err = rate > bt->bitrate ? rate - bt->bitrate : bt->bitrate - rate;
            /* Rate comes first: a worse rate is dropped whatever its sample point. The test after
               the segments lets an equal rate through only with a strictly better sample point, so
               on a tie the smaller prescaler stays. */
            if (rate_err > best_rate_err)
                continue;
            /* Quanta after the sample point, with the point rounded to the nearest quantum. For 20
               quanta at 875, (17500 + 500) / 1000 is 18, which leaves 2. */
            int64_t tseg2 = (int64_t)all - ((int64_t)sp * all + 500) / 1000;
            if (tseg2 < c->tseg2_min)
                tseg2 = c->tseg2_min;
            if (tseg2 > c->tseg2_max)
                tseg2 = c->tseg2_max;
            int64_t tseg1 = all - 1 - tseg2;
            /* What the first segment cannot hold moves behind the sample point. With 20 quanta and
               2 after the point the first segment would be 17; it becomes 16, the second 3, and
               the point moves to 850. */
            if (tseg1 > c->tseg1_max) {
                tseg1 = c->tseg1_max;
                tseg2 = all - 1 - tseg1;
            }
            /* Short bits with a very early sample point can leave nothing for the first segment,
               for example 9 quanta with 8 in the second. */
            if (tseg1 < c->tseg1_min || tseg2 < c->tseg2_min || tseg2 > c->tseg2_max)
                continue;
            /* The sync quantum counts as time before the sample point, hence the 1. */
            uint32_t got = (uint32_t)(1000 * (1 + tseg1) / all);
            uint64_t sp_err = got > sp ? got - sp : sp - got;
            if (rate_err == best_rate_err && sp_err >= best_sp_err)
                continue;
            best_rate_err = rate_err;
            best_sp_err = sp_err;
            best.bitrate = (uint32_t)rate;
            best.sample_point = got;
            best.brp = brp;
            /* The first segment is split in half between the propagation and phase parts; an odd
               quantum goes to the phase part, so 7 becomes 3 and 4. */
            best.prop_seg = (uint32_t)tseg1 / 2;
            best.phase_seg1 = (uint32_t)tseg1 - best.prop_seg;
            best.phase_seg2 = (uint32_t)tseg2;
        }
    }
    /* More than 5 % off the asked rate: refused, as the kernel does. */
    if (best_rate_err == UINT64_MAX || best_rate_err * 20 > bt->bitrate)
        return EDOM;
    /* The jump width defaults to 1 and is reduced, not refused, when it exceeds the limit or the
       second phase segment. fixup_bittiming returns EINVAL for the same case. The caller's struct
       is written after this point, so a failed call leaves it as it was. */
    best.sjw = bt->sjw ? bt->sjw : 1;
    if (best.sjw > c->sjw_max || best.sjw > best.phase_seg2)
        best.sjw = best.phase_seg2 < c->sjw_max ? best.phase_seg2 : c->sjw_max;
    best.tq = (uint32_t)((uint64_t)best.brp * 1000000000u / CLOCK_HZ);
    *bt = best;
    return 0;
}

/* Bit timing given as segments and a time quantum in ns. */
static int fixup_bittiming(struct can_bittiming* bt)
{
    const struct can_bittiming_const* c = &g_limits;
    if (!bt->tq)
        return EINVAL;
    /* Rounds to the nearest prescaler. A tq of 254 ns gives 25, and the tq stored below is then
       the real one, 250 ns. */
    uint64_t brp = ((uint64_t)bt->tq * CLOCK_HZ + 500000000) / 1000000000;
    uint32_t tseg1 = bt->prop_seg + bt->phase_seg1;
    if (!bt->sjw)
        bt->sjw = 1;
    if (bt->sjw > c->sjw_max || tseg1 < c->tseg1_min || tseg1 > c->tseg1_max ||
        bt->phase_seg2 < c->tseg2_min || bt->phase_seg2 > c->tseg2_max || brp < c->brp_min ||
        brp > c->brp_max || bt->sjw > bt->phase_seg2)
        return EINVAL;
    /* Rate and sample point follow from the segments: brp 25 with 6 and 1 quanta is 8 quanta per
       bit, so 100000000 / 200 = 500000 bit/s and 1000 * 7 / 8 = 875. */
    uint32_t all = 1 + tseg1 + bt->phase_seg2;
    bt->brp = (uint32_t)brp;
    bt->tq = (uint32_t)(brp * 1000000000u / CLOCK_HZ);
    bt->bitrate = (uint32_t)(CLOCK_HZ / (brp * all));
    bt->sample_point = 1000 * (1 + tseg1) / all;
    return 0;
}

/* Returns the planted error for this kind of request, or 0, and uses up one count. With a count of
   2 the first two requests fail and the third goes through; a count of 0 never runs out. */
static int take_fail(int i, int type)
{
    for (int k = 0; k < 4; k++) {
        struct fail* f = &g_if[i].fail[k];
        if (f->err && f->type == type) {
            int e = f->err;
            if (f->left > 0 && --f->left == 0)
                f->err = 0;
            return e;
        }
    }
    return 0;
}

/* ---- rtnetlink ------------------------------------------------------------ */

struct out {
    /* A netlink answer being built in a fixed buffer: n bytes used of cap. room keeps n a multiple
       of 4, so headers placed at it are aligned relative to b. */
    uint8_t* b;
    uint32_t n, cap;
};

/* Reserves n bytes, rounded up to 4, or returns NULL and leaves the buffer unchanged if they do
   not fit. The zeroing covers the padding and the header fields that callers do not set. */
static void* room(struct out* o, uint32_t n)
{
    n = NLMSG_ALIGN(n);
    if (o->n + n > o->cap)
        return NULL;
    void* p = o->b + o->n;
    memset(p, 0, n);
    o->n += n;
    return p;
}

/* Appends an attribute and returns its offset, which nest_end needs; with len 0 it opens a nest.
   The padding is not part of nla_len: "can0" with its terminator has nla_len 9 and takes 12 bytes. */
static uint32_t attr(struct out* o, uint16_t type, const void* data, uint32_t len)
{
    uint32_t at = o->n;
    struct nlattr* a = room(o, NLA_HDRLEN + len);
    if (!a)
        return at;
    a->nla_type = type;
    a->nla_len = (uint16_t)(NLA_HDRLEN + len);
    if (len)
        memcpy((uint8_t*)a + NLA_HDRLEN, data, len);
    return at;
}

/* Sets the nest's length to all that was appended since its header. An inner nest must be closed
   before a sibling is added, or the sibling would count as its content. */
static void nest_end(struct out* o, uint32_t at)
{
    struct nlattr* a = (struct nlattr*)(o->b + at);
    a->nla_len = (uint16_t)(o->n - at);
}

/* Stores the value and returns its size, so a number fits into one attr call. attr reads the value
   after its arguments are evaluated, so their order does not matter. */
static uint32_t u32v(uint32_t v, uint32_t* store)
{
    *store = v;
    return sizeof v;
}

/* err is a positive errno value, negated as netlink expects; 0 makes the message a plain
   acknowledgement. It has to be the first message in the buffer, since its length is taken from
   the total. Only the request's header is echoed, which NLM_F_CAPPED announces. */
static void nl_error(struct out* o, const struct nlmsghdr* req, int err, uint32_t pid)
{
    struct nlmsghdr* h = room(o, NLMSG_HDRLEN);
    struct nlmsgerr* e = room(o, sizeof *e);
    if (!h || !e)
        return;
    h->nlmsg_len = o->n;
    h->nlmsg_type = NLMSG_ERROR;
    h->nlmsg_flags = NLM_F_CAPPED;
    h->nlmsg_seq = req->nlmsg_seq;
    h->nlmsg_pid = pid;
    e->error = -err;
    e->msg = *req;
}

/* After a refused dump-style request: readers that skip error messages
 * stop at the end marker instead of waiting for the kernel. */
static void nl_done(struct out* o, const struct nlmsghdr* req, uint32_t pid)
{
    /* This message follows the error message, so its length is measured from its own start. */
    uint32_t at = o->n;
    struct nlmsghdr* h = room(o, NLMSG_HDRLEN + sizeof(int));
    if (!h)
        return;
    h->nlmsg_len = o->n - at;
    h->nlmsg_type = NLMSG_DONE;
    h->nlmsg_flags = NLM_F_MULTI;
    h->nlmsg_seq = req->nlmsg_seq;
    h->nlmsg_pid = pid;
}

static void nl_link(struct out* o, const struct nlmsghdr* req, int i, uint32_t pid)
{
    const struct iface* p = &g_if[i];
    struct nlmsghdr* h = room(o, NLMSG_HDRLEN);
    struct ifinfomsg* ifi = room(o, sizeof *ifi);
    if (!h || !ifi)
        return;
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_type = ARPHRD_CAN;
    ifi->ifi_index = CANBUS_IFINDEX0 + i;
    /* IFF_ECHO and IFF_LOWER_UP: linux/if.h, which clashes with net/if.h */
    ifi->ifi_flags = IFF_NOARP | (1u << 18) | (p->up ? IFF_UP | IFF_RUNNING | (1u << 16) : 0);
    char name[IFNAMSIZ];
    snprintf(name, sizeof name, "can%d", i);
    attr(o, IFLA_IFNAME, name, (uint32_t)strlen(name) + 1);
    uint32_t v;
    attr(o, IFLA_MTU, &v, u32v(CAN_MTU, &v));
    attr(o, IFLA_TXQLEN, &v, u32v(TXQ, &v));
    uint32_t info = attr(o, IFLA_LINKINFO, NULL, 0);
    attr(o, IFLA_INFO_KIND, "can", 4);
    uint32_t data = attr(o, IFLA_INFO_DATA, NULL, 0);
    /* Left out while no bit rate is set, so a reader can tell an unconfigured controller from a
       configured one. */
    if (p->bt.bitrate)
        attr(o, IFLA_CAN_BITTIMING, &p->bt, sizeof p->bt);
    attr(o, IFLA_CAN_BITTIMING_CONST, &g_limits, sizeof g_limits);
    struct can_clock clk = {CLOCK_HZ};
    attr(o, IFLA_CAN_CLOCK, &clk, sizeof clk);
    attr(o, IFLA_CAN_STATE, &p->state, sizeof p->state);
    struct can_ctrlmode cm = {CTRLMODE_SUPPORTED, p->ctrlmode};
    attr(o, IFLA_CAN_CTRLMODE, &cm, sizeof cm);
    attr(o, IFLA_CAN_RESTART_MS, &p->restart_ms, sizeof p->restart_ms);
    struct can_berr_counter bc = {p->txerr, p->rxerr};
    attr(o, IFLA_CAN_BERR_COUNTER, &bc, sizeof bc);
    /* Closed here because the statistics that follow belong to the link info, not to the CAN data. */
    nest_end(o, data);
    struct can_device_stats ds;
    memset(&ds, 0, sizeof ds);
    attr(o, IFLA_INFO_XSTATS, &ds, sizeof ds);
    nest_end(o, info);
    h = (struct nlmsghdr*)o->b;
    h->nlmsg_len = o->n;
    h->nlmsg_type = RTM_NEWLINK;
    h->nlmsg_seq = req->nlmsg_seq;
    h->nlmsg_pid = pid;
}

/* Finds the first attribute of a type on one nesting level; nests are searched by calling it again
   on their payload. A length shorter than the header or longer than the rest ends the search, so a
   returned attribute lies wholly inside the buffer. */
static const struct nlattr* find(const uint8_t* p, uint32_t n, uint16_t type)
{
    while (n >= NLA_HDRLEN) {
        const struct nlattr* a = (const struct nlattr*)p;
        if (a->nla_len < NLA_HDRLEN || a->nla_len > n)
            return NULL;
        /* The mask removes the nested and byte-order flags, so a nest is found whether or not the
           program marked it. */
        if ((a->nla_type & NLA_TYPE_MASK) == type)
            return a;
        uint32_t step = NLA_ALIGN(a->nla_len);
        /* Stops before the subtraction below could wrap. The last attribute may also come without
           its padding. */
        if (step >= n)
            return NULL;
        p += step;
        n -= step;
    }
    return NULL;
}

#define NLA_DATA(a) ((const uint8_t*)(a) + NLA_HDRLEN)
/* Does not go below zero for attributes that come from find, which has checked the minimum length. */
#define NLA_LEN(a) ((uint32_t)(a)->nla_len - NLA_HDRLEN)

static int newlink(int i, const struct ifinfomsg* ifi, const uint8_t* attrs, uint32_t n)
{
    /* Settings are applied in this fixed order, the up/down flag last, so one request can
       configure an interface and bring it up. For the same reason, settings sent together with a
       "down" are refused with EBUSY while it is still up. An error returns at once and keeps what
       was applied before it. */
    struct iface* p = &g_if[i];
    const struct nlattr* info = find(attrs, n, IFLA_LINKINFO);
    const struct nlattr* data = info ? find(NLA_DATA(info), NLA_LEN(info), IFLA_INFO_DATA) : NULL;
    if (data) {
        const uint8_t* d = NLA_DATA(data);
        uint32_t dn = NLA_LEN(data);
        const struct nlattr* a;
        if ((a = find(d, dn, IFLA_CAN_CTRLMODE))) {
            if (NLA_LEN(a) < sizeof(struct can_ctrlmode))
                return EINVAL;
            if (p->up)
                return EBUSY;
            struct can_ctrlmode cm;
            memcpy(&cm, NLA_DATA(a), sizeof cm);
            /* Looks only at flags being turned on; clearing an unsupported mode is accepted. */
            if (cm.flags & cm.mask & ~CTRLMODE_SUPPORTED)
                return EOPNOTSUPP;
            /* Modes outside the mask keep their value: with listen-only (2) set, mask 1 and flags
               1 give 3. */
            p->ctrlmode = (p->ctrlmode & ~cm.mask) | (cm.flags & cm.mask);
        }
        if ((a = find(d, dn, IFLA_CAN_BITTIMING))) {
            if (NLA_LEN(a) < sizeof(struct can_bittiming))
                return EINVAL;
            if (p->up)
                return EBUSY;
            struct can_bittiming bt;
            memcpy(&bt, NLA_DATA(a), sizeof bt);
            /* Kept before the calculation replaces it with the point actually reached; the "state"
               knob shows both. */
            p->asked_sp = bt.sample_point;
            /* A bit rate takes precedence; without one the request must describe the bit by tq and
               segments. */
            int e = bt.bitrate ? calc_bittiming(&bt) : fixup_bittiming(&bt);
            if (e)
                return e;
            p->bt = bt;
        }
        if ((a = find(d, dn, IFLA_CAN_RESTART_MS))) {
            if (NLA_LEN(a) < 4)
                return EINVAL;
            if (p->up)
                return EBUSY;
            memcpy(&p->restart_ms, NLA_DATA(a), 4);
        }
        if ((a = find(d, dn, IFLA_CAN_RESTART))) {
            /* Restarting by hand is for controllers without an automatic restart, and only from
               bus-off. */
            if (p->restart_ms)
                return EINVAL;
            if (!p->up || p->state != CAN_STATE_BUS_OFF)
                return EBUSY;
            p->state = CAN_STATE_ERROR_ACTIVE;
            p->txerr = p->rxerr = 0;
            p->busy_until = now_ns();
            error_frame(i, CAN_ERR_RESTARTED, 0);
        }
    }
    /* ifi_change names the flags the request wants to touch. Asking for the present state does
       nothing, so a second "up" does not clear the queue. */
    if (ifi->ifi_change & IFF_UP) {
        if ((ifi->ifi_flags & IFF_UP) && !p->up) {
            if (!p->bt.bitrate)
                return EINVAL; /* bit timing not yet defined */
            go_up(i);
        } else if (!(ifi->ifi_flags & IFF_UP) && p->up) {
            go_down(i);
        }
    }
    return 0;
}

static void netlink(const uint8_t* req, uint32_t n, uint32_t pid, struct out* o)
{
    struct nlmsghdr h;
    struct ifinfomsg ifi;
    /* A request that is too short or names another interface leaves the answer empty, and the
       client gets a reply of length 0. */
    if (n < NLMSG_LENGTH(sizeof ifi))
        return;
    memcpy(&h, req, sizeof h);
    memcpy(&ifi, req + NLMSG_HDRLEN, sizeof ifi);
    if (h.nlmsg_len < NLMSG_LENGTH(sizeof ifi) || h.nlmsg_len > n)
        return;
    /* Index 960 becomes 0 and 961 becomes 1; anything else falls outside the range tested next. */
    int i = ifi.ifi_index - CANBUS_IFINDEX0;
    if (i < 0 || i >= CANBUS_NIF)
        return;
    /* Taken before the request has any effect, so a planted failure leaves the interface
       unchanged. */
    int err = take_fail(i, h.nlmsg_type);
    if (h.nlmsg_type == RTM_GETLINK) {
        if (err) {
            nl_error(o, &h, err, pid);
            nl_done(o, &h, pid);
        } else
            nl_link(o, &h, i, pid);
        return;
    }
    uint32_t off = NLMSG_LENGTH(sizeof ifi);
    off = NLMSG_ALIGN(off);
    if (!err)
        err = newlink(i, &ifi, req + off, h.nlmsg_len > off ? h.nlmsg_len - off : 0);
    /* Errors are always answered, success only when the program asked for an acknowledgement. */
    if (err || (h.nlmsg_flags & NLM_F_ACK))
        nl_error(o, &h, err, pid);
}

/* ---- raw sockets ---------------------------------------------------------- */

static int setopt(struct conn* c, int name, const uint8_t* v, uint32_t len)
{
    int iv = 0;
    switch (name) {
    case CAN_RAW_FILTER:
        /* Whole filters only, and no more than filt holds. Length 0 is valid and leaves the socket
           without data frames. */
        if (len % sizeof(struct can_filter) || len > MAX_FILTERS * sizeof(struct can_filter))
            return EINVAL;
        c->nfilt = len / sizeof(struct can_filter);
        memcpy(c->filt, v, len);
        return 0;
    case CAN_RAW_ERR_FILTER:
        if (len != sizeof(can_err_mask_t))
            return EINVAL;
        memcpy(&c->err_mask, v, 4);
        /* Drops the flag bits above the error classes, so CB_GETOPT returns the reduced mask. */
        c->err_mask &= CAN_ERR_MASK;
        return 0;
    case CAN_RAW_LOOPBACK:
    case CAN_RAW_RECV_OWN_MSGS:
    case CAN_RAW_FD_FRAMES:
    case CAN_RAW_JOIN_FILTERS:
        if (len != sizeof(int))
            return EINVAL;
        memcpy(&iv, v, sizeof iv);
        if (name == CAN_RAW_LOOPBACK)
            c->loopback = iv;
        else if (name == CAN_RAW_RECV_OWN_MSGS)
            c->recv_own = iv;
        else if (name == CAN_RAW_FD_FRAMES)
            c->fd_frames = iv;
        else
            c->join = iv;
        return 0;
    default: return ENOPROTOOPT;
    }
}

static int getopt_value(const struct conn* c, int name, uint8_t* out, uint32_t* len)
{
    int iv;
    switch (name) {
    case CAN_RAW_FILTER:
        *len = c->nfilt * (uint32_t)sizeof(struct can_filter);
        /* Fits the reply buffer: at most 512 filters of 8 bytes, 4096 of its 8192. */
        memcpy(out, c->filt, *len);
        return 0;
    case CAN_RAW_ERR_FILTER: iv = (int)c->err_mask; break;
    case CAN_RAW_LOOPBACK: iv = c->loopback; break;
    case CAN_RAW_RECV_OWN_MSGS: iv = c->recv_own; break;
    case CAN_RAW_FD_FRAMES: iv = c->fd_frames; break;
    case CAN_RAW_JOIN_FILTERS: iv = c->join; break;
    default: return ENOPROTOOPT;
    }
    memcpy(out, &iv, sizeof iv);
    *len = sizeof iv;
    return 0;
}

/* A write: the kernel's checks in its order, then the TX queue. */
static int tx(int k, const uint8_t* v, uint32_t len)
{
    struct conn* c = &g_conn[k];
    /* Covers both the unbound socket (-1) and one bound to every interface (0), as neither names a
       bus to send on. Past this point CB_BIND has made sure the index is that of can0 or can1. */
    if (c->ifindex <= 0)
        return ENXIO;
    if (len != CAN_MTU)
        return EINVAL;
    int i = c->ifindex - CANBUS_IFINDEX0;
    struct iface* p = &g_if[i];
    if (!p->up)
        return ENETDOWN;
    struct can_frame f;
    memcpy(&f, v, sizeof f);
    if (f.len > CAN_MAX_DLEN)
        return EINVAL;
    /* A full queue refuses the frame instead of making the writer wait. */
    if (p->qn == TXQ)
        return ENOBUFS;
    /* Only a frame entering an idle queue starts the clock here. For those behind it, drain sets
       the end time when their predecessor leaves. */
    if (p->qn == 0) {
        int64_t now = now_ns();
        p->busy_until = (p->busy_until > now ? p->busy_until : now) + frame_ns(i, &f);
    }
    p->q[p->qn].f = f;
    p->q[p->qn].sender = k;
    p->qn++;
    return 0;
}

/* ---- knobs ---------------------------------------------------------------- */

static int iface_arg(const char* w)
{
    /* Exactly "can0" or "can1"; the last test refuses longer names such as "can01". */
    if (w && strncmp(w, "can", 3) == 0 && (w[3] == '0' || w[3] == '1') && !w[4])
        return w[3] - '0';
    return -1;
}

/* "ID#DATA" as cansend writes it: 3 hex digits standard, 8 extended,
 * "R" for a remote request. */
static int parse_frame(const char* text, struct can_frame* f)
{
    memset(f, 0, sizeof *f);
    const char* hash = strchr(text, '#');
    if (!hash || (hash - text != 3 && hash - text != 8))
        return -1;
    /* One byte more than the longest id, so the copied digits always end in a NUL. */
    char id[9] = {0};
    memcpy(id, text, (size_t)(hash - text));
    f->can_id = (uint32_t)strtoul(id, NULL, 16);
    /* The number of digits decides, not the value: 00000123 is an extended id. */
    if (hash - text == 8)
        f->can_id |= CAN_EFF_FLAG;
    const char* d = hash + 1;
    if (*d == 'R') {
        f->can_id |= CAN_RTR_FLAG;
        return 0;
    }
    /* Takes two digits at a time up to 8 bytes. Dots between bytes are skipped, so 11.22 and 1122
       give the same data. */
    while (d[0] && d[1] && f->len < 8) {
        if (*d == '.') {
            d++;
            continue;
        }
        char two[3] = {d[0], d[1], 0};
        f->data[f->len++] = (uint8_t)strtoul(two, NULL, 16);
        d += 2;
    }
    return 0;
}

/* Takes a name or a positive number, and falls back to EIO. It never returns 0, which would mark
   the failure slot as free. */
static int errno_of(const char* w)
{
    static const struct {
        const char* name;
        int value;
    } t[] = {{"EIO", EIO},     {"EBUSY", EBUSY},           {"EINVAL", EINVAL},   {"ENODEV", ENODEV},
             {"EPERM", EPERM}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOBUFS", ENOBUFS}, {"ENOMEM", ENOMEM}};
    for (size_t k = 0; k < sizeof t / sizeof t[0]; k++)
        if (strcasecmp(w, t[k].name) == 0)
            return t[k].value;
    return atoi(w) > 0 ? atoi(w) : EIO;
}

/* Ends main's loop. It is checked once per pass, so the "quit" command still gets its reply. */
static int g_quit;

/* Runs one text command. line is cut up in place and the words point into it, so it must be
   writable. Failures are answered with a text starting with "error", which send_command and main
   test for. */
static void knob(char* line, char* out, size_t cap)
{
    char* w[8] = {0};
    int n = 0;
    for (char *save = NULL, *t = strtok_r(line, " \t\r\n", &save); t && n < 8;
         t = strtok_r(NULL, " \t\r\n", &save))
        w[n++] = t;
    /* Resolved once for all commands; "quit" and "join" are handled before the check that rejects
       a missing interface. */
    int i = n > 1 ? iface_arg(w[1]) : -1;
    snprintf(out, cap, "ok");
    if (n == 0) {
        snprintf(out, cap, "error: empty command");
    } else if (strcmp(w[0], "quit") == 0) {
        g_quit = 1;
    } else if (strcmp(w[0], "join") == 0 && n == 2) {
        g_joined = strcmp(w[1], "on") == 0;
    } else if (i < 0) {
        snprintf(out, cap, "error: unknown command or interface");
    } else if (strcmp(w[0], "state") == 0) {
        const struct iface* p = &g_if[i];
        snprintf(out, cap,
                 "up %d bitrate %u sample_point %u asked_sample_point %u state %u txerr %u rxerr %u queue %d "
                 "ctrlmode %u restart_ms %u "
                 "sent %llu received %llu ack %d",
                 p->up, p->bt.bitrate, p->bt.sample_point, p->asked_sp, p->state, p->txerr, p->rxerr, p->qn,
                 p->ctrlmode, p->restart_ms, (unsigned long long)p->sent, (unsigned long long)p->received,
                 p->ack);
    } else if (strcmp(w[0], "ack") == 0 && n == 3) {
        g_if[i].ack = strcmp(w[2], "on") == 0;
        /* The waiting head then goes out at once, and the frames behind it follow at the bit rate. */
        if (g_if[i].ack)
            g_if[i].busy_until = now_ns();
    } else if (strcmp(w[0], "busoff") == 0) {
        struct iface* p = &g_if[i];
        /* Set directly, because set_counters knows no state beyond passive and would turn a count
           of 256 into that. */
        p->state = CAN_STATE_BUS_OFF;
        p->txerr = 256;
        error_frame(i, CAN_ERR_BUSOFF, 0);
        /* Without a restart delay the controller stays in bus-off until a netlink restart or a
           down and up. */
        if (p->restart_ms)
            p->restart_at = now_ns() + (int64_t)p->restart_ms * 1000000;
    } else if (strcmp(w[0], "report_state") == 0 && n == 3) {
        /* What a newer kernel might report: any number, model unchanged
         * otherwise. */
        g_if[i].state = (uint32_t)strtoul(w[2], NULL, 0);
    } else if (strcmp(w[0], "berr") == 0 && n == 4) {
        set_counters(i, (uint16_t)atoi(w[2]), (uint16_t)atoi(w[3]));
    } else if (strcmp(w[0], "inject") == 0 && n == 3) {
        struct can_frame f;
        if (parse_frame(w[2], &f) != 0)
            snprintf(out, cap, "error: frame");
        else {
            g_if[i].received++;
            deliver(i, &f, -1);
        }
    } else if (strcmp(w[0], "raw") == 0 && n == 3) {
        /* Any datagram, unfiltered: what a broken or hostile peer could
         * make a reader see. */
        uint8_t b[256];
        size_t len = 0;
        for (const char* h = w[2]; h[0] && h[1] && len < sizeof b; h += 2) {
            char two[3] = {h[0], h[1], 0};
            b[len++] = (uint8_t)strtoul(two, NULL, 16);
        }
        /* Writes to the sockets directly, past deliver, so neither the filters nor a downed
           interface hold the bytes back. */
        for (int k = 0; k < MAX_CONN; k++) {
            struct conn* c = &g_conn[k];
            if (c->fd >= 0 && c->data >= 0 && (c->ifindex == 0 || c->ifindex == CANBUS_IFINDEX0 + i))
                put(c, b, len);
        }
    } else if (strcmp(w[0], "fail") == 0 && n >= 4) {
        int type = strcmp(w[2], "getlink") == 0   ? RTM_GETLINK
                   : strcmp(w[2], "newlink") == 0 ? RTM_NEWLINK
                   : strcmp(w[2], "bind") == 0    ? FAIL_BIND
                                                  : 0;
        /* Picks the first slot that is free or already holds this kind. Without a count the
           failure happens once. */
        int slot = 0;
        while (slot < 4 && g_if[i].fail[slot].err && g_if[i].fail[slot].type != type)
            slot++;
        if (!type || slot == 4)
            snprintf(out, cap, "error: fail getlink|newlink|bind ERRNO [COUNT]");
        else
            g_if[i].fail[slot] = (struct fail){type, errno_of(w[3]), n > 4 ? atoi(w[4]) : 1};
    } else if (strcmp(w[0], "node") == 0 && n == 4) {
        struct iface* p = &g_if[i];
        /* Period 0 stops the node, and its frame text is then not looked at. Otherwise the first
           frame is due at once; a frame that does not parse also leaves the node stopped. */
        p->node_period_ns = (int64_t)atoi(w[2]) * 1000000;
        p->node_next = now_ns();
        if (p->node_period_ns && parse_frame(w[3], &p->node_frame) != 0) {
            p->node_period_ns = 0;
            snprintf(out, cap, "error: frame");
        }
    } else {
        snprintf(out, cap, "error: unknown command");
    }
}

/* ---- connections ---------------------------------------------------------- */

static void drop(int k)
{
    /* Closes both sockets and frees the slot by setting fd to -1. Bindings and filters may stay
       behind, as CB_OPEN sets them anew for the next user. */
    close(g_conn[k].fd);
    if (g_conn[k].data >= 0)
        close(g_conn[k].data);
    g_conn[k].fd = g_conn[k].data = -1;
}

static void reply(int k, int err, const void* data, uint32_t len)
{
    /* Header and data go out in one send, because each send on this socket type is one message.
       len must not exceed CANBUS_MAX_DATA. If the client is gone the connection is dropped here,
       so callers must not use it afterwards. */
    uint8_t buf[sizeof(struct canbus_rep) + CANBUS_MAX_DATA];
    struct canbus_rep r = {err, len};
    memcpy(buf, &r, sizeof r);
    if (len)
        memcpy(buf + sizeof r, data, len);
    if (send(g_conn[k].fd, buf, sizeof r + len, MSG_NOSIGNAL) < 0)
        drop(k);
}

static void request(int k)
{
    /* The extra byte is never filled by recvmsg; CB_CTL uses it to terminate the longest possible
       command. */
    static uint8_t buf[sizeof(struct canbus_req) + CANBUS_MAX_DATA + 1];
    /* The union gives the control buffer the alignment a cmsghdr needs. */
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } ctl;
    struct iovec iov = {buf, sizeof buf - 1};
    struct msghdr m = {
        .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl.space, .msg_controllen = sizeof ctl.space};
    ssize_t n = recvmsg(g_conn[k].fd, &m, MSG_CMSG_CLOEXEC);
    int passed = -1;
    for (struct cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&m) : NULL; c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&passed, CMSG_DATA(c), sizeof passed);
    /* Also the normal end of a connection: recvmsg returns 0 once the client has closed. A
       descriptor that came along is closed, or it would leak. */
    if (n < (ssize_t)sizeof(struct canbus_req)) {
        if (passed >= 0)
            close(passed);
        drop(k);
        return;
    }
    struct canbus_req q;
    memcpy(&q, buf, sizeof q);
    uint8_t* d = buf + sizeof q;
    uint32_t len = (uint32_t)n - sizeof q;
    struct conn* c = &g_conn[k];
    uint8_t out[CANBUS_MAX_DATA];
    uint32_t out_len = 0;
    int err = 0;
    /* Only CB_OPEN keeps a passed descriptor. */
    if (q.op != CB_OPEN && passed >= 0)
        close(passed);
    switch (q.op) {
    case CB_OPEN:
        /* Needs a descriptor and works once per connection; a second one is closed and refused,
           and the first stays in use. */
        if (passed < 0 || c->data >= 0) {
            if (passed >= 0)
                close(passed);
            err = EINVAL;
            break;
        }
        c->data = passed;
        /* Not bound yet, so no frames arrive before CB_BIND. */
        c->ifindex = -1;
        c->nfilt = 1; /* one filter that takes everything */
        c->filt[0].can_id = 0;
        /* With mask 0 no bit is compared, so every id matches. */
        c->filt[0].can_mask = 0;
        c->err_mask = 0;
        c->join = c->recv_own = c->fd_frames = 0;
        c->loopback = 1;
        {
            int size = 1 << 20; /* room for a burst, as a tuned receive buffer */
            /* On a unix socket the sender's buffer limits how much can wait unread, so it is
               raised on the bus's end, where put drops what does not fit. */
            setsockopt(passed, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        break;
    /* A refused bind, planted or not, leaves the previous binding in place. Index 0 belongs to no
       single interface and meets no planted failure. */
    case CB_BIND:
        if (c->data < 0)
            err = EBADF;
        else if (q.arg != 0 && (q.arg < CANBUS_IFINDEX0 || q.arg >= CANBUS_IFINDEX0 + CANBUS_NIF))
            err = ENODEV;
        else if (q.arg != 0 && (err = take_fail(q.arg - CANBUS_IFINDEX0, FAIL_BIND)) != 0)
            break;
        else
            c->ifindex = q.arg;
        break;
    case CB_SETOPT: err = c->data < 0 ? EBADF : setopt(c, q.arg, d, len); break;
    case CB_GETOPT: err = c->data < 0 ? EBADF : getopt_value(c, q.arg, out, &out_len); break;
    case CB_TX: err = c->data < 0 ? EBADF : tx(k, d, len); break;
    /* Netlink errors travel inside the answer as netlink messages; err stays 0 here. */
    case CB_NETLINK: {
        struct out o = {out, 0, sizeof out};
        netlink(d, len, q.nl_pid, &o);
        out_len = o.n;
        break;
    }
    case CB_CTL:
        d[len] = 0;
        knob((char*)d, (char*)out, sizeof out);
        out_len = (uint32_t)strlen((char*)out);
        break;
    default: err = EINVAL;
    }
    reply(k, err, out, out_len);
}

static int send_command(const char* path, const char* text)
{
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
        perror("board-emu-canbus: connect");
        return 1;
    }
    uint8_t buf[sizeof(struct canbus_req) + 1024];
    /* Longer commands are cut at 1024 bytes to fit the request buffer. */
    size_t len = strlen(text) < 1024 ? strlen(text) : 1024;
    struct canbus_req q = {CB_CTL, 0, (uint32_t)len, 0};
    memcpy(buf, &q, sizeof q);
    memcpy(buf + sizeof q, text, len);
    uint8_t rep[sizeof(struct canbus_rep) + CANBUS_MAX_DATA + 1];
    ssize_t n;
    if (send(s, buf, sizeof q + len, 0) < 0 ||
        (n = recv(s, rep, sizeof rep - 1, 0)) < (ssize_t)sizeof(struct canbus_rep)) {
        perror("board-emu-canbus: request");
        return 1;
    }
    rep[n] = 0;
    printf("%s\n", (char*)rep + sizeof(struct canbus_rep));
    /* The exit status follows the answer's text, so scripts can test for a refused command. */
    return strncmp((char*)rep + sizeof(struct canbus_rep), "error", 5) == 0 ? 1 : 0;
}

static void usage(void)
{
    fprintf(stderr, "usage: board-emu-canbus SOCKET [--down] [--node canN:PERIOD_MS:ID#DATA]...\n"
                    "       board-emu-canbus --send SOCKET COMMAND\n");
}

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "--send") == 0)
        return send_command(argv[2], argv[3]);
    if (argc < 2 || argv[1][0] == '-') {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    /* A test that dies leaves no bus behind. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const char* path = argv[1];
    for (int k = 0; k < MAX_CONN; k++)
        g_conn[k].fd = g_conn[k].data = -1;
    int down = 0;
    for (int i = 0; i < CANBUS_NIF; i++) {
        /* Only the rate is given, so calc_bittiming fills in the rest with a sample point of 875.
           The interfaces can thus be brought up without any configuration. */
        g_if[i].bt.bitrate = 500000;
        calc_bittiming(&g_if[i].bt);
        g_if[i].ack = 1;
    }
    for (int a = 2; a < argc; a++) {
        if (strcmp(argv[a], "--down") == 0) {
            down = 1;
        } else if (strcmp(argv[a], "--node") == 0 && a + 1 < argc) {
            char command[128], out[64];
            /* Turns the option into the "node" command: can0:100:123#11 becomes "node can0 100
               123#11". */
            snprintf(command, sizeof command, "node %s", argv[++a]);
            for (char* p = command + 5; *p; p++)
                if (*p == ':')
                    *p = ' ';
            knob(command, out, sizeof out);
            if (strncmp(out, "error", 5) == 0) {
                usage();
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }
    /* Done after all options are read, so --down works in any position. go_up does not touch the
       node settings made by --node. */
    for (int i = 0; i < CANBUS_NIF; i++) {
        if (down)
            go_down(i);
        else
            go_up(i);
    }
    int ls = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "board-emu-canbus: socket path too long\n");
        return 1;
    }
    strcpy(addr.sun_path, path);
    /* A socket file left by an earlier run would make bind fail. */
    unlink(path);
    if (ls < 0 || bind(ls, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(ls, 64) != 0) {
        perror("board-emu-canbus: listen");
        return 1;
    }
    /* Printed after listen, so whoever waits for this line can connect at once. The flush matters
       when stdout is a pipe, where the line would otherwise stay in the buffer. */
    printf("ready %s\n", path);
    fflush(stdout);
    static struct pollfd pfd[MAX_CONN + 1];
    /* Maps a poll entry back to its slot in g_conn; entry 0 is the listening socket. */
    static int who[MAX_CONN + 1];
    while (!g_quit) {
        int np = 0;
        pfd[np++] = (struct pollfd){ls, POLLIN, 0};
        for (int k = 0; k < MAX_CONN; k++)
            if (g_conn[k].fd >= 0) {
                who[np] = k;
                pfd[np++] = (struct pollfd){g_conn[k].fd, POLLIN, 0};
            }
        /* To the nanosecond: at high bit rates a frame takes microseconds. */
        int64_t next = next_event(), now = now_ns();
        /* Stays zero when something is already due, so ppoll just looks at the sockets and
           returns. */
        struct timespec wait = {0, 0};
        if (next > now && next != INT64_MAX)
            wait = (struct timespec){(time_t)((next - now) / 1000000000), (long)((next - now) % 1000000000)};
        if (ppoll(pfd, (nfds_t)np, next == INT64_MAX ? NULL : &wait, NULL) < 0 && errno != EINTR)
            break;
        if (pfd[0].revents & POLLIN) {
            int s = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
            int k = 0;
            /* The new connection is polled from the next pass on, as this pass's table is already
               built. */
            while (k < MAX_CONN && g_conn[k].fd >= 0)
                k++;
            if (s >= 0 && k < MAX_CONN) {
                g_conn[k].fd = s;
                g_conn[k].data = -1;
            } else if (s >= 0) {
                close(s);
            }
        }
        for (int p = 1; p < np; p++) {
            if (!pfd[p].revents)
                continue;
            /* Input comes before hang-up: a client that sent a request and closed is still served,
               and dropped when nothing is left to read. */
            if (pfd[p].revents & POLLIN)
                request(who[p]);
            else
                drop(who[p]);
        }
        /* Runs on every pass, not just after a timeout, because requests can queue frames or
           change states that need handling now. */
        drain(now_ns());
    }
    unlink(path);
    return 0;
}
