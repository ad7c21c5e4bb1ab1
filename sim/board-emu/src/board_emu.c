/* board-emu: the board's kernel interfaces, emulated in the calling process.
 *
 * Preloaded (LD_PRELOAD, or QEMU_SET_ENV=LD_PRELOAD=... for qemu-arm
 * guests) into any program. Inactive unless TR_BOARD_EMU names a directory:
 * then /dev/i2c-N, /dev/spidevB.C, MII requests on declared interfaces,
 * /sys (redirected below the root) and mapped paths are served from the
 * board described in ROOT/board.conf; everything else goes to libc.
 *
 * Threads: one process mutex, then an flock on ROOT/.emu/lock, around every
 * touch of the board; the model state lives in ROOT/.emu/state, mapped
 * shared, so processes (and armhf guests: fixed-width fields only) share one
 * board. A request leaves both locks while it is "in flight" (latency and
 * fault delays), which is what the in-flight record measures.
 *
 * Plain C: it is loaded into C programs, Python and sanitized programs
 * alike, and never built with sanitizers. errno is kept on success.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <linux/spi/spidev.h>
#include <net/if.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "emu_internal.h"

#define EXPORT __attribute__((visibility("default")))

#define MAX_I2C 16
#define MAX_DEV 64
#define MAX_SPI 16
#define MAX_PHY 8
/* Resource numbers are the three tables laid end to end: 0 to 15 are I2C buses, 16 to 31 SPI
   devices and 32 to 39 PHYs, so the second SPI device is resource 17. res_name(), res_valid() and
   the callers that add MAX_I2C or MAX_SPI rely on this order. struct shared is sized by these
   constants too, so changing one changes the layout of the state file. */
#define MAX_RES (MAX_I2C + MAX_SPI + MAX_PHY)
#define MAX_MAP 16
#define MAX_FAULT 64
/* A descriptor at or above this number has no entry in g_fds. fd_within_table() closes it again,
   and opening a bus then fails with EMFILE. */
#define MAX_FD 4096
#define MAX_REPLY 16
/* i2c_rdwr() keeps an array of this size on its stack, so its check of nmsgs must stay ahead of
   the loop that fills the array. */
#define RDWR_MAX_MSGS 42
#define I2C_MSG_MAX 8192
#define SPI_BUFSIZ 4096

/* ---- libc ---------------------------------------------------------------- */

static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static int (*real___open_2)(const char*, int);
static int (*real___open64_2)(const char*, int);
static int (*real___openat_2)(int, const char*, int);
static int (*real___openat64_2)(int, const char*, int);
static FILE* (*real_fopen)(const char*, const char*);
static FILE* (*real_fopen64)(const char*, const char*);
static FILE* (*real_fdopen)(int, const char*);
static int (*real_fclose)(FILE*);
static int (*real_close)(int);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_stat)(const char*, struct stat*);
static int (*real_lstat)(const char*, struct stat*);
static int (*real_stat64)(const char*, struct stat64*);
static int (*real_lstat64)(const char*, struct stat64*);
static int (*real_access)(const char*, int);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);

/* Finds the definition the program would have used without this library: RTLD_NEXT searches the
   objects loaded after this one. The result is NULL when none has the symbol, which fcntl64()
   allows for. */
static void* next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

static void resolve(void)
{
    /* Written once with the same values by whichever thread comes first. */
    if (real_ioctl)
        return;
    real_open = next("open");
    real_open64 = next("open64");
    real_openat = next("openat");
    real_openat64 = next("openat64");
    real___open_2 = next("__open_2");
    real___open64_2 = next("__open64_2");
    real___openat_2 = next("__openat_2");
    real___openat64_2 = next("__openat64_2");
    real_fopen = next("fopen");
    real_fopen64 = next("fopen64");
    real_fdopen = next("fdopen");
    real_fclose = next("fclose");
    real_close = next("close");
    real_read = next("read");
    real_write = next("write");
    real_stat = next("stat");
    real_lstat = next("lstat");
    real_stat64 = next("stat64");
    real_lstat64 = next("lstat64");
    real_access = next("access");
    real_dup = next("dup");
    real_dup2 = next("dup2");
    real_dup3 = next("dup3");
    real_fcntl = next("fcntl");
    real_fcntl64 = next("fcntl64");
    /* Stored last and with release order: a thread that loads real_ioctl with acquire order, as
       ioctl() does, and finds it set also sees the pointers stored above. A new real_ pointer must
       therefore be resolved before this line. */
    __atomic_store_n(&real_ioctl, (int (*)(int, unsigned long, ...))next("ioctl"), __ATOMIC_RELEASE);
}

__attribute__((constructor)) static void board_emu_init(void);

/* ---- the board description (per process, from board.conf) ---------------- */

enum model {
    /* The order must match names[] in model_of(), which returns a name's position as the model. A
       new model goes to the same place in both. */
    M_NONE,
    M_MCP4706,
    M_MCP4716,
    M_MCP4726,
    M_REGS,
    M_RECORDER,
    M_SCRIPT,
    M_MCP23017,
    M_POWER
};

/* One bus as declared. A bus is referred to elsewhere by its position in conf.i2c, not by its
   number: if board.conf declares only bus 3, that bus has index 0. claimed marks the 7-bit
   addresses that I2C_SLAVE refuses with EBUSY, as if a kernel driver held them. */
struct conf_i2c {
    int bus;
    int nack; /* errno of a NACK */
    int latency_us;
    uint8_t claimed[128];
};

/* One device as declared. The init_ values are only copied into the shared state by state_init();
   what the device holds afterwards lives in the dev_state at the same index. The replies are read
   from here directly, since they do not change while the board is loaded. */
struct conf_dev {
    int bus_index;
    int addr;
    int model;
    uint8_t init_config, init_eeprom_config;
    uint16_t init_level, init_eeprom_level;
    uint8_t init_regs[256];
    int nreplies;
    uint8_t reply[MAX_REPLY][32];
    int reply_len[MAX_REPLY];
    struct power_conf pwr;
};

/* What the controller can do, against which settings and transfers are checked. The settings made
   at run time are in the spi_state at the same index. */
struct conf_spi {
    int bus, cs;
    uint32_t modes; /* mode bits the controller has */
    uint32_t bits;  /* word sizes it has: bit n-1 for n bits */
    uint32_t max_speed;
    int word; /* bits per word reported before any setting */
    int latency_us;
};

/* regs holds the power-on values; reads and writes go to the shared copy in shared.phy. */
struct conf_phy {
    char ifname[IFNAMSIZ];
    int addr;
    int latency_us;
    uint16_t regs[32];
};

/* Ceilings for one resource, matched by the name res_name() gives it. A value of 0 means no limit,
   since the users of these fields test for more than 0 first. */
struct conf_limit {
    char resource[64];
    int open, inflight;
};

/* A fault that lets an I2C read() or write() move no byte: the adapter
 * transferred no message, and i2c-dev returns 0. */
#define FAULT_ZERO (-1)

/* One line of ROOT/faults. Its position in board.faults is also its position in shared.fault_hits,
   so the counters have meaning only for the file content they were counted against. */
struct fault {
    char resource[64];
    int addr;         /* -1: any */
    char request[32]; /* empty: any */
    int err;          /* 0: delay only */
    int mode;         /* 0 always, 1 once, 2 after */
    int after;
    int delay_us;
};

/* Filled by parse_conf() and then left alone until board_get() replaces the whole board. The
   positions in dev, spi and phy are also the positions in struct shared, which is why a changed
   description resets the state rather than being applied to the old one. */
struct conf {
    int ni2c, ndev, nspi, nphy, nmap, nlimit;
    struct conf_i2c i2c[MAX_I2C];
    struct conf_dev dev[MAX_DEV];
    struct conf_spi spi[MAX_SPI];
    struct conf_phy phy[MAX_PHY];
    char map_from[MAX_MAP][128];
    char map_to[MAX_MAP][PATH_MAX];
    struct conf_limit limit[8];
    int notrace;
    uint32_t hash;
    struct gpio_conf gpio;
};

/* ---- the shared state (ROOT/.emu/state) ---------------------------------- */

#define STATE_MAGIC 0x42454d55u /* "BEMU" */

/* The changing part of one device, shared between processes. A model uses only its own fields:
   level and config with their EEPROM twins for the DACs, pointer and regs for the register model,
   replies_used for scripted answers. */
struct dev_state {
    uint8_t config, eeprom_config;
    uint16_t level, eeprom_level;
    uint8_t pointer;
    uint8_t pad[3];
    uint32_t replies_used;
    uint8_t regs[256];
    struct mcp23017_state mcp;
    struct power_state pwr;
};

struct spi_state {
    uint32_t mode;
    uint32_t speed;
    uint8_t bits;
    uint8_t pad[3];
};

/* Current counts and the peaks since the record last started. peaks_update() is the place that
   changes them and keeps the current counts from going below zero. */
struct res_state {
    int32_t open, inflight, open_max, inflight_max;
};

/* The mapped state file, to be touched only with the board locked. xfer numbers requests and seq
   numbers events, so the trace lines of one combined transfer share an xfer and differ in seq.
   conf_hash and faults_hash name the file contents that the state and the counters belong to. */
struct shared {
    uint32_t magic;
    uint32_t conf_hash;
    uint32_t faults_hash;
    uint32_t peaks_written;
    uint64_t seq;
    uint64_t xfer;
    struct dev_state dev[MAX_DEV];
    struct spi_state spi[MAX_SPI];
    uint16_t phy[MAX_PHY][32];
    struct res_state res[MAX_RES];
    uint32_t fault_hits[MAX_FAULT];
    struct gpio_state gpio;
};

/* ---- process state -------------------------------------------------------- */

struct board {
    /* One process's view of the board: its own parsed copy of the files, its own descriptors and
       the mapping of the shared state. pid tells a forked child that this view was made by its
       parent. */
    char root[PATH_MAX];
    struct conf conf;
    struct stat conf_stat;
    int nfaults;
    struct fault faults[MAX_FAULT];
    struct stat faults_stat;
    int lock_fd, trace_fd, state_fd;
    struct shared* st;
    pid_t pid;
};

enum fd_kind {
    FD_NONE,
    FD_I2C,
    FD_SPI,
    FD_TRIGGER,
    FD_GPIOCHIP = EMU_FD_GPIOCHIP,
    FD_GPIOHANDLE = EMU_FD_GPIOHANDLE
};

/* What one descriptor number stands for. addr is the address last chosen through I2C_SLAVE and
   belongs to this descriptor alone, so two descriptors of one bus can address different devices.
   sys_path is owned by the entry and freed when the entry is replaced or taken. */
struct fd_entry {
    uint8_t kind;
    uint8_t tenbit;
    int16_t index; /* i2c bus or spidev index */
    uint16_t addr;
    char* sys_path; /* trigger files: the /sys path */
};

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct board* g_board; /* guarded by g_mutex */
/* Zeroed memory means FD_NONE, so the table starts empty. Entries belong to g_mutex, except that
   kind is also peeked at without it to let ordinary descriptors through quickly. */
static struct fd_entry g_fds[MAX_FD];

static int trigger_flush(int fd, const char* sys_path);
static int memfd_create_named(const char* sys_path, int flags);
static void dev_publish(struct board* b, int di);

#define TRIGGER_MEMFD "board-emu-trigger:"

/* A trigger descriptor survives exec (a shell's "> trigger" then a
 * program); its memfd's name says which file it stands for. */
static void fork_prepare(void)
{
    /* Waits until no other thread is inside the emulation, so the child inherits both the mutex
       and the tables in a settled state. */
    pthread_mutex_lock(&g_mutex);
}

static void fork_after(void)
{
    /* Runs in the parent and in the child, each releasing its own copy of the mutex that
       fork_prepare() took. */
    pthread_mutex_unlock(&g_mutex);
}

__attribute__((constructor)) static void board_emu_init(void)
{
    resolve();
    /* A fork while another thread is inside the emulation must not leave
     * the child's mutex taken. */
    pthread_atfork(fork_prepare, fork_after, fork_after);
    if (!getenv("TR_BOARD_EMU"))
        return;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return;
    int saved = errno;
    for (struct dirent* e; (e = readdir(d));) {
        char link[300], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        const char* prefix = "/memfd:" TRIGGER_MEMFD;
        if (strncmp(target, prefix, strlen(prefix)) != 0)
            continue;
        /* The link of a memfd reads like "/memfd:board-emu-trigger:/sys/class/leds/x/trigger
           (deleted)". Cutting the suffix and skipping the prefix leaves the /sys path that
           trigger_store() needs. */
        char* end = strstr(target, " (deleted)");
        if (end)
            *end = 0;
        fd_set_entry(atoi(e->d_name), FD_TRIGGER, 0, target + strlen(prefix));
    }
    closedir(d);
    errno = saved;
}

/* What stdio still holds at exit is flushed after the destructors: take it
 * now, or a program that never closes its stream would have written
 * nothing. */
__attribute__((destructor)) static void board_emu_fini(void)
{
    int flushed = 0;
    for (int fd = 0; fd < MAX_FD; fd++) {
        if (g_fds[fd].kind != FD_TRIGGER || !g_fds[fd].sys_path)
            continue;
        /* One fflush(NULL) empties every output stream, so it is done once, and only if there is a
           trigger descriptor to read back. It has to come before trigger_flush(), which sees only
           what has reached the memfd. */
        if (!flushed++)
            fflush(NULL);
        trigger_flush(fd, g_fds[fd].sys_path);
    }
}

/* ---- small helpers -------------------------------------------------------- */

static uint32_t hash_bytes(const char* p, size_t n)
{
    /* The 32-bit FNV-1a hash. It only tells one file content from another, so that processes agree
       on whether the shared state fits their files. An empty text gives the start value, not 0. */
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ (uint8_t)p[i]) * 16777619u;
    return h;
}

