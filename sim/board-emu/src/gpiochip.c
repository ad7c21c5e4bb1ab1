/* The SoC's GPIO controller as /dev/gpiochipN, v1 character-device
 * interface: chip and line information, line-handle requests (a real
 * descriptor whose close releases the lines) and their values.
 *
 * As the board's controller does: a released line keeps its direction and
 * the level it drove; a held line is busy for every other request, from
 * any process (a holder that died without closing frees its lines); an
 * input reads what drives it from outside, or the level it last had. Each
 * request, release and level driven is journalled in ROOT/gpiochipN.journal.
 * Plain C, no sanitizers; errno untouched (the core keeps it).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/gpio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "emu_internal.h"

/* Emulates a GPIO chip on state shared between processes: the parsed configuration gives each line
   its starting direction and level, and ioctl requests then read or change them. A line request
   claims a handle slot and its lines and ties the slot to a new descriptor; later value calls
   arrive with that slot as their index. Ownership is kept on both sides, with the slot listing its
   offsets and each line storing slot + 1, so the two must change together. Stored levels are the
   physical ones, and active-low inversion is applied only where values enter or leave through a
   handle. The static helpers report errors as positive errno values, which the ioctl entry point
   negates, and they rely on the board lock it takes. */
#define MAX_FD 4096

/* Files of the root, past the library's own wrappers (they would take the
 * board's lock, held here). */
static void append(const char* path, const char* text, size_t n, int mode)
{
    /* The mode argument adds O_TRUNC to replace the contents or O_APPEND to extend them. Failure
       to open is silent, so a missing root directory costs the record but not the GPIO operation. */
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, n) < 0) {
    }
    close(fd);
}

static void parse_list(const char* text, void (*set)(struct gpio_conf*, long, int), struct gpio_conf* c,
                       int value)
{
    /* strtok_r writes into its input, so the split works on a copy and leaves the configuration
       word intact. Text beyond 511 characters is cut. */
    char buf[512];
    snprintf(buf, sizeof buf, "%s", text);
    char* save = NULL;
    for (char* w = strtok_r(buf, ",", &save); w; w = strtok_r(NULL, ",", &save))
        set(c, strtol(w, NULL, 0), value);
}

/* The bound is the array size, not the configured line count, so high= and low= may come before
   lines= on the same configuration line. */
static void set_ext(struct gpio_conf* c, long line, int value)
{
    if (line >= 0 && line < GPIO_MAX_LINES)
        c->ext[line] = (int8_t)value;
}

static void set_out_high(struct gpio_conf* c, long line, int value)
{
    if (line >= 0 && line < GPIO_MAX_LINES)
        c->out_high[line] = (uint8_t)value;
}

void gpiochip_conf_line(struct gpio_conf* c, char** words, int n)
{
    if (n < 2)
        return;
    /* Everything is reset to defaults before the options are read, so a later declaration replaces
       an earlier one entirely instead of merging with it. */
    c->chip = (int32_t)strtol(words[1], NULL, 0);
    c->lines = 54; /* the SoC's MIO lines */
    snprintf(c->label, sizeof c->label, "zynq_gpio");
    /* Filling with 0xff bytes makes each int8_t entry -1, meaning nothing outside drives that
       line. */
    memset(c->ext, -1, sizeof c->ext);
    memset(c->out_high, 0, sizeof c->out_high);
    for (int k = 2; k < n; k++) {
        const char* w = words[k];
        if (strncmp(w, "lines=", 6) == 0) {
            long v = strtol(w + 6, NULL, 0);
            /* Clamped to 1..GPIO_MAX_LINES so that an offset below the line count always fits the
               per-line arrays: lines=0 becomes 1 and lines=500 becomes 128. */
            c->lines = v < 1 ? 1 : v > GPIO_MAX_LINES ? GPIO_MAX_LINES : (uint32_t)v;
        } else if (strncmp(w, "label=", 6) == 0)
            snprintf(c->label, sizeof c->label, "%s", w + 6);
        else if (strncmp(w, "high=", 5) == 0)
            parse_list(w + 5, set_ext, c, 1);
        else if (strncmp(w, "low=", 4) == 0)
            parse_list(w + 4, set_ext, c, 0);
        else if (strncmp(w, "out_high=", 9) == 0)
            parse_list(w + 9, set_out_high, c, 1);
    }
}

