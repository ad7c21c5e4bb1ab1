/* The FPGA model (fpga_model.h). */
#define _GNU_SOURCE
#include "fpga_model.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A ring of cap words: the oldest is at head and the next free slot at (head + count) % cap.
   Changes due to time are worked out from t0_ns, rate and done when the model is accessed, not by
   a thread. */
typedef struct {
    uint32_t* ring;
    uint32_t cap, head, count;
    int running;
    double rate;
    uint64_t t0_ns;  /* rate anchor */
    uint64_t done;   /* records (source) or words (sink) since the anchor */
    uint64_t index;  /* source: records since the last restart */
    int overflowing; /* counted once until the FIFO is read or reset */
} fifo_state;

struct fpga_win {
    fpga_model* model;
    int index;
    uint8_t* mem;
};

/* The program's single FPGA. lock guards the FIFOs, the window memory and the logs once threads
   run; log and push_log point into the same block as ctl. scratch holds the records of one fill
   before they go into a ring. */
struct fpga_model {
    pthread_mutex_t lock;
    fpga_model_ctl* ctl;
    fpga_model_log_entry* log;
    uint32_t* push_log;
    fpga_win wins[16];
    fifo_state fifos[FPGA_MODEL_MAX_FIFOS];
    uint8_t* scratch;
};

static fpga_model model = {.lock = PTHREAD_MUTEX_INITIALIZER};

static uint64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