/* Reads a whole file into a malloc'd, null-terminated buffer that the caller frees; NULL when it
   cannot be opened or memory runs out. It reads until read() gives nothing more instead of
   trusting a size. The real_ functions are needed here because callers hold g_mutex, which the
   wrappers would try to take again. */
static char* slurp(const char* path, size_t* len)
{
    int fd = real_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    size_t cap = 4096, n = 0;
    /* One byte more than cap is allocated each time, so the terminator fits even when the data
       fills the buffer exactly. */
    char* buf = malloc(cap + 1);
    for (;;) {
        if (!buf) {
            real_close(fd);
            return NULL;
        }
        ssize_t r = real_read(fd, buf + n, cap - n);
        if (r <= 0)
            break;
        n += (size_t)r;
        if (n == cap) {
            cap *= 2;
            buf = realloc(buf, cap + 1);
        }
    }
    real_close(fd);
    buf[n] = 0;
    if (len)
        *len = n;
    return buf;
}

static void sleep_us(int us)
{
    if (us <= 0)
        return;
    /* 1500000 us becomes 1 s and 500000000 ns; tv_nsec must stay below one second. When a signal
       interrupts the sleep, nanosleep() puts the remaining time back into t, and the loop sleeps
       just that rest. */
    struct timespec t = {us / 1000000, (long)(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* The names used in the trace and accepted in the faults file. NULL means no name is known, and
   trace() then prints the number, as in "E42". */
static const char* errno_name(int e)
{
    switch (e) {
    case 0: return "ok";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EIO: return "EIO";
    case ENXIO: return "ENXIO";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EBUSY: return "EBUSY";
    case ENODEV: return "ENODEV";
    case EINVAL: return "EINVAL";
    case ENOTTY: return "ENOTTY";
    case EPROTO: return "EPROTO";
    case EMSGSIZE: return "EMSGSIZE";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case ENOBUFS: return "ENOBUFS";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EREMOTEIO: return "EREMOTEIO";
    case EFAULT: return "EFAULT";
    case EBADMSG: return "EBADMSG";
    default: return NULL;
    }
}

/* Takes a number or a name from errno_name(), in either case of letters. The names are found by
   trying the error numbers 1 to 199, so a name becomes usable here as soon as errno_name() knows
   it. Anything else counts as EIO. */
static int errno_value(const char* text)
{
    if (isdigit((unsigned char)text[0]))
        return atoi(text);
    for (int e = 1; e < 200; e++) {
        const char* n = errno_name(e);
        if (n && strcasecmp(n, text) == 0)
            return e;
    }
    return EIO;
}

/* ---- parsing -------------------------------------------------------------- */

static long num(const char* text)
{
    /* Base 0 accepts decimal, 0x hexadecimal and, with a leading zero, octal: "010" is 8. Text
       that is no number gives 0. */
    return strtol(text, NULL, 0);
}

/* Two digits make a byte: "0a1f" gives 0x0a and 0x1f. A single digit left at the end is dropped,
   and bytes beyond cap are ignored. Returns how many bytes were stored. */
static int hexbytes(const char* text, uint8_t* out, int cap)
{
    int n = 0;
    while (text[0] && text[1] && n < cap) {
        char two[3] = {text[0], text[1], 0};
        out[n++] = (uint8_t)strtoul(two, NULL, 16);
        text += 2;
    }
    return n;
}

static int model_of(const char* name)
{
    /* Positions correspond to enum model; the empty first entry keeps M_NONE from matching,
       because the search starts at 1. */
    static const char* names[] = {"",         "mcp4706", "mcp4716",  "mcp4726", "regs",
                                  "recorder", "script",  "mcp23017", "power"};
    for (int m = 1; m < (int)(sizeof names / sizeof names[0]); m++)
        if (strcmp(names[m], name) == 0)
            return m;
    return M_NONE;
}

/* Turns a bus number into its position in conf.i2c, or -1 if the bus is not declared. */
static int i2c_index(const struct conf* c, int bus)
{
    for (int i = 0; i < c->ni2c; i++)
        if (c->i2c[i].bus == bus)
            return i;
    return -1;
}

/* Takes one line apart in place and adds what it declares to c. Lines with an unknown first word,
   too few words or no room left in their table are skipped. Words beyond the 40th are ignored. A
   line can build on earlier ones, so the order in the file matters. */
static void parse_conf_line(struct conf* c, char* line)
{
    char* words[40];
    int n = 0;
    for (char *save = NULL, *w = strtok_r(line, " \t\r", &save); w && n < 40;
         w = strtok_r(NULL, " \t\r", &save))
        words[n++] = w;
    if (n == 0 || words[0][0] == '#')
        return;
    if (strcmp(words[0], "i2c") == 0 && n >= 2) {
        int bus = (int)num(words[1]);
        int i = i2c_index(c, bus);
        /* A bus may already exist, from an earlier i2c line or because a device declared it. The
           line then adds to that entry and leaves options it does not name as they were. */
        if (i < 0) {
            if (c->ni2c == MAX_I2C)
                return;
            i = c->ni2c++;
            memset(&c->i2c[i], 0, sizeof c->i2c[i]);
            c->i2c[i].bus = bus;
            c->i2c[i].nack = ENXIO;
        }
        for (int k = 2; k < n; k++) {
            if (strcmp(words[k], "nack=eremoteio") == 0)
                c->i2c[i].nack = EREMOTEIO;
            else if (strcmp(words[k], "nack=enxio") == 0)
                c->i2c[i].nack = ENXIO;
            else if (strncmp(words[k], "latency_us=", 11) == 0)
                c->i2c[i].latency_us = (int)num(words[k] + 11);
            else if (strncmp(words[k], "claimed=", 8) == 0) {
                /* A save pointer of its own keeps this inner split from disturbing other
                   strtok_r() loops that are still under way, such as the one over the lines in
                   parse_conf(). */
                char* save = NULL;
                for (char* a = strtok_r(words[k] + 8, ",", &save); a; a = strtok_r(NULL, ",", &save))
                    c->i2c[i].claimed[num(a) & 0x7f] = 1;
            }
        }
    } else if (strcmp(words[0], "dev") == 0 && n >= 4 && c->ndev < MAX_DEV) {
        char bus[16];
        snprintf(bus, sizeof bus, "i2c %s", words[1]);
        int i = i2c_index(c, (int)num(words[1]));
        if (i < 0) { /* a device declares its bus */
            char tmp[32];
            snprintf(tmp, sizeof tmp, "i2c %s", words[1]);
            parse_conf_line(c, tmp);
            i = i2c_index(c, (int)num(words[1]));
            if (i < 0)
                return;
        }
        /* The slot is filled before it is counted: ndev goes up only at the end, so a line with an
           unknown model returns early and the next dev line uses the slot again. */
        struct conf_dev* d = &c->dev[c->ndev];
        memset(d, 0, sizeof *d);
        d->bus_index = i;
        d->addr = (int)num(words[2]) & 0x7f;
        d->model = model_of(words[3]);
        if (d->model == M_NONE)
            return;
        /* The defaults come before the options, so that what the line says wins. For this model
           power_option() sees each word first, and the words it does not take fall through to the
           general options. */
        if (d->model == M_POWER)
            power_defaults(&d->pwr);
        for (int k = 4; k < n; k++) {
            char* w = words[k];
            if (d->model == M_POWER && power_option(&d->pwr, w))
                continue;
            if (strncmp(w, "level=", 6) == 0)
                d->init_level = (uint16_t)num(w + 6);
            else if (strncmp(w, "config=", 7) == 0)
                d->init_config = (uint8_t)(num(w + 7) & 0x1f);
            else if (strncmp(w, "eeprom_level=", 13) == 0)
                d->init_eeprom_level = (uint16_t)num(w + 13);
            else if (strncmp(w, "eeprom_config=", 14) == 0)
                d->init_eeprom_config = (uint8_t)(num(w + 14) & 0x1f);
            else if (strncmp(w, "data=", 5) == 0)
                hexbytes(w + 5, d->init_regs, 256);
            else if (strcmp(w, "claimed") == 0)
                c->i2c[i].claimed[d->addr] = 1;
            else if (strncmp(w, "reply=", 6) == 0) {
                /* Each comma-separated item is one whole answer: "reply=0102,03" is a two-byte
                   reply followed by a one-byte reply. Several reply= words on the line add to the
                   same list, up to MAX_REPLY in all and 32 bytes each. */
                char* save = NULL;
                for (char* r = strtok_r(w + 6, ",", &save); r && d->nreplies < MAX_REPLY;
                     r = strtok_r(NULL, ",", &save)) {
                    d->reply_len[d->nreplies] = hexbytes(r, d->reply[d->nreplies], 32);
                    d->nreplies++;
                }
            }
        }
        c->ndev++;
    } else if (strcmp(words[0], "spi") == 0 && n >= 3 && c->nspi < MAX_SPI) {
        struct conf_spi* s = &c->spi[c->nspi++];
        memset(s, 0, sizeof *s);
        s->bus = (int)num(words[1]);
        s->cs = (int)num(words[2]);
        /* Without options the controller accepts the low eight mode bits and every word size from
           1 to 32. */
        s->modes = 0xff;
        s->bits = 0xffffffffu;
        s->max_speed = 50000000;
        s->word = 8;
        for (int k = 3; k < n; k++) {
            char* w = words[k];
            if (strncmp(w, "modes=", 6) == 0)
                s->modes = (uint32_t)strtoul(w + 6, NULL, 0);
            else if (strncmp(w, "max_speed=", 10) == 0)
                s->max_speed = (uint32_t)strtoul(w + 10, NULL, 0);
            else if (strncmp(w, "word=", 5) == 0)
                s->word = (int)num(w + 5);
            else if (strncmp(w, "latency_us=", 11) == 0)
                s->latency_us = (int)num(w + 11);
            else if (strncmp(w, "bits=", 5) == 0) {
                /* Naming sizes replaces the default of all sizes. Size n sets bit n-1: "bits=8,16"
                   gives 0x80 | 0x8000 = 0x8080. Sizes outside 1 to 32 are dropped, which also
                   keeps the shift below 32. */
                s->bits = 0;
                char* save = NULL;
                for (char* b = strtok_r(w + 5, ",", &save); b; b = strtok_r(NULL, ",", &save)) {
                    long v = num(b);
                    if (v >= 1 && v <= 32)
                        s->bits |= 1u << (v - 1);
                }
            }
        }
    } else if (strcmp(words[0], "phy") == 0 && n >= 2 && c->nphy < MAX_PHY) {
        struct conf_phy* p = &c->phy[c->nphy++];
        memset(p, 0, sizeof *p);
        snprintf(p->ifname, sizeof p->ifname, "%s", words[1]);
        p->addr = 1;
        /* A 1000BASE-T PHY with the link up, so mii-tool has something to say. */
        p->regs[MII_BMCR] = BMCR_ANENABLE | BMCR_FULLDPLX | BMCR_SPEED1000;
        p->regs[MII_BMSR] = 0x796d;
        p->regs[MII_PHYSID1] = 0x0141;
        p->regs[MII_PHYSID2] = 0x0dd1;
        p->regs[MII_ADVERTISE] = 0x01e1;
        p->regs[MII_LPA] = 0xc5e1;
        for (int k = 2; k < n; k++) {
            char* w = words[k];
            if (strncmp(w, "addr=", 5) == 0)
                p->addr = (int)num(w + 5) & 0x1f;
            else if (strncmp(w, "latency_us=", 11) == 0)
                p->latency_us = (int)num(w + 11);
            else if (strncmp(w, "reg", 3) == 0 && strchr(w, '=')) {
                /* strtol() stops at the '=' sign, so "reg4=0x1e1" sets register 4. Numbers outside
                   the 32 registers are ignored. */
                long r = strtol(w + 3, NULL, 0);
                if (r >= 0 && r < 32)
                    p->regs[r] = (uint16_t)num(strchr(w, '=') + 1);
            }
        }
    } else if (strcmp(words[0], "map") == 0 && n >= 3 && c->nmap < MAX_MAP) {
        /* Stored as text and later compared with whole paths: a map line covers exactly one path,
           not the tree below it. */
        snprintf(c->map_from[c->nmap], sizeof c->map_from[0], "%s", words[1]);
        snprintf(c->map_to[c->nmap], sizeof c->map_to[0], "%s", words[2]);
        c->nmap++;
    } else if (strcmp(words[0], "gpiochip") == 0) {
        gpiochip_conf_line(&c->gpio, words, n);
    } else if (strcmp(words[0], "trace") == 0 && n >= 2) {
        c->notrace = strcmp(words[1], "off") == 0;
    } else if (strcmp(words[0], "limit") == 0 && n >= 3 && c->nlimit < 8) {
        struct conf_limit* l = &c->limit[c->nlimit++];
        memset(l, 0, sizeof *l);
        snprintf(l->resource, sizeof l->resource, "%s", words[1]);
        for (int k = 2; k < n; k++) {
            if (strncmp(words[k], "open=", 5) == 0)
                l->open = (int)num(words[k] + 5);
            else if (strncmp(words[k], "inflight=", 9) == 0)
                l->inflight = (int)num(words[k] + 9);
        }
    }
}

static void parse_conf(struct conf* c, char* text, size_t len)
{
    memset(c, 0, sizeof *c);
    c->gpio.chip = -1;
    /* The hash must be taken before the split, as strtok_r() overwrites the separators in text
       with null bytes. */
    c->hash = hash_bytes(text, len);
    char* save = NULL;
    for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save))
        parse_conf_line(c, line);
}

static void parse_faults(struct board* b, char* text)
{
    /* The list is rebuilt from scratch. Lines count from the first one that is neither blank nor a
       comment, and those beyond MAX_FAULT are ignored. */
    b->nfaults = 0;
    char* save = NULL;
    for (char* line = strtok_r(text, "\n", &save); line && b->nfaults < MAX_FAULT;
         line = strtok_r(NULL, "\n", &save)) {
        char* wsave = NULL;
        char* w = strtok_r(line, " \t\r", &wsave);
        if (!w || w[0] == '#')
            continue;
        struct fault* f = &b->faults[b->nfaults++];
        memset(f, 0, sizeof *f);
        snprintf(f->resource, sizeof f->resource, "%s", w);
        f->addr = -1;
        /* A line with just a resource means EIO on each request to it. has_errno records whether
           an error was asked for, so that a delay on its own can be turned into a fault without an
           error after the options have been read in whatever order. */
        f->err = EIO;
        int has_errno = 0;
        while ((w = strtok_r(NULL, " \t\r", &wsave))) {
            if (strncmp(w, "addr=", 5) == 0)
                f->addr = (int)num(w + 5);
            else if (strncmp(w, "req=", 4) == 0)
                snprintf(f->request, sizeof f->request, "%s", w + 4);
            else if (strncmp(w, "errno=", 6) == 0) {
                f->err = errno_value(w + 6);
                has_errno = 1;
            } else if (strcmp(w, "zero") == 0) {
                f->err = FAULT_ZERO;
                has_errno = 1;
            } else if (strcmp(w, "once") == 0)
                f->mode = 1;
            else if (strcmp(w, "always") == 0)
                f->mode = 0;
            else if (strncmp(w, "after=", 6) == 0) {
                f->mode = 2;
                f->after = (int)num(w + 6);
            } else if (strncmp(w, "delay_us=", 9) == 0)
                f->delay_us = (int)num(w + 9);
        }
        if (f->delay_us > 0 && !has_errno) /* a delay alone injects no error */
            f->err = 0;
    }
}

/* ---- board lifetime ------------------------------------------------------- */

static void board_free(struct board* b)
{
    if (!b)
        return;
    if (b->st)
        munmap(b->st, sizeof *b->st);
    if (b->lock_fd >= 0)
        real_close(b->lock_fd);
    if (b->trace_fd >= 0)
        real_close(b->trace_fd);
    if (b->state_fd >= 0)
        real_close(b->state_fd);
    free(b);
}

/* Puts every device back to power-on and zeroes the counters, the in-flight record and the fault
   hits. It runs with the file lock held, when the state file is new or was made from a different
   board.conf, and it affects each process that has the file mapped. */
static void state_init(struct board* b)
{
    struct shared* st = b->st;
    const struct conf* c = &b->conf;
    memset(st, 0, sizeof *st);
    st->magic = STATE_MAGIC;
    st->conf_hash = c->hash;
    for (int i = 0; i < c->ndev; i++) {
        st->dev[i].config = c->dev[i].init_config;
        st->dev[i].eeprom_config = c->dev[i].init_eeprom_config;
        st->dev[i].level = c->dev[i].init_level;
        st->dev[i].eeprom_level = c->dev[i].init_eeprom_level;
        memcpy(st->dev[i].regs, c->dev[i].init_regs, 256);
        if (c->dev[i].model == M_MCP23017) {
            /* The power-on must come before dev_publish(), which writes out the state as it
               stands. */
            mcp23017_power_on(&st->dev[i].mcp);
            dev_publish(b, i);
        }
        if (c->dev[i].model == M_POWER)
            power_power_on(&st->dev[i].pwr, &c->dev[i].pwr);
    }
    for (int i = 0; i < c->nspi; i++) {
        st->spi[i].bits = (uint8_t)c->spi[i].word;
        st->spi[i].speed = c->spi[i].max_speed;
    }
    for (int i = 0; i < c->nphy; i++)
        memcpy(st->phy[i], c->phy[i].regs, sizeof st->phy[i]);
    gpiochip_power_on(b->root, &c->gpio, &st->gpio);
}

/* The board of TR_BOARD_EMU, (re)loaded when the variable, board.conf or
 * the process changed. Called with g_mutex held; NULL when inactive. */
static struct board* board_get(void)
{
    const char* root = getenv("TR_BOARD_EMU");
    if (!root || !root[0]) {
        board_free(g_board);
        g_board = NULL;
        return NULL;
    }
    /* A missing board.conf is allowed: cs stays zeroed, two misses compare as equal, and the board
       simply has no devices. */
    char conf_path[PATH_MAX];
    snprintf(conf_path, sizeof conf_path, "%s/board.conf", root);
    struct stat cs;
    memset(&cs, 0, sizeof cs);
    if (real_stat(conf_path, &cs) != 0)
        memset(&cs, 0, sizeof cs);
    struct board* b = g_board;
    /* The pid matters because of flock(): a lock belongs to the open file, which a forked child
       shares with its parent, so through the inherited descriptor the two would not exclude each
       other. A child therefore builds its own board with a lock descriptor of its own. Inode, size
       and modification time stand in for comparing the content of board.conf on each call. */
    if (b && strcmp(b->root, root) == 0 && b->pid == getpid() && cs.st_ino == b->conf_stat.st_ino &&
        cs.st_size == b->conf_stat.st_size && cs.st_mtim.tv_sec == b->conf_stat.st_mtim.tv_sec &&
        cs.st_mtim.tv_nsec == b->conf_stat.st_mtim.tv_nsec)
        return b;
    board_free(b);
    g_board = NULL;

    struct stat rs;
    if (real_stat(root, &rs) != 0 || !S_ISDIR(rs.st_mode))
        return NULL;
    b = calloc(1, sizeof *b);
    if (!b)
        return NULL;
    /* These must be -1 before the first early exit, since board_free() closes any descriptor that
       is 0 or higher. */
    b->lock_fd = b->trace_fd = b->state_fd = -1;
    b->pid = getpid();
    b->conf_stat = cs;
    snprintf(b->root, sizeof b->root, "%s", root);
    size_t len = 0;
    char* text = slurp(conf_path, &len);
    if (text) {
        parse_conf(&b->conf, text, len);
        free(text);
    } else {
        parse_conf(&b->conf, (char[]){""}, 0);
    }
    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s/.emu", root);
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/.emu/lock", root);
    b->lock_fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    snprintf(path, sizeof path, "%s/.emu/state", root);
    b->state_fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    snprintf(path, sizeof path, "%s/trace", root);
    b->trace_fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (b->lock_fd < 0 || b->state_fd < 0 || b->trace_fd < 0) {
        board_free(b);
        return NULL;
    }
    /* Growing the file and the decision to initialise it happen under the file lock, so two
       processes starting together cannot both reset the state, or see it half written. */
    flock(b->lock_fd, LOCK_EX);
    struct stat ss;
    if (fstat(b->state_fd, &ss) == 0 && (size_t)ss.st_size < sizeof(struct shared))
        if (ftruncate(b->state_fd, sizeof(struct shared)) != 0) {
        }
    void* m = mmap(NULL, sizeof(struct shared), PROT_READ | PROT_WRITE, MAP_SHARED, b->state_fd, 0);
    if (m != MAP_FAILED) {
        b->st = m;
        /* The content decides, not the file's date: a board.conf rewritten with the same text
           makes processes reload but keeps the state of the devices, while a different text starts
           the board afresh. */
        if (b->st->magic != STATE_MAGIC || b->st->conf_hash != b->conf.hash)
            state_init(b);
    }
    flock(b->lock_fd, LOCK_UN);
    if (!b->st) {
        board_free(b);
        return NULL;
    }
    g_board = b;
    return b;
}

/* g_mutex, the board and its file lock; NULL (nothing held) when inactive. */
struct board* lock_board(void)
{
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    if (!b) {
        pthread_mutex_unlock(&g_mutex);
        return NULL;
    }
    flock(b->lock_fd, LOCK_EX);
    return b;
}

void unlock_board(struct board* b)
{
    flock(b->lock_fd, LOCK_UN);
    pthread_mutex_unlock(&g_mutex);
}

/* For the device families in their own sources (emu_internal.h). */
const char* board_root(const struct board* b)
{
    return b->root;
}

uint64_t board_next_seq(struct board* b)
{
    /* The device families number their events in the same sequence as the trace lines, so the two
       can be put in order against each other. */
    return ++b->st->seq;
}

const struct gpio_conf* board_gpio_conf(const struct board* b)
{
    return &b->conf.gpio;
}

struct gpio_state* board_gpio_state(struct board* b)
{
    return &b->st->gpio;
}

/* Faults are re-read when the file changed; their counters are shared and
 * restart when its content does. */
static void faults_refresh(struct board* b)
{
    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/faults", b->root);
    struct stat fs;
    memset(&fs, 0, sizeof fs);
    if (real_stat(path, &fs) != 0)
        memset(&fs, 0, sizeof fs);
    /* A missing file has inode 0 and never counts as unchanged, so its absence is handled each
       time; that costs little, as there is nothing to read. */
    if (fs.st_ino == b->faults_stat.st_ino && fs.st_size == b->faults_stat.st_size &&
        fs.st_mtim.tv_sec == b->faults_stat.st_mtim.tv_sec &&
        fs.st_mtim.tv_nsec == b->faults_stat.st_mtim.tv_nsec && b->faults_stat.st_ino != 0)
        return;
    b->faults_stat = fs;
    size_t len = 0;
    char* text = fs.st_ino ? slurp(path, &len) : NULL;
    uint32_t h = text ? hash_bytes(text, len) : 0;
    if (text)
        parse_faults(b, text);
    else
        b->nfaults = 0;
    free(text);
    /* All processes share the counters, and the first to see the new content clears them. The
       others then find the same hash and keep counting. Touching the file without changing it
       therefore does not make a "once" fault fire again. */
    if (b->st->faults_hash != h) {
        b->st->faults_hash = h;
        memset(b->st->fault_hits, 0, sizeof b->st->fault_hits);
    }
}

/* The error (or 0) and delay a fault sets on this request. */
int fault_check(struct board* b, const char* resource, int addr, const char* request, int* delay_us)
{
    faults_refresh(b);
    int err = 0;
    for (int i = 0; i < b->nfaults; i++) {
        struct fault* f = &b->faults[i];
        if (strcmp(f->resource, resource) != 0 && strcmp(f->resource, "*") != 0)
            continue;
        if (f->addr >= 0 && f->addr != addr)
            continue;
        if (f->request[0] && strcmp(f->request, request) != 0)
            continue;
        /* A zero result makes sense only for a plain I2C read or write. The test stands before the
           counter, so a request the fault cannot apply to does not use up its "once" or "after"
           count. */
        if (f->err == FAULT_ZERO && (strncmp(resource, "i2c-", 4) != 0 ||
                                     (strcmp(request, "read") != 0 && strcmp(request, "write") != 0)))
            continue;
        /* hits is the count before this request. With after=2 the first two matching requests see
           0 and 1 and pass, and the third sees 2 and fails, as do those after it. The counter
           moves whether or not the fault fires. */
        uint32_t hits = b->st->fault_hits[i]++;
        int fire =
            f->mode == 0 || (f->mode == 1 && hits == 0) || (f->mode == 2 && hits >= (uint32_t)f->after);
        if (!fire)
            continue;
        *delay_us += f->delay_us;
        if (!err)
            err = f->err;
    }
    return err;
}

/* ---- trace and peaks ------------------------------------------------------ */

static void trace(struct board* b, uint64_t xfer, const char* resource, const char* request, int addr,
                  char dir, const uint8_t* data, size_t len, int err)
{
    if (b->conf.notrace)
        return;
    /* Two characters for each data byte and the resource name, which may be a long /sys path; the
       256 cover the remaining fields. */
    size_t cap = 256 + 2 * len + strlen(resource);
    char* line = malloc(cap);
    if (!line)
        return;
    char a[16] = "-";
    if (addr >= 0)
        snprintf(a, sizeof a, "0x%02x", addr);
    const char* en = errno_name(err);
    char ebuf[16];
    if (!en) {
        snprintf(ebuf, sizeof ebuf, "E%d", err);
        en = ebuf;
    }
    int n = snprintf(line, cap, "%llu %ld %llu %s %s %s %c ", (unsigned long long)++b->st->seq,
                     (long)getpid(), (unsigned long long)xfer, resource, request, a, dir);
    if (len == 0)
        line[n++] = '-';
    for (size_t i = 0; i < len; i++)
        n += snprintf(line + n, cap - (size_t)n, "%02x", data[i]);
    n += snprintf(line + n, cap - (size_t)n, " %s\n", en);
    /* The whole line goes out in one write to a descriptor opened with O_APPEND, under the board
       lock, so lines from different processes do not mix. */
    if (real_write(b->trace_fd, line, (size_t)n) < 0) {
    }
    free(line);
}

/* The name is also the key by which faults and limits are matched, so its form is part of the
   format of those files. */
static void res_name(const struct board* b, int res, char* out, size_t cap)
{
    const struct conf* c = &b->conf;
    if (res < MAX_I2C)
        snprintf(out, cap, "i2c-%d", c->i2c[res].bus);
    else if (res < MAX_I2C + MAX_SPI)
        snprintf(out, cap, "spidev%d.%d", c->spi[res - MAX_I2C].bus, c->spi[res - MAX_I2C].cs);
    else
        snprintf(out, cap, "%s", c->phy[res - MAX_I2C - MAX_SPI].ifname);
}

/* Says whether a resource number still stands for something declared. Descriptors outlive a reload
   of board.conf, so a number kept in g_fds may point past the end of a table that has become
   shorter. */
static int res_valid(const struct board* b, int res)
{
    const struct conf* c = &b->conf;
    if (res < MAX_I2C)
        return res < c->ni2c;
    if (res < MAX_I2C + MAX_SPI)
        return res - MAX_I2C < c->nspi;
    return res - MAX_I2C - MAX_SPI < c->nphy;
}

static const struct conf_limit* limit_of(const struct board* b, const char* resource)
{
    for (int i = 0; i < b->conf.nlimit; i++)
        if (strcmp(b->conf.limit[i].resource, resource) == 0)
            return &b->conf.limit[i];
    return NULL;
}

/* ROOT/inflight: one line per resource, "NAME OPEN_MAX INFLIGHT_MAX". A
 * reader that empties the file starts the record again. */
static void peaks_update(struct board* b, int res, int open_delta, int inflight_delta)
{
    struct res_state* r = &b->st->res[res];
    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s/inflight", b->root);
    /* An empty or missing file is a sign from the reader only once something has been written. The
       peaks then restart from the counts of this moment and not from 0, so a descriptor that stays
       open is still in the new record. */
    if (b->st->peaks_written) {
        struct stat s;
        if (real_stat(path, &s) != 0 || s.st_size == 0) {
            for (int i = 0; i < MAX_RES; i++) {
                b->st->res[i].open_max = b->st->res[i].open;
                b->st->res[i].inflight_max = b->st->res[i].inflight;
            }
            b->st->peaks_written = 0;
        }
    }
    r->open += open_delta;
    r->inflight += inflight_delta;
    /* The counts can have been zeroed by state_init() while descriptors or requests were still
       open. Their later release would make them negative, and the next peaks would come out too
       low. */
    if (r->open < 0)
        r->open = 0;
    if (r->inflight < 0)
        r->inflight = 0;
    /* Most requests raise no peak and stop here, which saves rewriting the file. After a restart
       peaks_written is 0, so the file is written even if no count rose. */
    if (r->open <= r->open_max && r->inflight <= r->inflight_max && b->st->peaks_written)
        return;
    if (r->open > r->open_max)
        r->open_max = r->open;
    if (r->inflight > r->inflight_max)
        r->inflight_max = r->inflight;
    /* A line takes at most 63 characters of name, two numbers of up to 11, two spaces and a
       newline: 88 bytes, below the 96 set aside for each resource. */
    char text[MAX_RES * 96];
    size_t n = 0;
    for (int i = 0; i < MAX_RES; i++) {
        if (!res_valid(b, i) || (b->st->res[i].open_max == 0 && b->st->res[i].inflight_max == 0))
            continue;
        char name[64];
        res_name(b, i, name, sizeof name);
        n += (size_t)snprintf(text + n, sizeof text - n, "%s %d %d\n", name, b->st->res[i].open_max,
                              b->st->res[i].inflight_max);
    }
    int fd = real_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (real_write(fd, text, n) < 0) {
        }
        real_close(fd);
    }
    b->st->peaks_written = 1;
}