void gpiochip_power_on(const char* root, const struct gpio_conf* c, struct gpio_state* s)
{
    /* Clearing comes before the chip check, so handles and holders from an earlier run are dropped
       even when no chip is declared now. */
    memset(s, 0, sizeof *s);
    if (c->chip < 0)
        return;
    for (uint32_t i = 0; i < GPIO_MAX_LINES; i++) {
        s->line[i].is_out = c->out_high[i];
        /* An output declared high wins over an outside level. Otherwise only an outside level of 1
           starts the line high; both 0 and -1 start it low. */
        s->line[i].level = c->out_high[i] ? 1 : c->ext[i] > 0;
    }
    /* libgpiod checks that the node is the character device sysfs names:
     * the node stats as /dev/null, so its numbers go there. */
    struct stat st;
    if (fstatat(AT_FDCWD, "/dev/null", &st, 0) != 0)
        return;
    char path[PATH_MAX];
    const char* parts[] = {"/sys", "/sys/bus", "/sys/bus/gpio", "/sys/bus/gpio/devices"};
    /* mkdir makes one level at a time, so parents come first. Its result is ignored because the
       directories may remain from an earlier start. */
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++) {
        snprintf(path, sizeof path, "%s%s", root, parts[i]);
        mkdir(path, 0755);
    }
    snprintf(path, sizeof path, "%s/sys/bus/gpio/devices/gpiochip%d", root, (int)c->chip);
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/sys/bus/gpio/devices/gpiochip%d/dev", root, (int)c->chip);
    char text[32];
    int n = snprintf(text, sizeof text, "%u:%u\n", major(st.st_rdev), minor(st.st_rdev));
    append(path, text, (size_t)n, O_TRUNC);
}

int gpiochip_is_node(const struct gpio_conf* c, const char* path)
{
    int chip;
    char tail;
    /* The extra %c catches trailing text: "/dev/gpiochip0" converts one item and can match, while
       "/dev/gpiochip0x" converts two and is refused. */
    return c->chip >= 0 && sscanf(path, "/dev/gpiochip%d%c", &chip, &tail) == 1 && chip == c->chip;
}

/* ROOT/gpiochipN.journal: "SEQ PID LINE EVENT FLAGS VALUE RESULT CONSUMER". */
static void journal(struct board* b, int line, const char* event, uint32_t flags, int value, int err,
                    const char* consumer)
{
    const struct gpio_conf* c = board_gpio_conf(b);
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/gpiochip%d.journal", board_root(b), (int)c->chip);
    char text[256], v[12] = "-";
    if (value >= 0)
        snprintf(v, sizeof v, "%d", value);
    char con[33];
    snprintf(con, sizeof con, "%s", consumer && consumer[0] ? consumer : "-");
    /* Fields are separated by spaces and records by newlines, so whitespace inside a consumer name
       is replaced to keep the columns parseable. */
    for (char* p = con; *p; p++)
        if (*p == ' ' || *p == '\n' || *p == '\t')
            *p = '_';
    int n =
        snprintf(text, sizeof text, "%llu %ld %d %s 0x%x %s %s %s\n", (unsigned long long)board_next_seq(b),
                 (long)getpid(), line, event, flags, v, err ? strerrorname_np(err) : "ok", con);
    append(path, text, (size_t)n, O_APPEND);
}

/* Asks the core whether a fault applies to this request, under the resource name "gpiochipN". Line
   -1 stands for the chip as a whole, and callers treat a nonzero result as the errno to return. */
