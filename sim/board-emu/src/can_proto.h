/* The wire between the preload library's CAN sockets and rtnetlink requests
 * (can.c) and the bus simulator (canbus.c): SOCK_SEQPACKET on a unix
 * socket named by TR_CAN_BUS, one request and one reply per message.
 * Fixed-width fields only: armhf guests and native programs share a bus. */
#ifndef BOARD_EMU_CAN_PROTO_H
#define BOARD_EMU_CAN_PROTO_H

#include <stdint.h>

#define CANBUS_ENV "TR_CAN_BUS"

/* Interface indices of can0 and can1: far above what a test machine's own
 * interfaces use, so both kinds can be told apart in every request. */
#define CANBUS_IFINDEX0 960
#define CANBUS_NIF 2

#define CANBUS_MAX_DATA 8192

enum canbus_op {
    CB_OPEN = 1, /* with SCM_RIGHTS: the bus's end of the socket's frames */
    CB_BIND,     /* arg: interface index (0: every interface) */
    CB_SETOPT,   /* arg: SOL_CAN_RAW option, data: its value */
    CB_GETOPT,   /* arg: option; reply data: its value */
    CB_TX,       /* data: what the program wrote */
    CB_NETLINK,  /* data: one rtnetlink request; reply data: the answer */
    CB_CTL       /* data: a text command; reply data: text */
};

struct canbus_req {
    uint32_t op;
    int32_t arg;
    uint32_t len;
    uint32_t nl_pid; /* CB_NETLINK: the requesting socket's port id */
};

struct canbus_rep {
    int32_t err; /* 0 or an errno value */
    uint32_t len;
};

#endif