/* ---- requests: the common frame ------------------------------------------ */

struct request {
    /* Carries a request from request_begin() to request_end(). xfer ties its trace lines together.
       b is the board after the wait, which need not be the one the request started on. */
    struct board* b;
    int res;
    uint64_t xfer;
    char name[64];
};

/* Starts a request on a resource: faults, limits, the in-flight record and
 * the time it spends on the wire. Returns with the board locked, or NULL and
 * errno set when the emulation is off. *err: the error the request fails
 * with before reaching the model (0: go on). */
static struct board* request_begin(struct request* q, int res, int addr, const char* request, int latency_us,
                                   int* err)
{
    struct board* b = lock_board();
    if (!b)
        return NULL;
    q->b = b;
    q->res = res;
    /* Taken before the wait: request numbers follow the order in which requests started, while
       trace lines follow the order in which they were carried out. */
    q->xfer = ++b->st->xfer;
    res_name(b, res, q->name, sizeof q->name);
    int delay = latency_us;
    *err = fault_check(b, q->name, addr, request, &delay);
    const struct conf_limit* l = limit_of(b, q->name);
    /* The count does not yet include this request: with inflight=1 the first finds 0 and goes on,
       and a second one meanwhile finds 1 and gets EBUSY. A refused request is still counted and
       still spends its delay. */
    if (!*err && l && l->inflight > 0 && b->st->res[res].inflight >= l->inflight)
        *err = EBUSY;
    peaks_update(b, res, 0, 1);
    unlock_board(b);
    /* In flight: other threads and processes may use the board meanwhile. */
    sleep_us(delay);
    /* Everything read from the board before the wait may be stale by now: another thread can have
       caused a reload that freed it. Callers must use q->b from here on, and have to call
       request_end() to drop the locks. */
    b = lock_board();
    if (!b) /* switched off while in flight */
        return NULL;
    q->b = b;
    return b;
}