int fpga_open(const char* path)
{
    (void)path; /* the model stands in for the device */
    const struct fpga_model_map* map = &fpga_model_map;
    const char* name = getenv("TR_FPGA_MODEL");
    if (name && *name) {
        int fd = open(name, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct stat st;
        if (fstat(fd, &st) < 0 || (size_t)st.st_size < sizeof(fpga_model_ctl)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        void* p = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED)
            return -1;
        fpga_model_ctl* c = p;
        /* With both caps 1024 this is 512 + 24576 + 8192 = 33280 bytes; a shorter file is rejected
           so that the logs stay inside the mapping. */
        size_t need = sizeof *c + (size_t)c->log_cap * sizeof(fpga_model_log_entry) + (size_t)c->push_cap * 8;
        if (c->magic != FPGA_MODEL_MAGIC || need > (size_t)st.st_size) {
            errno = EINVAL;
            return -1;
        }
        model.ctl = c;
    } else {
        size_t size = sizeof(fpga_model_ctl) + 1024 * (sizeof(fpga_model_log_entry) + 8);
        model.ctl = calloc(1, size);
        if (!model.ctl)
            return -1;
        model.ctl->magic = FPGA_MODEL_MAGIC;
        model.ctl->version = 1;
        model.ctl->log_cap = model.ctl->push_cap = 1024;
    }
    model.log = (fpga_model_log_entry*)(model.ctl + 1);
    model.push_log = (uint32_t*)(model.log + model.ctl->log_cap);
    uint32_t biggest = 0;
    uint64_t t = now_ns();
    for (int i = 0; i < map->nfifos && i < FPGA_MODEL_MAX_FIFOS; ++i) {
        fifo_state* f = &model.fifos[i];
        f->cap = map->fifos[i].capacity;
        f->ring = calloc(f->cap, 4);
        if (!f->ring)
            return -1;
        f->rate = map->fifos[i].rate;
        f->t0_ns = t;
        /* Sinks always drain; sources run once the program starts them. */
        f->running = !map->fifos[i].source;
        if (f->cap > biggest)
            biggest = f->cap;
    }
    model.scratch = malloc((size_t)biggest * 4);
    return model.scratch ? 0 : -1;
}

/* Finds the window by its exact start address. Mapping it again returns the same handle with its
   contents kept, and the memory has the table's full size even when less is asked for. */
fpga_win* fpga_map(uint32_t phys, uint32_t size)
{
    const struct fpga_model_map* map = &fpga_model_map;
    for (int i = 0; i < map->nwindows && i < 16; ++i) {
        if (map->windows[i].phys != phys)
            continue;
        if (size > map->windows[i].size) {
            errno = EINVAL;
            return NULL;
        }
        fpga_win* w = &model.wins[i];
        if (!w->mem) {
            w->mem = calloc(1, map->windows[i].size);
            if (!w->mem)
                return NULL;
        }
        w->model = &model;
        w->index = i;
        return w;
    }
    errno = ENXIO;
    return NULL;
}

/* Brings every FIFO to the present: sources gain the records due since the
 * anchor (what does not fit is an overflow), sinks lose the words due. */
static void advance(fpga_model* m)
{
    const struct fpga_model_map* map = &fpga_model_map;
    uint64_t t = now_ns();
    for (int i = 0; i < map->nfifos; ++i) {
        fifo_state* f = &m->fifos[i];
        int held = (__atomic_load_n(&m->ctl->input[63], __ATOMIC_RELAXED) >> i) & 1;
        /* While a FIFO is stopped, held or without a rate, the anchor moves along with the clock,
           so no backlog falls due when it resumes. */
        if (!f->running || f->rate <= 0 || held) {
            f->t0_ns = t;
            f->done = 0;
            continue;
        }
        /* Counting from the anchor keeps fractions of a record from being lost between calls. At
           48000 per second, 1 ms after the anchor gives due 48; with done 40, n is 8. */
        uint64_t due = (uint64_t)((double)(t - f->t0_ns) * f->rate / 1e9);
        if (due <= f->done)
            continue;
        uint64_t n = due - f->done;
        f->done = due;
        if (map->fifos[i].source) {
            uint32_t rw = map->fifos[i].record_words;
            /* Only whole records are taken: cap 10, count 3 and rw 2 leave room for 3. With n = 5,
               3 are stored, 2 dropped, and index still advances by 5. */
            uint64_t space = (f->cap - f->count) / rw;
            uint64_t take = n < space ? n : space;
            if (n > space && !f->overflowing) {
                f->overflowing = 1;
                m->ctl->overflow[i]++;
            }
            if (take) {
                map->fill(m, i, m->scratch, (uint32_t)take, f->index);
                const uint32_t* words = (const uint32_t*)m->scratch;
                for (uint64_t k = 0; k < take * rw; ++k)
                    f->ring[(f->head + f->count++) % f->cap] = words[k];
            }
            f->index += n; /* dropped records still pass in time */
        } else {
            /* An empty sink owes nothing: with 8 words due and 5 held, 5 go, and done has already
               counted the other 3, so they are not taken from later pushes. */
            uint32_t take = n < f->count ? (uint32_t)n : f->count;
            f->head = (f->head + take) % f->cap;
            f->count -= take;
        }
    }
}

fpga_model_ctl* fpga_model_control(fpga_model* m)
{
    return m->ctl;
}
uint8_t* fpga_model_memory(fpga_model* m, int win)
{
    return m->wins[win].mem;
}
uint32_t fpga_model_count(fpga_model* m, int fifo)
{
    return m->fifos[fifo].count;
}

/* Stopping discards the contents. Running an already running FIFO keeps them and counts no reset,
   but re-anchors its timing. The record index is left alone, so in-phase restarts also need
   fpga_model_restart_index. */
void fpga_model_run(fpga_model* m, int fifo, int run)
{
    fifo_state* f = &m->fifos[fifo];
    if (run && !f->running)
        m->ctl->reset[fifo]++;
    if (!run) {
        f->count = 0;
        f->head = 0;
    }
    f->overflowing = 0;
    f->running = run;
    f->t0_ns = now_ns();
    f->done = 0;
}

void fpga_model_rate(fpga_model* m, int fifo, double rate)
{
    fifo_state* f = &m->fifos[fifo];
    /* done was counted at the old rate, so anchor and count start afresh; otherwise the new rate
       would apply to time already passed. */
    f->rate = rate;
    f->t0_ns = now_ns();
    f->done = 0;
}

void fpga_model_restart_index(fpga_model* m, int fifo)
{
    m->fifos[fifo].index = 0;
}

static void log_store(fpga_model* m, fpga_win* w, uint32_t off, int width, uint32_t v)
{
    fpga_model_ctl* c = m->ctl;
    uint32_t i = c->log_count;
    /* A full log keeps its first log_cap entries and drops later stores. */
    if (i < c->log_cap) {
        fpga_model_log_entry* e = &m->log[i];
        e->t_ns = now_ns();
        e->phys = fpga_model_map.windows[w->index].phys + off;
        e->width = (uint32_t)width;
        e->value = v;
        /* Published last with release order, so a reader that loads the count with acquire order
           finds the entry complete. */
        __atomic_store_n(&c->log_count, i + 1, __ATOMIC_RELEASE);
    }
}

static uint32_t load(fpga_win* w, uint32_t off, int width)
{
    fpga_model* m = w->model;
    uint32_t v = 0;
    pthread_mutex_lock(&m->lock);
    /* Done before the hook, so a register computed from a FIFO's fill sees the present count.
       Hooks run under this non-recursive lock and must not call the fpga_rd and fpga_wr functions. */
    advance(m);
    if (!fpga_model_map.load || !fpga_model_map.load(m, w->index, off, width, &v))
        memcpy(&v, w->mem + off, (size_t)width / 8);
    pthread_mutex_unlock(&m->lock);
    return v;
}

static void store(fpga_win* w, uint32_t off, int width, uint32_t v)
{
    fpga_model* m = w->model;
    uint32_t old = 0;
    pthread_mutex_lock(&m->lock);
    advance(m);
    /* The old bytes are saved before the overwrite so that the hook can compare both and tell
       edges: fpga_pulse8 on a set bit arrives as two stores, 1 to 0, then 0 to 1. */
    memcpy(&old, w->mem + off, (size_t)width / 8);
    memcpy(w->mem + off, &v, (size_t)width / 8);
    log_store(m, w, off, width, v);
    if (fpga_model_map.store)
        fpga_model_map.store(m, w->index, off, width, old, v);
    pthread_mutex_unlock(&m->lock);
}

uint8_t fpga_rd8(fpga_win* w, uint32_t off)
{
    return (uint8_t)load(w, off, 8);
}
uint16_t fpga_rd16(fpga_win* w, uint32_t off)
{
    return (uint16_t)load(w, off, 16);
}
uint32_t fpga_rd32(fpga_win* w, uint32_t off)
{
    return load(w, off, 32);
}
void fpga_wr8(fpga_win* w, uint32_t off, uint8_t v)
{
    store(w, off, 8, v);
}
void fpga_wr16(fpga_win* w, uint32_t off, uint16_t v)
{
    store(w, off, 16, v);
}
void fpga_wr32(fpga_win* w, uint32_t off, uint32_t v)
{
    store(w, off, 32, v);
}

void fpga_read_fifo(fpga_win* w, void* dst, uint32_t bytes)
{
    fpga_model* m = w->model;
    int fifo = fpga_model_map.windows[w->index].read_fifo;
    uint32_t* out = dst;
    pthread_mutex_lock(&m->lock);
    advance(m);
    for (uint32_t i = 0; i < bytes / 4; ++i) {
        /* Reading 8 words with 3 held gives 3 words, then 5 zeros and 5 underflows. A window
           without a read FIFO gives zeros and counts nothing. */
        if (fifo < 0 || m->fifos[fifo].count == 0) {
            out[i] = 0;
            if (fifo >= 0)
                m->ctl->underflow[fifo]++;
            continue;
        }
        fifo_state* f = &m->fifos[fifo];
        f->overflowing = 0;
        out[i] = f->ring[f->head];
        f->head = (f->head + 1) % f->cap;
        f->count--;
    }
    pthread_mutex_unlock(&m->lock);
}

static void push_locked(fpga_model* m, int fifo, uint32_t word)
{
    fifo_state* f = &m->fifos[fifo];
    /* A full FIFO drops the word and counts one overflow a word, unlike the sources in advance.
       The push log records the word either way while it has room. */
    if (f->count < f->cap)
        f->ring[(f->head + f->count++) % f->cap] = word;
    else
        m->ctl->overflow[fifo]++;
    fpga_model_ctl* c = m->ctl;
    uint32_t i = c->push_count;
    if (i < c->push_cap) {
        m->push_log[2 * i] = (uint32_t)fifo;
        m->push_log[2 * i + 1] = word;
        __atomic_store_n(&c->push_count, i + 1, __ATOMIC_RELEASE);
    }
}

void fpga_push32(fpga_win* w, uint32_t word)
{
    fpga_model* m = w->model;
    int fifo = fpga_model_map.windows[w->index].write_fifo;
    pthread_mutex_lock(&m->lock);
    advance(m);
    if (fifo >= 0)
        push_locked(m, fifo, word);
    pthread_mutex_unlock(&m->lock);
}

/* A 64-bit port moves the low-addressed word first, as two 32-bit words do. */
void fpga_read_fifo64(fpga_win* w, void* dst, uint32_t bytes)
{
    fpga_read_fifo(w, dst, bytes & ~7u);
}

void fpga_write_fifo64(fpga_win* w, const void* src, uint32_t bytes)
{
    fpga_model* m = w->model;
    int fifo = fpga_model_map.windows[w->index].write_fifo;
    const uint8_t* in = src;
    pthread_mutex_lock(&m->lock);
    advance(m);
    for (uint32_t i = 0; fifo >= 0 && i < (bytes & ~7u) / 4; ++i) {
        uint32_t word;
        memcpy(&word, in + 4 * i, 4);
        push_locked(m, fifo, word);
    }
    pthread_mutex_unlock(&m->lock);
}

static void put24(uint8_t* p, double x)
{
    /* Clipping keeps the rounded value within 24 bits, as a sum of carriers may exceed full scale:
       1.6 times 8388607 becomes 7F FF FF. Negative values are two's complement, so -1 is written
       as FF FF FF. */
    if (x > 8388607.0)
        x = 8388607.0;
    if (x < -8388608.0)
        x = -8388608.0;
    int32_t v = (int32_t)lrint(x);
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
}

void fpga_model_mix(fpga_model* m, const double* lo, int nrx, double fs, uint8_t* dst, uint32_t record_bytes,
                    uint32_t n, uint64_t index, fpga_model_phasor* ph)
{
    fpga_model_ctl* c = m->ctl;
    uint32_t nc = c->ncarriers < FPGA_MODEL_MAX_CARRIERS ? c->ncarriers : FPGA_MODEL_MAX_CARRIERS;
    memset(dst, 0, (size_t)n * record_bytes);
    /* Each receiver's view of each carrier is a phasor turned by one step a
     * record; set from the record number whenever the numbering or the
     * settings jump, so that a restart puts every oscillator at phase 0. */
    for (int r = 0; r < nrx; ++r) {
        for (uint32_t k = 0; k < nc; ++k) {
            fpga_model_phasor* p = &ph[r * FPGA_MODEL_MAX_CARRIERS + (int)k];
            double df = c->carrier[k] - lo[r];
            /* Dropped records make index jump past next, and a changed carrier or oscillator
               alters df; either recomputes the phasor. */
            if (!p->valid || p->next != index || p->df != df || p->fs != fs) {
                /* Only the fraction of a turn is used, which keeps the angle accurate for large
                   indexes. With df 1000, fs 48000 and index 60, 1.25 cycles leave a quarter turn:
                   re 0, im 1. */
                double cycles = df * ((double)index / fs);
                double a = 2.0 * M_PI * (cycles - floor(cycles));
                p->re = cos(a);
                p->im = sin(a);
                p->step_re = cos(2.0 * M_PI * df / fs);
                p->step_im = sin(2.0 * M_PI * df / fs);
                p->df = df;
                p->fs = fs;
                p->valid = 1;
            }
            p->next = index + n;
        }
    }
    for (uint32_t j = 0; j < n; ++j) {
        uint8_t* rec = dst + (size_t)record_bytes * j;
        for (int r = 0; r < nrx; ++r) {
            double i = 0, q = 0;
            for (uint32_t k = 0; k < nc; ++k) {
                fpga_model_phasor* p = &ph[r * FPGA_MODEL_MAX_CARRIERS + (int)k];
                /* Copies, because the new im needs the old re after p->re is overwritten. */
                double re = p->re, im = p->im;
                /* The decimation filters keep only what lies inside the band. */
                if (fabs(p->df) <= fs / 2) {
                    i += c->amplitude[k] * re;
                    q += c->amplitude[k] * im;
                }
                p->re = re * p->step_re - im * p->step_im;
                p->im = re * p->step_im + im * p->step_re;
            }
            put24(rec + 6 * r, i * 8388607.0);
            put24(rec + 6 * r + 3, q * 8388607.0);
        }
    }
    /* keep the phasors on the unit circle */
    for (int r = 0; r < nrx; ++r)
        for (uint32_t k = 0; k < nc; ++k) {
            fpga_model_phasor* p = &ph[r * FPGA_MODEL_MAX_CARRIERS + (int)k];
            /* Repeated products let rounding change the length slightly; as phasors carry over
               between calls, the amplitude would drift. */
            double norm = sqrt(p->re * p->re + p->im * p->im);
            p->re /= norm;
            p->im /= norm;
        }
}