static int fault(struct board* b, int line, const char* request)
{
    char name[32];
    snprintf(name, sizeof name, "gpiochip%d", (int)board_gpio_conf(b)->chip);
    int delay = 0;
    return fault_check(b, name, line, request, &delay);
}

int gpiochip_open_check(struct board* b)
{
    return fault(b, -1, "open");
}

/* A holder that died without closing its handle: the kernel would have
 * released its lines when the process ended. */
static void reap(struct gpio_state* s, int slot)
{
    struct gpio_handle* h = &s->handle[slot];
    /* Signal 0 only probes for existence. Only ESRCH shows that the process is gone, as EPERM
       still means it is running. The zero check comes first because kill(0, 0) would probe the
       caller's own process group. */
    if (h->pid == 0 || kill(h->pid, 0) == 0 || errno != ESRCH)
        return;
    /* Only the holder is cleared. Direction and level stay, and the old consumer and active-low
       setting are not reported for a free line and are overwritten by the next request. */
    for (uint32_t i = 0; i < h->nlines; i++)
        if (s->line[h->offsets[i]].holder == slot + 1)
            s->line[h->offsets[i]].holder = 0;
    memset(h, 0, sizeof *h);
}

void gpiochip_release(struct board* b, int slot)
{
    struct gpio_state* s = board_gpio_state(b);
    /* A slot that is already free is left alone, so a repeated release does nothing. */
    if (slot < 0 || slot >= GPIO_MAX_HANDLES || s->handle[slot].pid == 0)
        return;
    struct gpio_handle* h = &s->handle[slot];
    for (uint32_t i = 0; i < h->nlines; i++) {
        struct gpio_line* l = &s->line[h->offsets[i]];
        if (l->holder != slot + 1)
            continue;
        l->holder = 0;
        l->active_low = 0;
        /* Journalled before the consumer is erased, and the slot is wiped only after the loop,
           because the record needs both the name and the handle's flags. */
        journal(b, h->offsets[i], "release", h->flags, -1, 0, l->consumer);
        l->consumer[0] = 0;
    }
    memset(h, 0, sizeof *h);
}

/* Gives the physical level. An outside level counts only for an input; an output reads back what
   it drives, and an undriven input reads its stored level. */
static int line_value(const struct gpio_conf* c, const struct gpio_line* l, int offset)
{
    if (!l->is_out && c->ext[offset] >= 0)
        return c->ext[offset];
    return l->level;
}

static int line_info(struct board* b, struct gpioline_info* info)
{
    const struct gpio_conf* c = board_gpio_conf(b);
    struct gpio_state* s = board_gpio_state(b);
    if (info->line_offset >= c->lines)
        return EINVAL;
    int err = fault(b, (int)info->line_offset, "line_info");
    if (err)
        return err;
    const struct gpio_line* l = &s->line[info->line_offset];
    /* Reaping first stops a dead process's line from being reported as in use. It changes the same
       line that l points to, so the holder test below sees the result. */
    if (l->holder)
        reap(s, l->holder - 1);
    memset(info->name, 0, sizeof info->name);
    memset(info->consumer, 0, sizeof info->consumer);
    info->flags = 0;
    if (l->holder) {
        info->flags |= GPIOLINE_FLAG_KERNEL;
        if (l->active_low)
            info->flags |= GPIOLINE_FLAG_ACTIVE_LOW;
        snprintf(info->consumer, sizeof info->consumer, "%s", l->consumer);
    }
    if (l->is_out)
        info->flags |= GPIOLINE_FLAG_IS_OUT;
    return 0;
}

/* Validates everything before changing any line, so a request gets all its lines or none. Checks
   run in order: count and flags, offsets, injected fault, busy lines, a free slot, then the
   descriptor. */