static void request_end(struct request* q)
{
    /* After a reload during the wait the resource may be gone, and then there is no count to take
       back. The locks are released either way. */
    if (res_valid(q->b, q->res))
        peaks_update(q->b, q->res, 0, -1);
    unlock_board(q->b);
}

/* ---- I2C ------------------------------------------------------------------ */

struct wire_msg {
    /* One message on the wire, shared by the plain, SMBus and combined paths. For a write len is
       the number of bytes sent. For a read it is the room in buf on the way in and the number of
       bytes received on the way out. */
    int addr;
    int read;
    int recv_len; /* SMBus block read: the first byte read is the count */
    size_t len;
    uint8_t* buf;
};

/* Finds the device that acknowledges an address, or -1. If two are declared at one address of a
   bus, the first in board.conf answers. */
static int dev_find(const struct board* b, int bus_index, int addr)
{
    for (int i = 0; i < b->conf.ndev; i++)
        if (b->conf.dev[i].bus_index == bus_index && b->conf.dev[i].addr == addr)
            return i;
    return -1;
}

/* ROOT/devices/i2c-BUS-0xADDR: what a device model shows its readers. */
static void dev_publish(struct board* b, int di)
{
    const struct conf_dev* c = &b->conf.dev[di];
    /* Rewritten in place at a fixed size, padded with newlines: truncating
     * costs milliseconds on ext4, which flushes a file truncated and
     * written again. */
    char text[512];
    int n;
    if (c->model == M_MCP23017)
        n = mcp23017_describe(&b->st->dev[di].mcp, text, sizeof text);
    else
        return;
    if (n < 0 || (size_t)n >= sizeof text)
        return;
    memset(text + n, '\n', sizeof text - (size_t)n);
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/devices", b->root);
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/devices/i2c-%d-0x%02x", b->root, b->conf.i2c[c->bus_index].bus, c->addr);
    int fd = real_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        /* Writing at offset 0 with the same length each time replaces the old text completely:
           what a shorter text would leave behind is covered by the newlines. */
        if (pwrite(fd, text, sizeof text, 0) < 0) {
        }
        real_close(fd);
    }
}

/* A descriptor of a bus was opened; `others` of this process were open on
 * it already. */
static void dev_bus_opened(struct board* b, int bus_index, int others)
{
    for (int i = 0; i < b->conf.ndev; i++) {
        if (b->conf.dev[i].bus_index != bus_index || b->conf.dev[i].model != M_MCP23017)
            continue;
        /* Opening a bus touches each device of this model on it, since a descriptor belongs to the
           bus and no address has been chosen yet. double_open stays set once a second descriptor
           was opened beside the first. */
        b->st->dev[i].mcp.opens++;
        if (others > 0)
            b->st->dev[i].mcp.double_open = 1;
        dev_publish(b, i);
    }
}

/* An address request for `addr` on a bus succeeded. */
static void dev_selected(struct board* b, int bus_index, int addr)
{
    int di = dev_find(b, bus_index, addr);
    if (di < 0 || b->conf.dev[di].model != M_MCP23017)
        return;
    b->st->dev[di].mcp.selects++;
    dev_publish(b, di);
}

static int mcp_shift(int model)
{
    /* How far a level is shifted to sit at the top of 16 bits: 4 for 12 bits, 6 for 10 bits, 8 for
       8 bits. The level itself is stored right-justified. */
    return model == M_MCP4726 ? 4 : model == M_MCP4716 ? 6 : 8;
}

/* MCP47X6 write commands (data sheet, section 6): the first byte's top bits
 * choose; a command missing bytes changes nothing, as the chip acts on the
 * last acknowledge. Data bytes are left-justified. */
static void mcp_write(int model, struct dev_state* d, const uint8_t* p, size_t n)
{
    if (n == 0)
        return;
    const int wide = model != M_MCP4706;
    const uint8_t cmd = p[0] >> 5;
    if ((p[0] & 0xc0) == 0) { /* fast write, pairs may repeat */
        /* A pair is needed for each level, so a single byte left at the end changes nothing. For
           the MCP4726 the pair 0x1a 0xbc gives level 0xabc. With several pairs the last one stays. */
        for (size_t i = 0; i + 1 < n; i += 2) {
            uint16_t level;
            if (model == M_MCP4726)
                level = (uint16_t)(((p[i] & 0x0f) << 8) | p[i + 1]);
            else if (model == M_MCP4716)
                level = (uint16_t)(((p[i] & 0x0f) << 6) | (p[i + 1] >> 2));
            else
                level = p[i + 1];
            d->level = level;
            /* Bits 5 and 4 of the first byte are the power-down bits, and the configuration keeps
               them at bits 2 and 1. 0x1a shifted right by 3 is 3, and masked with 6 that is 2. The
               other configuration bits stay, as a fast write does not carry them. */
            d->config = (uint8_t)((d->config & ~0x06) | ((p[i] >> 3) & 0x06));
        }
        return;
    }
    if (cmd == 2 || cmd == 3) { /* volatile memory; all memory */
        if (n < (size_t)(wide ? 3 : 2))
            return;
        /* The two data bytes form 16 bits with the level at the top. For the MCP4726, 0xab 0xc0 is
           shifted right by 4 to 0xabc; the MCP4716 shifts by 6. The 8-bit MCP4706 takes its one
           byte as it is. */
        uint16_t level =
            wide ? (uint16_t)(((p[1] << 8) | p[2]) >> (16 - (model == M_MCP4726 ? 12 : 10))) : p[1];
        d->config = p[0] & 0x1f;
        d->level = level;
        /* Command 3 stores the same values in the EEPROM fields as well; command 2 leaves those as
           they were, so a read can show the two halves differing. */
        if (cmd == 3) {
            d->eeprom_config = d->config;
            d->eeprom_level = level;
        }
        return;
    }
    if (cmd == 4) /* volatile configuration */
        d->config = p[0] & 0x1f;
    /* 5 to 7: reserved, ignored */
}

static void mcp_read(int model, const struct dev_state* d, uint8_t* out, size_t n)
{
    /* RDY (bit 7) and POR (bit 6) set: no EEPROM write pending, powered. */
    uint8_t image[6];
    size_t size;
    const int s = mcp_shift(model);
    if (model == M_MCP4706) {
        image[0] = (uint8_t)(0xc0 | d->config);
        image[1] = (uint8_t)d->level;
        image[2] = (uint8_t)(0xc0 | d->eeprom_config);
        image[3] = (uint8_t)d->eeprom_level;
        size = 4;
    } else {
        /* Back to left-justified for the wire: level 0xabc becomes 0xabc0 and is sent as 0xab
           0xc0. The volatile half comes first, then the EEPROM half in the same form. */
        uint16_t v = (uint16_t)(d->level << s), e = (uint16_t)(d->eeprom_level << s);
        image[0] = (uint8_t)(0xc0 | d->config);
        image[1] = (uint8_t)(v >> 8);
        image[2] = (uint8_t)v;
        image[3] = (uint8_t)(0xc0 | d->eeprom_config);
        image[4] = (uint8_t)(e >> 8);
        image[5] = (uint8_t)e;
        size = 6;
    }
    /* A longer read repeats the sequence. */
    for (size_t i = 0; i < n; i++)
        out[i] = image[i % size];
}

static void model_write(struct board* b, int di, const uint8_t* p, size_t n)
{
    const struct conf_dev* c = &b->conf.dev[di];
    struct dev_state* d = &b->st->dev[di];
    switch (c->model) {
    case M_MCP4706:
    case M_MCP4716:
    case M_MCP4726: mcp_write(c->model, d, p, n); break;
    case M_REGS:
        /* The first byte sets the register pointer and the rest are stored from there on. A write
           of one byte only moves the pointer, which is how a following read chooses its register.
           The pointer is 8 bits wide and regs has 256 entries, so running past 255 continues at 0. */
        if (n > 0)
            d->pointer = p[0];
        for (size_t i = 1; i < n; i++)
            d->regs[d->pointer++] = p[i];
        break;
    case M_MCP23017:
        mcp23017_write(&d->mcp, p, n);
        dev_publish(b, di);
        break;
    case M_POWER: power_write(&d->pwr, &c->pwr, p, n); break;
    /* The recorder and the script ignore what is written; the trace line from i2c_transfer() is
       what remains of it. */
    default: break;
    }
}

/* Replies in order, the last one repeating; short ones padded. */
static void script_read(const struct conf_dev* c, struct dev_state* d, uint8_t* out, size_t n)
{
    /* Filling with 0xff first pads a short reply: reply=0102 read with a length of 4 gives 01 02
       ff ff. A device without replies reads as all 0xff. */
    memset(out, 0xff, n);
    if (c->nreplies == 0)
        return;
    /* replies_used stops at nreplies, and from then on the last reply is given. It lives in the
       shared state, so processes that read the same device work through one common list. */
    uint32_t k = d->replies_used < (uint32_t)c->nreplies ? d->replies_used++ : (uint32_t)c->nreplies - 1;
    memcpy(out, c->reply[k], n < (size_t)c->reply_len[k] ? n : (size_t)c->reply_len[k]);
}

/* Returns how many bytes the device answered (n but for a short reply). */
static size_t model_read(struct board* b, int di, uint8_t* out, size_t n)
{
    const struct conf_dev* c = &b->conf.dev[di];
    struct dev_state* d = &b->st->dev[di];
    switch (c->model) {
    case M_MCP4706:
    case M_MCP4716:
    case M_MCP4726: mcp_read(c->model, d, out, n); break;
    case M_REGS:
        /* Reads on from where the last write or read left the pointer, wrapping after 255 as in
           model_write(). */
        for (size_t i = 0; i < n; i++)
            out[i] = d->regs[d->pointer++];
        break;
    case M_MCP23017:
        mcp23017_read(&d->mcp, out, n);
        dev_publish(b, di);
        break;
    case M_POWER:
        if (c->nreplies == 0)
            return power_read(&d->pwr, &c->pwr, out, n);
        /* Scripted replies in the model's place, cut as the model's are. */
        script_read(c, d, out, n);
        return power_answered(&c->pwr, n);
    case M_SCRIPT: script_read(c, d, out, n); break;
    default: memset(out, 0, n); break;
    }
    return n;
}

