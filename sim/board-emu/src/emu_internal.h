/* What the device families in their own sources (mcp23017.c, ...) share with
 * the core in board_emu.c. Plain C, no sanitizers, like the rest of the
 * library; nothing here is exported. Each family's state lives in the
 * shared state (ROOT/.emu/state): fixed-width fields only, as armhf guests
 * map the same file. Called with the board locked (process mutex and file
 * lock) unless said otherwise. */
#ifndef BOARD_EMU_INTERNAL_H
#define BOARD_EMU_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

/* ---- MCP23017 16-bit port expander (mcp23017.c) --------------------------
 * The bank-0 register file (IOCON.BANK is kept but the layout stays bank
 * 0), an auto-incrementing register pointer (IOCON.SEQOP set: it toggles
 * within the A/B pair), and counters of what reached it. */
#define MCP23017_NREGS 0x16

struct mcp23017_state {
    uint8_t regs[MCP23017_NREGS];
    uint8_t pointer;
    uint8_t double_open; /* two descriptors of its bus open at once in one process */
    uint32_t opens;      /* opens of its bus */
    uint32_t selects;    /* I2C_SLAVE/I2C_SLAVE_FORCE with its address */
    uint32_t writes;     /* write messages it took */
    uint32_t reads;      /* read messages it answered */
    uint32_t written;    /* bytes written to it */
};

/* Power-on: IODIR 0xff, everything else 0; counters and flag cleared. */
void mcp23017_power_on(struct mcp23017_state* s);
/* One write message: the first byte sets the pointer, the rest are written
 * from there. */
void mcp23017_write(struct mcp23017_state* s, const uint8_t* p, size_t n);
/* One read message from the pointer on. */
void mcp23017_read(struct mcp23017_state* s, uint8_t* out, size_t n);
/* The 16 pin levels (port A low byte): OLAT where IODIR is 0, the pull-up
 * (GPPU) where it is 1. */
uint16_t mcp23017_pins(const struct mcp23017_state* s);
/* The state as "key value" lines for readers of the board (the core writes
 * them to ROOT/devices/i2c-BUS-0xADDR): counters, the registers as a read
 * gives them (GPIO: the port), the pins. Returns the length, like snprintf. */
int mcp23017_describe(const struct mcp23017_state* s, char* out, size_t cap);

/* ---- SocketCAN (can.c) -----------------------------------------------------
 * Raw CAN sockets and can0/can1 netlink requests, served by the bus
 * simulator named by TR_CAN_BUS. Called without any lock, before the core
 * looks at the descriptor. */
/* close(): forgets the descriptor's side of the emulation. */
void can_close_hook(int fd);
/* write(): 1 with *result set when the descriptor is a CAN or netlink one
 * of ours, else 0. */
int can_write_hook(int fd, const void* buf, size_t len, long* result);
/* ioctl(): SIOCGIFINDEX/SIOCGIFNAME of can0/can1, SIOCGSTAMP on a CAN
 * socket; the result (0 or -errno), or -2 when not ours. */
int can_ioctl_hook(int fd, unsigned long req, void* arg);

/* ---- expansion-board power controller (power_ctl.c) ----------------------
 * 4-byte messages: a write E3 AD id value is a command; a read answers
 * E3 AD id state, or E3 33 id code right after a command (code 0 E3_OK, 1
 * E3_NOK: another hardware id, 2 E3_ERR: malformed or an unknown state).
 * Options of its "dev" line: id=0xNN (hardware id, default 0x02),
 * state=0xNN (power-on state), short=N (reads answer only N bytes);
 * reply=... (the core's scripted replies) take precedence over the model. */
struct power_conf {
    uint8_t id, state;
    int16_t short_read; /* -1: whole reads */
};

struct power_state {
    uint8_t state;
    uint8_t pending; /* a command's report is due */
    uint8_t code;    /* its code */
    uint8_t pad;
    uint32_t commands;
};

/* Defaults before the options: id 0x02, state PWR_OFF, whole reads. */
void power_defaults(struct power_conf* c);
/* Parses one option word of the "dev" line; 0 when not its own. */
int power_option(struct power_conf* c, const char* word);
void power_power_on(struct power_state* s, const struct power_conf* c);
void power_write(struct power_state* s, const struct power_conf* c, const uint8_t* p, size_t n);
/* Fills at most n bytes; returns how many the controller answered. */
size_t power_read(struct power_state* s, const struct power_conf* c, uint8_t* out, size_t n);
/* How many of n bytes a read gets (the short= option). */
size_t power_answered(const struct power_conf* c, size_t n);

/* ---- gpiochip (gpiochip.c) -----------------------------------------------
 * The SoC's GPIO controller through the v1 character-device interface.
 * Line state and holders live in the shared state; a request's handle is a
 * real descriptor (fd kind EMU_FD_GPIOHANDLE) whose close releases it. */
#define GPIO_MAX_LINES 128
#define GPIO_MAX_HANDLES 64
#define EMU_FD_GPIOCHIP 100
#define EMU_FD_GPIOHANDLE 101

struct gpio_conf {
    int32_t chip; /* -1: none declared */
    uint32_t lines;
    char label[32];
    int8_t ext[GPIO_MAX_LINES];       /* level something outside drives on an input; -1 none */
    uint8_t out_high[GPIO_MAX_LINES]; /* an output driving high at power-on */
};

struct gpio_line {
    uint8_t is_out, level; /* direction; level driven (kept when released) */
    uint8_t active_low;
    uint8_t pad;
    int32_t holder; /* handle slot + 1, 0 free */
    char consumer[32];
};

struct gpio_handle {
    int32_t pid; /* 0: free slot */
    uint32_t flags;
    uint32_t nlines;
    uint8_t offsets[64];
};

struct gpio_state {
    struct gpio_line line[GPIO_MAX_LINES];
    struct gpio_handle handle[GPIO_MAX_HANDLES];
};

struct board;
/* Core helpers gpiochip.c uses (board_emu.c). */
struct board* lock_board(void);
void unlock_board(struct board* b);
int fault_check(struct board* b, const char* resource, int addr, const char* request, int* delay_us);
/* `fd` when the descriptor table holds it; otherwise it is closed again and
 * the result is -1 (the caller answers EMFILE, as when out of descriptors). */
int fd_within_table(int fd);
void fd_set_entry(int fd, int kind, int index, const char* sys_path);
const char* board_root(const struct board* b);
uint64_t board_next_seq(struct board* b);
const struct gpio_conf* board_gpio_conf(const struct board* b);
struct gpio_state* board_gpio_state(struct board* b);

/* "gpiochip N [lines=N] [label=TEXT] [high=3,5] [low=4] [out_high=7]" */
void gpiochip_conf_line(struct gpio_conf* c, char** words, int n);
/* Board (re)start: lines as declared; writes ROOT/sys/bus/gpio/devices/
 * gpiochipN/dev with the numbers stat shows for the chip's node. */
void gpiochip_power_on(const char* root, const struct gpio_conf* c, struct gpio_state* s);
/* The node's path ("/dev/gpiochipN") names the declared chip. */
int gpiochip_is_node(const struct gpio_conf* c, const char* path);
/* Opening the chip: 0 or an errno (fault "open"). Board locked. */
int gpiochip_open_check(struct board* b);
/* ioctl on a chip or handle descriptor; returns the result or -errno.
 * Takes the board's lock itself. */
int gpiochip_ioctl(int kind, int index, unsigned long req, void* arg);
/* A handle descriptor was closed: its lines are free. Board locked. */
void gpiochip_release(struct board* b, int slot);

#endif