static int line_request(struct board* b, struct gpiohandle_request* r)
{
    const struct gpio_conf* c = board_gpio_conf(b);
    struct gpio_state* s = board_gpio_state(b);
    const uint32_t f = r->flags;
    const uint32_t known = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT |
                           GPIOHANDLE_REQUEST_ACTIVE_LOW | GPIOHANDLE_REQUEST_OPEN_DRAIN |
                           GPIOHANDLE_REQUEST_OPEN_SOURCE | GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                           GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;
    /* The offset array is read only when the count is valid; the first line then stands for the
       whole request in the fault check. */
    int first = r->lines > 0 && r->lines <= GPIOHANDLES_MAX ? (int)r->lineoffsets[0] : -1;
    int err = 0;
    /* Input and output exclude each other, and open drain or open source needs output. Giving
       neither direction is accepted and leaves each line's direction as it was. */
    if (r->lines == 0 || r->lines > GPIOHANDLES_MAX || (f & ~known) ||
        ((f & GPIOHANDLE_REQUEST_INPUT) && (f & GPIOHANDLE_REQUEST_OUTPUT)) ||
        ((f & (GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE)) &&
         !(f & GPIOHANDLE_REQUEST_OUTPUT)))
        err = EINVAL;
    for (uint32_t i = 0; !err && i < r->lines; i++)
        if (r->lineoffsets[i] >= c->lines)
            err = EINVAL;
    if (!err)
        err = fault(b, first, "line_request");
    char consumer[32];
    snprintf(consumer, sizeof consumer, "%s", r->consumer_label[0] ? r->consumer_label : "?");
    for (uint32_t i = 0; !err && i < r->lines; i++) {
        struct gpio_line* l = &s->line[r->lineoffsets[i]];
        if (l->holder)
            reap(s, l->holder - 1);
        if (l->holder)
            err = EBUSY;
        /* Holders are not set until every check has passed, so the holder test cannot see a
           duplicate. Offsets {3, 3} are caught by this comparison instead. */
        for (uint32_t k = 0; k < i; k++)
            if (r->lineoffsets[k] == r->lineoffsets[i])
                err = EBUSY; /* the second request of one line in a handle */
    }
    int slot = -1;
    /* Reaping each slot on the way lets those of dead processes be reused. The search stops at the
       first free one, and ENOMEM follows only when all belong to live processes. */
    for (int i = 0; !err && i < GPIO_MAX_HANDLES && slot < 0; i++) {
        reap(s, i);
        if (s->handle[i].pid == 0)
            slot = i;
    }
    if (!err && slot < 0)
        err = ENOMEM;
    int fd = -1;
    if (!err) {
        /* The kernel's handle is an anonymous descriptor: so is this one. */
        fd = fd_within_table(eventfd(0, EFD_CLOEXEC));
        if (fd < 0)
            err = EMFILE;
    }
    if (err) {
        /* The count is capped again because an oversized count may itself be the error. Offsets
           outside the chip get no record. */
        for (uint32_t i = 0; i < r->lines && i < GPIOHANDLES_MAX; i++)
            if (r->lineoffsets[i] < c->lines)
                journal(b, (int)r->lineoffsets[i], "request", f, -1, err, consumer);
        return err;
    }
    struct gpio_handle* h = &s->handle[slot];
    h->pid = (int32_t)getpid();
    h->flags = f;
    h->nlines = r->lines;
    const int low = (f & GPIOHANDLE_REQUEST_ACTIVE_LOW) != 0;
    for (uint32_t i = 0; i < r->lines; i++) {
        const int o = (int)r->lineoffsets[i];
        h->offsets[i] = (uint8_t)o;
        struct gpio_line* l = &s->line[o];
        l->holder = slot + 1;
        l->active_low = (uint8_t)low;
        snprintf(l->consumer, sizeof l->consumer, "%s", consumer);
        int value = -1;
        if (f & GPIOHANDLE_REQUEST_OUTPUT) {
            l->is_out = 1;
            /* Turns the logical default into a physical level: a default of 1 on an active-low
               line gives 1 ^ 1 = 0, so the pin is driven low. */
            l->level = (uint8_t)((r->default_values[i] != 0) ^ low);
            value = l->level;
        } else if (f & GPIOHANDLE_REQUEST_INPUT) {
            /* The pin keeps its level unless something outside drives it. */
            l->is_out = 0;
        }
        journal(b, o, "request", f, value, 0, consumer);
    }
    /* Records the slot as the descriptor's index, which is how later value calls and the release
       on close find these lines. */
    fd_set_entry(fd, EMU_FD_GPIOHANDLE, slot, NULL);
    r->fd = fd;
    return 0;
}