/* One combined transfer on a bus: each message acknowledged by a device or
 * the transfer ends with the bus's NACK error. Returns 0 or an errno. */
static int i2c_transfer(struct request* q, int bus_index, const char* request, struct wire_msg* m, int n)
{
    struct board* b = q->b;
    for (int i = 0; i < n; i++) {
        int di = dev_find(b, bus_index, m[i].addr);
        if (di < 0) {
            trace(b, q->xfer, q->name, request, m[i].addr, m[i].read ? 'r' : 'w', m[i].read ? NULL : m[i].buf,
                  m[i].read ? 0 : m[i].len, b->conf.i2c[bus_index].nack);
            /* Messages before this one have already taken effect on their devices and stay that
               way, as on a real bus where a later address goes unanswered. */
            return b->conf.i2c[bus_index].nack;
        }
        if (!m[i].read) {
            model_write(b, di, m[i].buf, m[i].len);
        } else if (m[i].recv_len) {
            uint8_t count, reply[I2C_SMBUS_BLOCK_MAX + 1];
            /* A script hands out a whole reply per read. Reading the count and the data separately
               would take two replies, so the largest block is fetched at once and divided here.
               Other models keep a position or build each answer anew, and are asked for the count
               first and then the data. */
            if (b->conf.dev[di].model == M_SCRIPT) { /* one reply is one message */
                model_read(b, di, reply, sizeof reply);
                count = reply[0];
            } else
                model_read(b, di, &count, 1);
            /* The count must be 1 to 32 and fit, with the count byte itself, into the caller's
               buffer: 32 needs a len of at least 33. The check comes before anything is copied
               into that buffer. */
            if (count == 0 || count > I2C_SMBUS_BLOCK_MAX || (size_t)count + 1 > m[i].len) {
                trace(b, q->xfer, q->name, request, m[i].addr, 'r', &count, 1, EPROTO);
                return EPROTO;
            }
            m[i].buf[0] = count;
            if (b->conf.dev[di].model == M_SCRIPT)
                memcpy(m[i].buf + 1, reply + 1, count);
            else
                model_read(b, di, m[i].buf + 1, count);
            m[i].len = (size_t)count + 1;
        } else {
            m[i].len = model_read(b, di, m[i].buf, m[i].len);
        }
        /* Traced after the model ran, so that a read shows the bytes and the length actually
           received. */
        trace(b, q->xfer, q->name, request, m[i].addr, m[i].read ? 'r' : 'w', m[i].buf, m[i].len, 0);
    }
    return 0;
}

/* The kernel's SMBus emulation over I2C messages (i2c_smbus_xfer_emulated). */
static int i2c_smbus(struct request* q, int bus_index, int addr, struct i2c_smbus_ioctl_data* a)
{
    const int size = (int)a->size, rw = a->read_write;
    if (size < I2C_SMBUS_QUICK || size > I2C_SMBUS_I2C_BLOCK_DATA)
        return EINVAL;
    if (rw != I2C_SMBUS_READ && rw != I2C_SMBUS_WRITE)
        return EINVAL;
    union i2c_smbus_data* data = a->data;
    /* Only a quick command and the write of a single byte carry nothing in data. The cases below
       use data without another check. */
    if (!data && !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && rw == I2C_SMBUS_WRITE)))
        return EINVAL;
    uint8_t out[I2C_SMBUS_BLOCK_MAX + 3], in[I2C_SMBUS_BLOCK_MAX + 2];
    /* The array starts as the common form: one command byte out, then a read whose length the case
       fills in. A case that changes the direction or drops the second message does so on top of
       this. */
    struct wire_msg m[2] = {{addr, 0, 0, 1, out}, {addr, 1, 0, 0, in}};
    int n = 2;
    out[0] = a->command;
    /* The older block request is handled as the current one, apart from its read length, which is
       looked up from size further down. */
    int eff = size == I2C_SMBUS_I2C_BLOCK_BROKEN ? I2C_SMBUS_I2C_BLOCK_DATA : size;
    switch (eff) {
    case I2C_SMBUS_QUICK:
        m[0].len = 0;
        /* A quick command has no data bytes; its direction bit is the whole message. */
        m[0].read = rw == I2C_SMBUS_READ;
        n = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (rw == I2C_SMBUS_READ) {
            m[0].read = 1;
            m[0].len = 1;
            /* Reading a byte sends no command, so the first message itself becomes the read and
               must point to in, from which the result is taken. */
            m[0].buf = in;
        }
        n = 1;
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (rw == I2C_SMBUS_READ)
            m[1].len = 1;
        else {
            m[0].len = 2;
            out[1] = data->byte;
            n = 1;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        if (rw == I2C_SMBUS_READ && eff == I2C_SMBUS_WORD_DATA)
            m[1].len = 2;
        else {
            m[0].len = 3;
            /* SMBus words travel low byte first: 0x1234 is sent as 0x34 0x12 and put together the
               same way after a read. */
            out[1] = (uint8_t)(data->word & 0xff);
            out[2] = (uint8_t)(data->word >> 8);
            if (eff == I2C_SMBUS_PROC_CALL)
                m[1].len = 2;
            else
                n = 1;
        }
        break;
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_BLOCK_PROC_CALL:
        if (rw == I2C_SMBUS_READ && eff == I2C_SMBUS_BLOCK_DATA) {
            m[1].recv_len = 1;
            m[1].len = I2C_SMBUS_BLOCK_MAX + 1;
        } else {
            if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
                return EINVAL;
            /* The count goes over the wire here: a block of 3 sends the command, the count and 3
               bytes, 5 in all. The limit of 32 gives at most 34 bytes, which out can hold. */
            m[0].len = (size_t)data->block[0] + 2;
            memcpy(out + 1, data->block, (size_t)data->block[0] + 1);
            if (eff == I2C_SMBUS_BLOCK_PROC_CALL) {
                m[1].recv_len = 1;
                m[1].len = I2C_SMBUS_BLOCK_MAX + 1;
            } else
                n = 1;
        }
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA: {
        /* Unlike the SMBus block, the length is not sent: 3 bytes make a message of 4 with the
           command. For a read the caller gives the length in block[0], except with the older
           request, which reads 32. */
        uint8_t len = (size == I2C_SMBUS_I2C_BLOCK_BROKEN && rw == I2C_SMBUS_READ) ? I2C_SMBUS_BLOCK_MAX
                                                                                   : data->block[0];
        if (len > I2C_SMBUS_BLOCK_MAX || (rw == I2C_SMBUS_READ && len == 0))
            return EINVAL;
        if (rw == I2C_SMBUS_READ)
            m[1].len = len;
        else {
            m[0].len = (size_t)len + 1;
            memcpy(out + 1, data->block + 1, len);
            n = 1;
        }
        break;
    }
    }
    int err = i2c_transfer(q, bus_index, "i2c_smbus", m, n);
    if (err)
        return err;
    /* A process call returns data whichever direction the caller set, so it is named beside the
       reads. On an error the function has already returned and the caller's data is untouched. */
    if (rw == I2C_SMBUS_READ || eff == I2C_SMBUS_PROC_CALL || eff == I2C_SMBUS_BLOCK_PROC_CALL) {
        switch (eff) {
        case I2C_SMBUS_BYTE: data->byte = in[0]; break;
        case I2C_SMBUS_BYTE_DATA: data->byte = in[0]; break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL: data->word = (uint16_t)(in[0] | (in[1] << 8)); break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL: memcpy(data->block, in, (size_t)in[0] + 1); break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            /* The length actually received, which is below the one asked for when the device
               answered short. */
            data->block[0] = (uint8_t)m[1].len;
            memcpy(data->block + 1, in, m[1].len);
            break;
        default: break;
        }
    }
    return 0;
}

static int i2c_rdwr(struct request* q, int bus_index, struct i2c_rdwr_ioctl_data* a)
{
    if (!a || !a->msgs || a->nmsgs == 0 || a->nmsgs > RDWR_MAX_MSGS)
        return EINVAL;
    struct wire_msg m[RDWR_MAX_MSGS];
    /* All messages are checked before the first is sent, so a bad one at the end cannot leave the
       devices half changed. */
    for (uint32_t i = 0; i < a->nmsgs; i++) {
        struct i2c_msg* k = &a->msgs[i];
        if (k->len > I2C_MSG_MAX || (k->len && !k->buf))
            return EINVAL;
        if (k->flags & I2C_M_TEN)
            return EINVAL; /* the board's controller has no 10-bit addresses */
        /* For a block read buf[0] holds, on entry, the number of bytes that come besides the
           block, at least 1 for the count. The buffer must have room for these and the largest
           block: with buf[0] = 1 len must be 33 or more. */
        if ((k->flags & I2C_M_RECV_LEN) && (!(k->flags & I2C_M_RD) || k->len < 1 || k->buf[0] < 1 ||
                                            k->len < k->buf[0] + I2C_SMBUS_BLOCK_MAX))
            return EINVAL;
        m[i].addr = k->addr & 0x7f;
        m[i].read = (k->flags & I2C_M_RD) != 0;
        m[i].recv_len = (k->flags & I2C_M_RECV_LEN) != 0;
        m[i].len = k->len;
        m[i].buf = k->buf;
    }
    int err = i2c_transfer(q, bus_index, "i2c_rdwr", m, (int)a->nmsgs);
    if (err)
        return err;
    for (uint32_t i = 0; i < a->nmsgs; i++)
        if (m[i].recv_len)
            a->msgs[i].len = (uint16_t)m[i].len;
    return 0;
}

/* ---- SPI ------------------------------------------------------------------ */

static int spi_message(struct request* q, int si, unsigned long cmd, struct spi_ioc_transfer* t,
                       int* total_out)
{
    struct board* b = q->b;
    /* The request number carries the size of the transfer array: two transfers make it twice
       sizeof(struct spi_ioc_transfer). A size that is no multiple has no whole number of transfers
       and is refused. */
    const size_t size = _IOC_SIZE(cmd);
    if (size % sizeof(struct spi_ioc_transfer))
        return EINVAL;
    const size_t n = size / sizeof(struct spi_ioc_transfer);
    if (n == 0)
        return 0;
    if (!t)
        return EFAULT;
    const struct conf_spi* c = &b->conf.spi[si];
    uint64_t tx_total = 0, rx_total = 0;
    /* The first pass only checks, so that no receive buffer is written when a later transfer is
       bad. */
    for (size_t i = 0; i < n; i++) {
        /* A word size of 0 in a transfer means the one set for the device. */
        int bits = t[i].bits_per_word ? t[i].bits_per_word : b->st->spi[si].bits;
        if (bits < 1 || bits > 32 || !(c->bits & (1u << (bits - 1))))
            return EINVAL;
        /* Words are held in 1, 2 or 4 bytes in memory: 12-bit words take 2, so a length of 3 is
           refused. */
        unsigned word = bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
        if (t[i].len % word)
            return EINVAL;
        if (t[i].tx_buf)
            tx_total += t[i].len;
        if (t[i].rx_buf)
            rx_total += t[i].len;
    }
    /* Sent and received bytes are limited separately: 4096 each way passes. Transfers without a
       buffer for a direction do not count toward it. */
    if (tx_total > SPI_BUFSIZ || rx_total > SPI_BUFSIZ)
        return EMSGSIZE;
    uint64_t total = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t* tx = (const uint8_t*)(uintptr_t)t[i].tx_buf;
        uint8_t* rx = (uint8_t*)(uintptr_t)t[i].rx_buf;
        /* Loopback: MISO wired to MOSI; no transmit buffer sends zeros. */
        if (rx) {
            /* memmove() because a caller may use the same memory for sending and receiving. */
            if (tx)
                memmove(rx, tx, t[i].len);
            else
                memset(rx, 0, t[i].len);
        }
        /* SPI has no addresses, so the address field of the trace line carries the position of the
           transfer within the message. */
        trace(b, q->xfer, q->name, "spi_message", (int)i, 'w', tx, tx ? t[i].len : 0, 0);
        if (rx)
            trace(b, q->xfer, q->name, "spi_message", (int)i, 'r', rx, t[i].len, 0);
        total += t[i].len;
    }
    *total_out = (int)total;
    return 0;
}

/* ---- path handling -------------------------------------------------------- */

enum path_kind {
    P_PASS,
    P_REDIRECT,
    P_I2C,
    P_SPI,
    P_MISSING,
    P_GPIO
};

struct resolved {
    /* kind decides what else is set: index for P_I2C and P_SPI, path and trigger for P_REDIRECT.
       The other kinds leave index and path unset. */
    int kind;
    int index;
    int trigger; /* a /sys LED trigger file */
    char path[PATH_MAX];
};

/* What `path` is on the emulated board. Called with g_mutex held. */
static int resolve_path(struct board* b, const char* path, struct resolved* r)
{
    r->kind = P_PASS;
    r->trigger = 0;
    if (!path || path[0] != '/')
        return P_PASS;
    /* Map lines come first, so a mapping can put a file in the place of a path that would
       otherwise be a device node or go below the root. */
    for (int i = 0; i < b->conf.nmap; i++)
        if (strcmp(path, b->conf.map_from[i]) == 0) {
            snprintf(r->path, sizeof r->path, "%s", b->conf.map_to[i]);
            return r->kind = P_REDIRECT;
        }
    if (strncmp(path, "/sys/", 5) == 0 || strcmp(path, "/sys") == 0) {
        /* The whole path is appended to the root: /sys/class/x becomes ROOT/sys/class/x. A result
           that does not fit is treated as missing rather than cut to some other path. */
        if (snprintf(r->path, sizeof r->path, "%s%s", b->root, path) >= (int)sizeof r->path)
            return r->kind = P_MISSING;
        const char* base = strrchr(path, '/');
        r->trigger = strcmp(base, "/trigger") == 0 && strstr(path, "/leds/") != NULL;
        return r->kind = P_REDIRECT;
    }
    if (strncmp(path, "/dev/gpiochip", 13) == 0)
        return r->kind = gpiochip_is_node(&b->conf.gpio, path) ? P_GPIO : P_MISSING;
    int bus, cs;
    char tail;
    /* The extra %c catches trailing text. "/dev/i2c-1" converts one item and matches;
       "/dev/i2c-1x" converts two and does not, and goes to libc like any other path. */
    if (sscanf(path, "/dev/i2c-%d%c", &bus, &tail) == 1 || sscanf(path, "/dev/i2c/%d%c", &bus, &tail) == 1) {
        r->index = i2c_index(&b->conf, bus);
        /* A bus number that is not declared is missing, so the program does not reach a bus of the
           machine it runs on. */
        return r->kind = r->index < 0 ? P_MISSING : P_I2C;
    }
    if (sscanf(path, "/dev/spidev%d.%d%c", &bus, &cs, &tail) == 2) {
        for (int i = 0; i < b->conf.nspi; i++)
            if (b->conf.spi[i].bus == bus && b->conf.spi[i].cs == cs) {
                r->index = i;
                return r->kind = P_SPI;
            }
        return r->kind = P_MISSING;
    }
    return P_PASS;
}

/* Turns away calls that cannot concern the board before any lock is taken or file looked at, as
   this runs for each open and stat of the program. Relative paths count as foreign. */
static int cheap_pass(const char* path)
{
    return !path || path[0] != '/' || (strncmp(path, "/sys", 4) != 0 && strncmp(path, "/dev/", 5) != 0) ||
           !getenv("TR_BOARD_EMU");
}

/* Passes a descriptor through if it has a place in g_fds. Otherwise it closes it and returns -1,
   since an emulated device that could not be recorded would behave like /dev/null. */
int fd_within_table(int fd)
{
    if (fd >= 0 && fd < MAX_FD)
        return fd;
    if (fd >= 0)
        real_close(fd);
    return -1;
}

/* Replaces the entry whole, so nothing of an earlier use of the number remains, such as an I2C
   address. The path is copied. Numbers outside the table are ignored. */
void fd_set_entry(int fd, int kind, int index, const char* sys_path)
{
    if (fd < 0 || fd >= MAX_FD)
        return;
    free(g_fds[fd].sys_path);
    memset(&g_fds[fd], 0, sizeof g_fds[fd]);
    g_fds[fd].kind = (uint8_t)kind;
    g_fds[fd].index = (int16_t)index;
    g_fds[fd].sys_path = sys_path ? strdup(sys_path) : NULL;
}

/* Opens `path` on the board. Returns -2 when the emulation has nothing to do
 * with it (the caller goes to libc); otherwise the result of the open. */
static int emu_open(const char* path, int flags, mode_t mode)
{
    if (cheap_pass(path))
        return -2;
    /* Looking at the board makes system calls that can change errno, so the caller's value is put
       back when the open succeeds or goes to libc. */
    int saved = errno;
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    struct resolved r;
    if (!b || resolve_path(b, path, &r) == P_PASS) {
        pthread_mutex_unlock(&g_mutex);
        errno = saved;
        return -2;
    }
    int fd = -1, err = 0;
    if (r.kind == P_MISSING) {
        err = ENOENT;
    } else if (r.kind == P_GPIO) {
        flock(b->lock_fd, LOCK_EX);
        err = gpiochip_open_check(b);
        if (!err) {
            /* The descriptor is a real one on /dev/null, so the kernel will not give the number
               out again and close() and dup() work on it. Only the access mode and the two flags
               that matter to a descriptor are passed on. */
            fd = fd_within_table(real_open("/dev/null", (flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK))));
            if (fd < 0)
                err = EMFILE;
            else
                fd_set_entry(fd, FD_GPIOCHIP, 0, NULL);
        }
        flock(b->lock_fd, LOCK_UN);
    } else if (r.kind == P_REDIRECT) {
        int f = flags;
        if (strncmp(path, "/sys", 4) == 0)
            f &= ~O_CREAT; /* sysfs makes no files */
        if (r.trigger && (flags & O_ACCMODE) != O_RDONLY) {
            /* Writes are taken as the kernel takes them (write(), or the
             * stdio buffer at fclose()); the file itself is only rewritten
             * by the emulation. */
            struct stat s;
            /* The target has to exist, as a memfd would open for any name. ROOT/sys/... without
               that file gives ENOENT here. */
            if (real_stat(r.path, &s) != 0)
                err = errno;
            else if ((fd = memfd_create_named(path, flags)) < 0)
                err = errno;
            else
                fd_set_entry(fd, FD_TRIGGER, 0, path);
        } else {
            fd = real_open(r.path, f, mode);
            if (fd < 0)
                err = errno;
        }
    } else {
        char name[64];
        int res = r.kind == P_I2C ? r.index : MAX_I2C + r.index;
        res_name(b, res, name, sizeof name);
        flock(b->lock_fd, LOCK_EX);
        int delay = 0;
        err = fault_check(b, name, -1, "open", &delay);
        const struct conf_limit* l = limit_of(b, name);
        if (!err && l && l->open > 0 && b->st->res[res].open >= l->open)
            err = EBUSY;
        if (err)
            trace(b, ++b->st->xfer, name, "open", -1, '-', NULL, 0, err);
        if (!err) {
            fd = fd_within_table(real_open("/dev/null", (flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK))));
            if (fd < 0) {
                err = EMFILE;
            } else {
                int others = 0;
                /* Counted before the new entry is made, so the new descriptor is not among the
                   others. */
                for (int k = 0; r.kind == P_I2C && k < MAX_FD; k++)
                    others += g_fds[k].kind == FD_I2C && g_fds[k].index == r.index;
                fd_set_entry(fd, r.kind == P_I2C ? FD_I2C : FD_SPI, r.index, NULL);
                peaks_update(b, res, 1, 0);
                if (r.kind == P_I2C)
                    dev_bus_opened(b, r.index, others);
            }
        }
        flock(b->lock_fd, LOCK_UN);
        pthread_mutex_unlock(&g_mutex);
        /* The injected delay is spent without the locks, so a slow open does not hold up the rest
           of the board. */
        sleep_us(delay);
        errno = err ? err : saved;
        return err ? -1 : fd;
    }
    pthread_mutex_unlock(&g_mutex);
    errno = err ? err : saved;
    return err ? -1 : fd;
}