static int handle_values(struct board* b, int slot, unsigned long req, struct gpiohandle_data* d)
{
    const struct gpio_conf* c = board_gpio_conf(b);
    struct gpio_state* s = board_gpio_state(b);
    if (slot < 0 || slot >= GPIO_MAX_HANDLES || s->handle[slot].pid == 0)
        return EBADF;
    struct gpio_handle* h = &s->handle[slot];
    const int set = req == GPIOHANDLE_SET_LINE_VALUES_IOCTL;
    int err = fault(b, h->offsets[0], set ? "set_values" : "get_values");
    /* A handle requested as output can skip this check, as its lines stay outputs while held. One
       requested without a direction may set values only if all its lines are already outputs. */
    if (!err && set && !(h->flags & GPIOHANDLE_REQUEST_OUTPUT))
        for (uint32_t i = 0; i < h->nlines; i++)
            if (!s->line[h->offsets[i]].is_out)
                err = EPERM; /* the kernel refuses to drive an input */
    /* The loop runs even after an error so that each line of the failed call is journalled; levels
       and the caller's values are then left unchanged. */
    for (uint32_t i = 0; i < h->nlines; i++) {
        const int o = h->offsets[i];
        struct gpio_line* l = &s->line[o];
        if (set) {
            if (!err)
                l->level = (uint8_t)((d->values[i] != 0) ^ l->active_low);
            /* Success records the physical level and failure the logical value asked for. Setting
               1 on an active-low line logs 0 when it works and 1 when it is refused. */
            journal(b, o, "set", h->flags, err ? (d->values[i] != 0) : l->level, err, l->consumer);
        } else {
            if (!err)
                d->values[i] = (uint8_t)(line_value(c, l, o) ^ l->active_low);
            journal(b, o, "get", h->flags, err ? -1 : d->values[i], err, l->consumer);
        }
    }
    return err;
}

/* For a handle descriptor the index is its slot; for a chip descriptor it is not used. ENODEV is
   returned directly when there is no board, since no lock is held then. */
int gpiochip_ioctl(int kind, int index, unsigned long req, void* arg)
{
    struct board* b = lock_board();
    if (!b)
        return -ENODEV;
    const struct gpio_conf* c = board_gpio_conf(b);
    int err = 0;
    if (c->chip < 0)
        err = ENODEV; /* the chip went away with a new board.conf */
    else if (!arg)
        err = EFAULT;
    else if (kind == EMU_FD_GPIOCHIP) {
        switch (req) {
        case GPIO_GET_CHIPINFO_IOCTL: {
            struct gpiochip_info* info = arg;
            err = fault(b, -1, "chip_info");
            if (!err) {
                memset(info, 0, sizeof *info);
                snprintf(info->name, sizeof info->name, "gpiochip%d", (int)c->chip);
                snprintf(info->label, sizeof info->label, "%s", c->label);
                info->lines = c->lines;
            }
            break;
        }
        case GPIO_GET_LINEINFO_IOCTL: err = line_info(b, arg); break;
        case GPIO_GET_LINEHANDLE_IOCTL: err = line_request(b, arg); break;
        default: err = ENOTTY; break; /* events and the v2 interface: not emulated */
        }
    } else {
        switch (req) {
        case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
        case GPIOHANDLE_SET_LINE_VALUES_IOCTL: err = handle_values(b, index, req, arg); break;
        default: err = ENOTTY; break;
        }
    }
    /* All paths that took the lock meet here, so new cases should set err and fall through instead
       of returning early. */
    unlock_board(b);
    return err ? -err : 0;
}