static int memfd_create_named(const char* sys_path, int flags)
{
    char name[PATH_MAX];
    snprintf(name, sizeof name, TRIGGER_MEMFD "%s", sys_path);
    name[249] = 0; /* the kernel's limit for memfd names */
    return memfd_create(name, (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
}

static int open_mode_flags(int flags)
{
    /* O_TMPFILE contains the bit of O_DIRECTORY, so the whole mask is compared. Testing for any
       common bit would take a plain O_DIRECTORY open for one that has a mode argument. */
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

/* The common start of the open wrappers. The mode is fetched only when the flags say it was
   passed, since reading an absent argument is undefined. It returns from the wrapper when the
   emulation handled the path and otherwise leaves mode for the call to libc that follows it. */
#define OPEN_BODY(real, path, flags)                                                                         \
    mode_t mode = 0;                                                                                         \
    if (open_mode_flags(flags)) {                                                                            \
        va_list ap;                                                                                          \
        va_start(ap, flags);                                                                                 \
        mode = (mode_t)va_arg(ap, int);                                                                      \
        va_end(ap);                                                                                          \
    }                                                                                                        \
    resolve();                                                                                               \
    int fd = emu_open(path, flags, mode);                                                                    \
    if (fd != -2)                                                                                            \
        return fd;

EXPORT int open(const char* path, int flags, ...)
{
    OPEN_BODY(real_open, path, flags)
    return real_open(path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...)
{
    OPEN_BODY(real_open64, path, flags)
    return real_open64(path, flags, mode);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...)
{
    OPEN_BODY(real_openat, path, flags)
    return real_openat(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...)
{
    OPEN_BODY(real_openat64, path, flags)
    return real_openat64(dirfd, path, flags, mode);
}

/* The entry points __open_2 and its relatives are what glibc's fortified headers call when no mode
   is given, so a program built that way would get past a wrapper of open() alone. */
EXPORT int __open_2(const char* path, int flags)
{
    resolve();
    int fd = emu_open(path, flags, 0);
    return fd != -2 ? fd : real___open_2(path, flags);
}

EXPORT int __open64_2(const char* path, int flags)
{
    resolve();
    int fd = emu_open(path, flags, 0);
    return fd != -2 ? fd : real___open64_2(path, flags);
}

EXPORT int __openat_2(int dirfd, const char* path, int flags)
{
    resolve();
    int fd = emu_open(path, flags, 0);
    return fd != -2 ? fd : real___openat_2(dirfd, path, flags);
}

EXPORT int __openat64_2(int dirfd, const char* path, int flags)
{
    resolve();
    int fd = emu_open(path, flags, 0);
    return fd != -2 ? fd : real___openat64_2(dirfd, path, flags);
}

/* Translates the mode to open flags, opens through emu_open() and puts a stream on the descriptor.
   "w+e" becomes O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC. A path that is not the board's goes to the
   libc function the caller passed in. */
static FILE* emu_fopen(const char* path, const char* mode, FILE* (*real)(const char*, const char*))
{
    resolve();
    if (cheap_pass(path) || !mode)
        return real(path, mode);
    int flags;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return NULL;
    }
    if (strchr(mode, '+'))
        flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    int fd = emu_open(path, flags, 0666);
    if (fd == -2)
        return real(path, mode);
    if (fd < 0)
        return NULL;
    FILE* f = real_fdopen(fd, mode);
    if (!f) {
        int e = errno;
        /* Through the wrapper and not real_close(), so the entry in g_fds and the open count go as
           well. errno is kept across it for the caller. */
        close(fd);
        errno = e;
    }
    return f;
}

EXPORT FILE* fopen(const char* path, const char* mode)
{
    resolve();
    return emu_fopen(path, mode, real_fopen);
}

EXPORT FILE* fopen64(const char* path, const char* mode)
{
    resolve();
    return emu_fopen(path, mode, real_fopen64);
}

/* ---- LED triggers --------------------------------------------------------- */

/* The kernel's trigger store: "none" or a listed name (one trailing
 * newline ignored) becomes the one in brackets; anything else is EINVAL. */
static int trigger_store(const char* sys_path, const char* text, size_t len)
{
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    if (!b) {
        pthread_mutex_unlock(&g_mutex);
        return ENODEV;
    }
    flock(b->lock_fd, LOCK_EX);
    char want[128];
    size_t n = len;
    if (n > 0 && text[n - 1] == '\n')
        n--;
    int err = 0;
    /* Checked after the trailing newline is dropped: "timer\n" passes, while an empty name, two
       words, a second newline or 128 characters and more do not. A name with a space could never
       match a single word of the list. */
    if (n == 0 || n >= sizeof want || memchr(text, ' ', n) || memchr(text, '\n', n))
        err = EINVAL;
    char file[PATH_MAX + 8];
    snprintf(file, sizeof file, "%s%s", b->root, sys_path);
    char* cur = err ? NULL : slurp(file, NULL);
    if (!err && !cur)
        err = errno ? errno : EIO;
    if (!err) {
        memcpy(want, text, n);
        want[n] = 0;
        /* Writing the list again needs at most the old text plus two brackets, a newline and the
           terminator; the 8 cover that. */
        char* out = malloc(strlen(cur) + 8);
        size_t o = 0;
        int found = 0;
        char* save = NULL;
        /* Rebuilds the list with the bracket moved: storing "timer" in "[none] timer" gives "none
           [timer]". The old bracket is stripped from its word before the comparison, so storing
           the current trigger again also works. */
        for (char* w = strtok_r(cur, " \n", &save); w; w = strtok_r(NULL, " \n", &save)) {
            size_t wl = strlen(w);
            if (wl >= 2 && w[0] == '[' && w[wl - 1] == ']') {
                w[wl - 1] = 0;
                w++;
            }
            int on = strcmp(w, want) == 0;
            found |= on;
            o += (size_t)sprintf(out + o, "%s%s%s%s", o ? " " : "", on ? "[" : "", w, on ? "]" : "");
        }
        out[o++] = '\n';
        /* The file is rewritten only when the name was in the list; otherwise the old choice
           stays. */
        if (!found)
            err = EINVAL;
        else {
            int fd = real_open(file, O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0 || real_write(fd, out, o) != (ssize_t)o)
                err = EIO;
            if (fd >= 0)
                real_close(fd);
        }
        free(out);
    }
    free(cur);
    trace(b, ++b->st->xfer, sys_path, "trigger", -1, 'w', (const uint8_t*)text, len, err);
    flock(b->lock_fd, LOCK_UN);
    pthread_mutex_unlock(&g_mutex);
    return err;
}

/* Applies what stdio (or dprintf) left in a trigger descriptor's buffer. */
static int trigger_flush(int fd, const char* sys_path)
{
    char buf[256];
    /* pread() at offset 0 reads the content whatever the file position, which stands at the end
       after writing. */
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return 0;
    /* Emptied before it is applied, so a duplicate of the descriptor that is closed later does not
       store the same text again. */
    if (ftruncate(fd, 0) != 0) {
    }
    return trigger_store(sys_path, buf, (size_t)n);
}

/* Takes a trigger out of the table and gives its path to the caller, who frees it. NULL means the
   descriptor is no trigger. With the entry cleared under the lock, two threads cannot both apply
   and free the same path. */
static char* fd_take_trigger(int fd)
{
    char* p = NULL;
    pthread_mutex_lock(&g_mutex);
    if (fd >= 0 && fd < MAX_FD && g_fds[fd].kind == FD_TRIGGER) {
        p = g_fds[fd].sys_path;
        g_fds[fd].sys_path = NULL;
        g_fds[fd].kind = FD_NONE;
    }
    pthread_mutex_unlock(&g_mutex);
    return p;
}

EXPORT int fclose(FILE* f)
{
    resolve();
    int fd = f ? fileno(f) : -1;
    /* Taken out of the table before the stream is closed: afterwards another thread may be given
       the same number, and its entry must not be touched. */
    char* sys_path = fd >= 0 ? fd_take_trigger(fd) : NULL;
    if (!sys_path)
        return real_fclose(f);
    int saved = errno;
    /* Moves the stream's buffer into the memfd, where trigger_flush() reads it. A refused name is
       then reported as the result of fclose(), even though the stream itself closed properly. */
    fflush(f);
    int err = trigger_flush(fd, sys_path);
    free(sys_path);
    int r = real_fclose(f);
    if (err) {
        errno = err;
        return EOF;
    }
    if (r == 0)
        errno = saved;
    return r;
}

/* ---- descriptors ---------------------------------------------------------- */

EXPORT int close(int fd)
{
    resolve();
    can_close_hook(fd);
    /* Ordinary descriptors leave here without a lock, which keeps close() cheap for the program. */
    if (fd < 0 || fd >= MAX_FD || __atomic_load_n(&g_fds[fd].kind, __ATOMIC_RELAXED) == FD_NONE)
        return real_close(fd);
    int saved = errno;
    char* sys_path = fd_take_trigger(fd);
    if (sys_path) {
        trigger_flush(fd, sys_path);
        free(sys_path);
    } else {
        /* The entry is cleared before real_close() for the same reason as in fclose(): once
           closed, the number can belong to someone else. */
        pthread_mutex_lock(&g_mutex);
        struct fd_entry e = g_fds[fd];
        memset(&g_fds[fd], 0, sizeof g_fds[fd]);
        struct board* b = board_get();
        if (b && (e.kind == FD_I2C || e.kind == FD_SPI)) {
            int res = e.kind == FD_I2C ? e.index : MAX_I2C + e.index;
            flock(b->lock_fd, LOCK_EX);
            /* The index dates from when the descriptor was opened, and the board may have been
               reloaded with fewer buses since. */
            if (res_valid(b, res))
                peaks_update(b, res, -1, 0);
            flock(b->lock_fd, LOCK_UN);
        }
        if (b && e.kind == FD_GPIOHANDLE) {
            flock(b->lock_fd, LOCK_EX);
            gpiochip_release(b, e.index);
            flock(b->lock_fd, LOCK_UN);
        }
        pthread_mutex_unlock(&g_mutex);
    }
    int r = real_close(fd);
    if (r == 0)
        errno = saved;
    return r;
}

/* Gives the kind of a descriptor and a copy of its entry, so callers work without the lock. *out
   is filled only if the result is not FD_NONE. For FD_TRIGGER the copy owns its sys_path, and the
   caller has to free it. */
static int fd_kind(int fd, struct fd_entry* out)
{
    if (fd < 0 || fd >= MAX_FD || __atomic_load_n(&g_fds[fd].kind, __ATOMIC_RELAXED) == FD_NONE)
        return FD_NONE;
    pthread_mutex_lock(&g_mutex);
    *out = g_fds[fd];
    /* The caller's own copy: a close on another thread frees the entry's. */
    out->sys_path = out->sys_path ? strdup(out->sys_path) : NULL;
    pthread_mutex_unlock(&g_mutex);
    if (out->kind == FD_TRIGGER && !out->sys_path)
        return FD_NONE;
    return out->kind;
}

static ssize_t i2c_plain(int fd, const struct fd_entry* e, void* buf, size_t count, int read)
{
    int saved = errno;
    if (count > I2C_MSG_MAX)
        count = I2C_MSG_MAX;
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    /* Read in a locked section of its own, because request_begin() wants the latency as an
       argument and takes g_mutex itself. The bound covers a board reloaded with fewer buses. */
    int latency = b && e->index < b->conf.ni2c ? b->conf.i2c[e->index].latency_us : 0;
    pthread_mutex_unlock(&g_mutex);
    struct request q;
    int err;
    if (!request_begin(&q, e->index, e->addr, read ? "read" : "write", latency, &err)) {
        errno = ENODEV;
        return -1;
    }
    (void)fd;
    if (err == FAULT_ZERO) {
        /* The call succeeds with 0 bytes. It is traced as ok with no data, and the device model is
           not asked. */
        trace(q.b, q.xfer, q.name, read ? "read" : "write", e->addr, read ? 'r' : 'w', NULL, 0, 0);
        err = 0;
        count = 0;
    } else if (err)
        trace(q.b, q.xfer, q.name, read ? "read" : "write", e->addr, read ? 'r' : 'w', NULL, 0, err);
    else {
        struct wire_msg m = {e->addr, read, 0, count, buf};
        err = i2c_transfer(&q, e->index, read ? "read" : "write", &m, 1);
        /* For a write i2c_transfer() leaves len alone, so the full count is returned; for a read
           it is what the device answered. */
        count = m.len; /* a device may answer fewer bytes */
    }
    request_end(&q);
    errno = err ? err : saved;
    return err ? -1 : (ssize_t)count;
}

/* Half-duplex transfers: a read clocks out zeros and, on the loopback,
 * receives them. */
static ssize_t spi_plain(const struct fd_entry* e, void* buf, size_t count, int read)
{
    int saved = errno;
    if (count > SPI_BUFSIZ) {
        errno = EMSGSIZE;
        return -1;
    }
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    int latency = b && e->index < b->conf.nspi ? b->conf.spi[e->index].latency_us : 0;
    pthread_mutex_unlock(&g_mutex);
    struct request q;
    int err;
    if (!request_begin(&q, MAX_I2C + e->index, -1, read ? "read" : "write", latency, &err)) {
        errno = ENODEV;
        return -1;
    }
    /* The buffer is filled before the trace line, which then shows the zeros received. A failed
       read leaves it as it was. */
    if (!err && read)
        memset(buf, 0, count);
    trace(q.b, q.xfer, q.name, read ? "read" : "write", -1, read ? 'r' : 'w', err ? NULL : buf,
          err ? 0 : count, err);
    request_end(&q);
    errno = err ? err : saved;
    return err ? -1 : (ssize_t)count;
}

EXPORT ssize_t read(int fd, void* buf, size_t count)
{
    resolve();
    struct fd_entry e;
    int kind = fd_kind(fd, &e);
    if (kind == FD_TRIGGER)
        free(e.sys_path); /* reads come from the scratch file */
    if (kind == FD_I2C)
        return i2c_plain(fd, &e, buf, count, 1);
    if (kind == FD_SPI)
        return spi_plain(&e, buf, count, 1);
    return real_read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void* buf, size_t count)
{
    resolve();
    long can_result;
    /* The CAN hook looks first; when it reports the write as handled, its result is returned as it
       is. */
    if (can_write_hook(fd, buf, count, &can_result))
        return can_result;
    struct fd_entry e;
    int kind = fd_kind(fd, &e);
    if (kind == FD_I2C)
        return i2c_plain(fd, &e, (void*)buf, count, 0);
    if (kind == FD_TRIGGER) {
        int saved = errno;
        /* Each write() is one store, applied at once, and does not pass through the memfd. That
           holds only what stdio and other writers that do not call this function have put there,
           so nothing is stored twice. */
        int err = trigger_store(e.sys_path, buf, count);
        free(e.sys_path);
        errno = err ? err : saved;
        return err ? -1 : (ssize_t)count;
    }
    if (kind == FD_SPI)
        return spi_plain(&e, (void*)buf, count, 0);
    return real_write(fd, buf, count);
}

/* A duplicate is the same device (shells redirect through dup2). Called
 * after a successful duplication of `from` to `to`. */
static void fd_copy(int from, int to)
{
    if (from < 0 || from >= MAX_FD || to < 0 || to >= MAX_FD || from == to)
        return;
    /* Nothing to do if neither is emulated. An ordinary descriptor copied over an emulated one
       does need the work, as it closes the device that was there. */
    if (__atomic_load_n(&g_fds[from].kind, __ATOMIC_RELAXED) == FD_NONE &&
        __atomic_load_n(&g_fds[to].kind, __ATOMIC_RELAXED) == FD_NONE)
        return;
    pthread_mutex_lock(&g_mutex);
    struct fd_entry e = g_fds[from];
    struct fd_entry old = g_fds[to];
    g_fds[to] = e;
    /* Each entry owns its path, so the copy needs one of its own; sharing the pointer would free
       it twice. */
    g_fds[to].sys_path = e.sys_path ? strdup(e.sys_path) : NULL;
    free(old.sys_path);
    struct board* b = board_get();
    if (b) {
        flock(b->lock_fd, LOCK_EX);
        /* dup2 over an emulated descriptor closed it */
        if (old.kind == FD_I2C || old.kind == FD_SPI) {
            int res = old.kind == FD_I2C ? old.index : MAX_I2C + old.index;
            if (res_valid(b, res))
                peaks_update(b, res, -1, 0);
        }
        if (e.kind == FD_I2C || e.kind == FD_SPI) {
            int res = e.kind == FD_I2C ? e.index : MAX_I2C + e.index;
            if (res_valid(b, res))
                peaks_update(b, res, 1, 0);
        }
        flock(b->lock_fd, LOCK_UN);
    }
    pthread_mutex_unlock(&g_mutex);
}

EXPORT int dup(int fd)
{
    resolve();
    int saved = errno;
    int r = real_dup(fd);
    if (r >= 0) {
        fd_copy(fd, r);
        errno = saved;
    }
    return r;
}

EXPORT int dup2(int fd, int to)
{
    resolve();
    int saved = errno;
    int r = real_dup2(fd, to);
    /* A failed duplication leaves both descriptors as they were, so the table is changed only
       after success. */
    if (r >= 0) {
        fd_copy(fd, r);
        errno = saved;
    }
    return r;
}

EXPORT int dup3(int fd, int to, int flags)
{
    resolve();
    int saved = errno;
    int r = real_dup3(fd, to, flags);
    if (r >= 0) {
        fd_copy(fd, r);
        errno = saved;
    }
    return r;
}

static int emu_fcntl(int (*real)(int, int, ...), int fd, int cmd, va_list ap)
{
    /* Every fcntl argument is an int or a pointer; a long holds either on
     * both ILP32 and LP64. */
    long arg = va_arg(ap, long);
    int saved = errno;
    int r = real(fd, cmd, arg);
    /* These two commands are dup() under another name, with a lowest number to use. The remaining
       commands pass through unchanged. */
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) {
        fd_copy(fd, r);
        errno = saved;
    }
    return r;
}

EXPORT int fcntl(int fd, int cmd, ...)
{
    resolve();
    va_list ap;
    va_start(ap, cmd);
    int r = emu_fcntl(real_fcntl, fd, cmd, ap);
    va_end(ap);
    return r;
}

EXPORT int fcntl64(int fd, int cmd, ...)
{
    resolve();
    va_list ap;
    va_start(ap, cmd);
    /* Falls back to fcntl() where the C library has no fcntl64(). */
    int r = emu_fcntl(real_fcntl64 ? real_fcntl64 : real_fcntl, fd, cmd, ap);
    va_end(ap);
    return r;
}

/* ---- ioctl ---------------------------------------------------------------- */

static const char* i2c_request_name(unsigned long req)
{
    /* These names appear in the trace and are what req= in the faults file is compared with. */
    switch (req) {
    case I2C_SLAVE: return "i2c_slave";
    case I2C_SLAVE_FORCE: return "i2c_slave_force";
    case I2C_TENBIT: return "i2c_tenbit";
    case I2C_FUNCS: return "i2c_funcs";
    case I2C_RDWR: return "i2c_rdwr";
    case I2C_PEC: return "i2c_pec";
    case I2C_SMBUS: return "i2c_smbus";
    case I2C_RETRIES: return "i2c_retries";
    case I2C_TIMEOUT: return "i2c_timeout";
    default: return "ioctl";
    }
}

/* Runs one I2C request and returns its result or a negative errno, which ioctl() turns into -1 and
   errno. e is the caller's copy of the entry; changes meant to last go to g_fds[fd], which is
   allowed here because request_begin() returned with the lock held. */
static int i2c_ioctl(int fd, const struct fd_entry* e, unsigned long req, void* arg)
{
    const char* name = i2c_request_name(req);
    int addr = e->addr;
    if (req == I2C_SLAVE || req == I2C_SLAVE_FORCE)
        addr = (int)(uintptr_t)arg;
    /* A combined transfer names its own addresses: faults match the first. */
    const struct i2c_rdwr_ioctl_data* rdwr = req == I2C_RDWR ? arg : NULL;
    if (rdwr && rdwr->msgs && rdwr->nmsgs > 0)
        addr = rdwr->msgs[0].addr;
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    int latency = b && e->index < b->conf.ni2c ? b->conf.i2c[e->index].latency_us : 0;
    pthread_mutex_unlock(&g_mutex);
    struct request q;
    int err;
    if (!request_begin(&q, e->index, addr, name, latency, &err))
        return -ENODEV;
    int result = 0;
    if (!err) {
        switch (req) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            unsigned long a = (unsigned long)(uintptr_t)arg;
            /* The limit is 0x7f, or 0x3ff after I2C_TENBIT. */
            if (a > (e->tenbit ? 0x3ffUL : 0x7fUL))
                err = EINVAL;
            else if (req == I2C_SLAVE && q.b->conf.i2c[e->index].claimed[a & 0x7f])
                err = EBUSY;
            else {
                if (fd >= 0 && fd < MAX_FD)
                    g_fds[fd].addr = (uint16_t)a;
                dev_selected(q.b, e->index, (int)(a & 0x7f));
            }
            trace(q.b, q.xfer, q.name, name, (int)(a & 0x3ff), '-', NULL, 0, err);
            break;
        }
        case I2C_TENBIT: g_fds[fd].tenbit = arg != NULL; break;
        /* Accepted without effect on later transfers. */
        case I2C_PEC:
        case I2C_RETRIES: break;
        case I2C_TIMEOUT:
            if ((unsigned long)(uintptr_t)arg > INT_MAX)
                err = EINVAL;
            break;
        case I2C_FUNCS:
            if (!arg)
                err = EFAULT;
            else
                *(unsigned long*)arg = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_SMBUS_READ_BLOCK_DATA |
                                       I2C_FUNC_SMBUS_BLOCK_PROC_CALL;
            break;
        case I2C_SMBUS:
            err = arg ? i2c_smbus(&q, e->index, e->addr, arg) : EFAULT;
            /* A NACK and a protocol error were already traced by i2c_transfer(). Only errors found
               before anything went over the wire still need a line. */
            if (err && err != q.b->conf.i2c[e->index].nack && err != EPROTO)
                trace(q.b, q.xfer, q.name, name, e->addr, '-', NULL, 0, err);
            break;
        case I2C_RDWR:
            err = i2c_rdwr(&q, e->index, arg);
            if (!err)
                result = (int)((struct i2c_rdwr_ioctl_data*)arg)->nmsgs;
            else if (err != q.b->conf.i2c[e->index].nack && err != EPROTO)
                trace(q.b, q.xfer, q.name, name, -1, '-', NULL, 0, err);
            break;
        default: err = ENOTTY; break;
        }
    } else {
        trace(q.b, q.xfer, q.name, name, addr, '-', NULL, 0, err);
    }
    request_end(&q);
    return err ? -err : result;
}

static const char* spi_request_name(unsigned long req)
{
    switch (req) {
    case SPI_IOC_RD_MODE: return "spi_rd_mode";
    case SPI_IOC_WR_MODE: return "spi_wr_mode";
    case SPI_IOC_RD_MODE32: return "spi_rd_mode32";
    case SPI_IOC_WR_MODE32: return "spi_wr_mode32";
    case SPI_IOC_RD_LSB_FIRST: return "spi_rd_lsb_first";
    case SPI_IOC_WR_LSB_FIRST: return "spi_wr_lsb_first";
    case SPI_IOC_RD_BITS_PER_WORD: return "spi_rd_bits_per_word";
    case SPI_IOC_WR_BITS_PER_WORD: return "spi_wr_bits_per_word";
    case SPI_IOC_RD_MAX_SPEED_HZ: return "spi_rd_max_speed_hz";
    case SPI_IOC_WR_MAX_SPEED_HZ: return "spi_wr_max_speed_hz";
    default: return "spi_message";
    }
}

static int spi_ioctl(const struct fd_entry* e, unsigned long req, void* arg)
{
    if (_IOC_TYPE(req) != SPI_IOC_MAGIC)
        return -ENOTTY;
    const char* name = spi_request_name(req);
    /* Transfers are request number 0 with a size that depends on the array, so they cannot be a
       case label. spi_request_name() answers "spi_message" for anything it does not know, and the
       next test uses that to refuse unknown requests. */
    const int is_message = _IOC_NR(req) == 0 && _IOC_DIR(req) == _IOC_WRITE;
    if (!is_message && strcmp(name, "spi_message") == 0)
        return -ENOTTY;
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    int latency = b && e->index < b->conf.nspi ? b->conf.spi[e->index].latency_us : 0;
    pthread_mutex_unlock(&g_mutex);
    struct request q;
    int err;
    if (!request_begin(&q, MAX_I2C + e->index, -1, name, latency, &err))
        return -ENODEV;
    int result = 0;
    struct spi_state* s = &q.b->st->spi[e->index];
    const struct conf_spi* c = &q.b->conf.spi[e->index];
    uint32_t v = 0;
    char dir = '-';
    /* A pointer is needed except for a message of no transfers, which does nothing and succeeds. */
    if (!err && !arg && !(is_message && _IOC_SIZE(req) == 0))
        err = EFAULT;
    if (!err) {
        switch (req) {
        case SPI_IOC_RD_MODE:
            *(uint8_t*)arg = (uint8_t)(v = s->mode & 0xff);
            dir = 'r';
            break;
        case SPI_IOC_RD_MODE32:
            *(uint32_t*)arg = v = s->mode;
            dir = 'r';
            break;
        case SPI_IOC_WR_MODE:
        case SPI_IOC_WR_MODE32:
            v = req == SPI_IOC_WR_MODE ? *(uint8_t*)arg : *(uint32_t*)arg;
            dir = 'w';
            if (req == SPI_IOC_WR_MODE)
                v |= s->mode & ~0xffu;
            if (v & ~c->modes)
                err = EINVAL; /* the controller lacks a mode bit */
            else
                s->mode = v;
            break;
        case SPI_IOC_RD_LSB_FIRST:
            /* The kernel reports 1 or 0 here, not the mode bit (8). */
            *(uint8_t*)arg = (uint8_t)(v = (s->mode & SPI_LSB_FIRST) ? 1 : 0);
            dir = 'r';
            break;
        case SPI_IOC_WR_LSB_FIRST:
            v = *(uint8_t*)arg;
            dir = 'w';
            if (v && !(c->modes & SPI_LSB_FIRST))
                err = EINVAL;
            else
                s->mode = v ? s->mode | SPI_LSB_FIRST : s->mode & ~(uint32_t)SPI_LSB_FIRST;
            break;
        case SPI_IOC_RD_BITS_PER_WORD:
            *(uint8_t*)arg = (uint8_t)(v = s->bits);
            dir = 'r';
            break;
        case SPI_IOC_WR_BITS_PER_WORD:
            v = *(uint8_t*)arg;
            dir = 'w';
            {
                /* The trace shows the 0 that was written, while the state keeps 8, which is what a
                   later read returns. */
                uint32_t bits = v ? v : 8; /* 0 means 8 */
                if (bits > 32 || !(c->bits & (1u << (bits - 1))))
                    err = EINVAL;
                else
                    s->bits = (uint8_t)bits;
            }
            break;
        case SPI_IOC_RD_MAX_SPEED_HZ:
            *(uint32_t*)arg = v = s->speed;
            dir = 'r';
            break;
        case SPI_IOC_WR_MAX_SPEED_HZ:
            v = *(uint32_t*)arg;
            dir = 'w';
            s->speed = v; /* kept as asked; transfers run at most at the controller's */
            break;
        default: err = spi_message(&q, e->index, req, arg, &result); break;
        }
    }
    /* spi_message() traces its own transfers, so a message that succeeded gets no line here. A
       refused setting is traced with the value that was asked for. */
    if (dir != '-' || err || (!is_message)) {
        /* The value with its highest byte first. One-byte requests show only the last byte, hence
           bytes + 3: mode 3 is traced as "03", and as "00000003" through the 32-bit request. */
        uint8_t bytes[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
        int wide = req == SPI_IOC_RD_MAX_SPEED_HZ || req == SPI_IOC_WR_MAX_SPEED_HZ ||
                   req == SPI_IOC_RD_MODE32 || req == SPI_IOC_WR_MODE32;
        trace(q.b, q.xfer, q.name, name, -1, dir, wide ? bytes : bytes + 3,
              dir == '-' ? 0
              : wide     ? 4
                         : 1,
              err);
    }
    request_end(&q);
    return err ? -err : result;
}

static int phy_index(struct board* b, const char* ifname)
{
    for (int i = 0; i < b->conf.nphy; i++)
        if (strncmp(b->conf.phy[i].ifname, ifname, IFNAMSIZ) == 0)
            return i;
    return -1;
}

/* MII requests on a declared interface; -2 when not ours. */
static int mii_ioctl(unsigned long req, struct ifreq* ifr)
{
    /* The fixed path passes the path tests, so this asks only whether the emulation is switched
       on. */
    if (!ifr || cheap_pass("/sys"))
        return -2;
    /* An interface name may fill all IFNAMSIZ bytes without a terminator, so it is copied into a
       buffer one byte longer. */
    char ifname[IFNAMSIZ + 1];
    memcpy(ifname, ifr->ifr_name, IFNAMSIZ);
    ifname[IFNAMSIZ] = 0;
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    int pi = b ? phy_index(b, ifname) : -1;
    int latency = pi >= 0 ? b->conf.phy[pi].latency_us : 0;
    pthread_mutex_unlock(&g_mutex);
    if (pi < 0)
        return -2;
    /* The MII data sits in the request itself, where the kernel puts it. */
    struct mii_ioctl_data* mii = (struct mii_ioctl_data*)&ifr->ifr_ifru;
    const char* name = req == SIOCGMIIPHY ? "mii_phy" : req == SIOCGMIIREG ? "mii_read" : "mii_write";
    struct request q;
    int err;
    if (!request_begin(&q, MAX_I2C + MAX_SPI + pi, mii->phy_id, name, latency, &err))
        return -2;
    if (!err) {
        const int addr = q.b->conf.phy[pi].addr;
        uint16_t* regs = q.b->st->phy[pi];
        /* Fills in the PHY address and then goes on to read the register as well, so the answer
           holds both, as the kernel's does. */
        if (req == SIOCGMIIPHY)
            mii->phy_id = (uint16_t)addr;
        const int reg = mii->reg_num & 0x1f;
        uint16_t val;
        if (req == SIOCSMIIREG) {
            val = mii->val_in;
            /* A write to an address where no PHY sits is lost but succeeds, as nothing on the bus
               reports it. Reading from such an address gives 0xffff. */
            if (mii->phy_id == addr)
                regs[reg] = val;
        } else {
            /* Nobody else on the MDIO bus: the lines float high. */
            val = mii->phy_id == addr ? regs[reg] : 0xffff;
            mii->val_out = val;
        }
        /* Traced as the register followed by the value, high byte first: 0x1234 in register 4
           shows as "041234". */
        uint8_t bytes[3] = {(uint8_t)reg, (uint8_t)(val >> 8), (uint8_t)val};
        trace(q.b, q.xfer, q.name, name, mii->phy_id, req == SIOCSMIIREG ? 'w' : 'r', bytes, 3, 0);
    } else {
        trace(q.b, q.xfer, q.name, name, mii->phy_id, '-', NULL, 0, err);
    }
    request_end(&q);
    return err ? -err : 0;
}

EXPORT int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (!__atomic_load_n(&real_ioctl, __ATOMIC_ACQUIRE))
        resolve();
    int saved = errno;
    /* The handlers return -2 to send the call on to libc, another negative number for an errno,
       and 0 or more for the result. */
    int r = -2;
    struct fd_entry e;
    int kind = fd_kind(fd, &e);
    if (kind == FD_TRIGGER)
        free(e.sys_path);
    if (kind == FD_I2C)
        r = i2c_ioctl(fd, &e, req, arg);
    else if (kind == FD_SPI)
        r = spi_ioctl(&e, req, arg);
    else if (kind == FD_GPIOCHIP || kind == FD_GPIOHANDLE)
        r = gpiochip_ioctl(kind, e.index, req, arg);
    else if ((req == SIOCGMIIPHY || req == SIOCGMIIREG || req == SIOCSMIIREG) && getenv("TR_BOARD_EMU"))
        r = mii_ioctl(req, arg);
    else
        r = can_ioctl_hook(fd, req, arg);
    if (r == -2)
        return real_ioctl(fd, req, arg);
    if (r < 0) {
        errno = -r;
        return -1;
    }
    errno = saved;
    return r;
}

/* ---- stat and access on redirected paths --------------------------------- */

/* The path libc should look at, or NULL to use the caller's. */
static const char* redirect_only(const char* path, char* out, size_t cap)
{
    if (cheap_pass(path))
        return NULL;
    const int saved = errno;
    pthread_mutex_lock(&g_mutex);
    struct board* b = board_get();
    struct resolved r;
    const char* result = NULL;
    if (b && resolve_path(b, path, &r) == P_REDIRECT) {
        snprintf(out, cap, "%s", r.path);
        result = out;
    } else if (b && r.kind == P_MISSING) {
        /* A path that does not exist, so that libc itself reports ENOENT for devices the board
           does not have. */
        result = "/nonexistent/board-emu";
    } else if (b && (r.kind == P_I2C || r.kind == P_SPI || r.kind == P_GPIO)) {
        /* The devices have no node of their own. /dev/null stands in for them, so a program
           checking for the node finds a character device. */
        result = "/dev/null";
    }
    pthread_mutex_unlock(&g_mutex);
    errno = saved;
    return result;
}

EXPORT int stat(const char* path, struct stat* s)
{
    resolve();
    char buf[PATH_MAX];
    /* p points into buf or to a constant, so buf must live until the libc call is done. This holds
       for each of the five wrappers from here on. */
    const char* p = redirect_only(path, buf, sizeof buf);
    return real_stat(p ? p : path, s);
}

EXPORT int lstat(const char* path, struct stat* s)
{
    resolve();
    char buf[PATH_MAX];
    const char* p = redirect_only(path, buf, sizeof buf);
    return real_lstat(p ? p : path, s);
}

EXPORT int stat64(const char* path, struct stat64* s)
{
    resolve();
    char buf[PATH_MAX];
    const char* p = redirect_only(path, buf, sizeof buf);
    return real_stat64(p ? p : path, s);
}

EXPORT int lstat64(const char* path, struct stat64* s)
{
    resolve();
    char buf[PATH_MAX];
    const char* p = redirect_only(path, buf, sizeof buf);
    return real_lstat64(p ? p : path, s);
}

EXPORT int access(const char* path, int mode)
{
    resolve();
    char buf[PATH_MAX];
    const char* p = redirect_only(path, buf, sizeof buf);
    return real_access(p ? p : path, mode);
}
