/* Endpoint 6 streaming thread and the transmit path. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "skywave.h"

/* Moves samples both ways between the FPGA FIFOs and the network. The streaming thread waits for a
   batch of receive records, packs them with microphone samples and status bytes into packets, and
   sends them until the enable flag drops. The transmit function runs in the main thread instead,
   once per incoming packet, and blocks while a FIFO lacks room. While the keyer holds tx_mux_data,
   transmit samples are dropped but codec audio still flows. */
extern int sw_sock;
extern struct sockaddr_in addr_ep6;

/* With 504 data bytes per frame, eight receivers give a stride of 50, s = 10 and p = 25, which
   fills MAX_PACKETS. More receivers would overrun the packet arrays. */
enum {
    MAX_PACKETS = 25,
    RX_FIFO_WORDS = 8192,
    MIC_FIFO_WORDS = 1024
};

static uint16_t xadc_word(uint32_t off)
{
    return (uint16_t)(fpga_rd32(sw_fpga.xadc, off) >> 3);
}

void sw_ep6_cc(int k, uint8_t cc[5])
{
    uint16_t a, b;
    switch (k) {
    case 0: cc[0] = 0x00, cc[1] = 0x00, cc[2] = 0x21, cc[3] = 0x11, cc[4] = 0x15; break;
    case 1:
        a = xadc_word(0x60);
        /* Readings go out high byte first: 0x0123 is sent as 0x01, 0x23. */
        cc[0] = 0x08, cc[1] = 0, cc[2] = 0, cc[3] = (uint8_t)(a >> 8), cc[4] = (uint8_t)a;
        break;
    case 2:
        a = xadc_word(0x40);
        b = xadc_word(0x44);
        cc[0] = 0x10, cc[1] = (uint8_t)(a >> 8), cc[2] = (uint8_t)a, cc[3] = (uint8_t)(b >> 8),
        cc[4] = (uint8_t)b;
        break;
    case 3:
        a = xadc_word(0x64);
        cc[0] = 0x18, cc[1] = (uint8_t)(a >> 8), cc[2] = (uint8_t)a, cc[3] = 0, cc[4] = 0;
        break;
    default: cc[0] = 0x20, cc[1] = cc[2] = cc[3] = cc[4] = 0x42; break;
    }
    /* The C0 values are multiples of 8, which leaves the low three bits for the inputs. The
       keyer's PTT shares bit 0 with the first input, so 0x08 becomes 0x09. */
    cc[0] |= (uint8_t)(atomic_load(&sw.cw_ptt) | (fpga_rd8(sw_fpga.sts, STS_GPIO_IN) & 7));
}

/* Waits in 1 ms steps for count words; gives up when streaming is to stop. */
static int wait_fifo(uint32_t off, uint32_t words)
{
    while (fpga_rd16(sw_fpga.sts, off) < words) {
        if (!atomic_load(&sw.stream.enable))
            return 0;
        sdr_sleep_ms(1);
    }
    return 1;
}

void* handler_ep6(void* arg)
{
    (void)arg;
    static uint8_t packets[MAX_PACKETS][SDR_PACKET];
    static uint32_t rx[16384 / 4];
    static uint32_t mic[2048 / 4];
    struct iovec iov[MAX_PACKETS];
    struct mmsghdr msgs[MAX_PACKETS];
    /* Done once: the headers keep pointing at the same packet buffers and at addr_ep6, and the
       loop only rewrites the contents. */
    sdr_mmsg_init(msgs, iov, packets, MAX_PACKETS, &addr_ep6, 0);
    memset(mic, 0, sizeof mic);
    int cc_index = 0;
    int codec = box.i2c_codec;
    int countdown = 1 << atomic_load(&sw.rate);
    if (codec)
        fpga_pulse8(sw_fpga.cfg, CFG_RX_RST, 0x02);
    fpga_pulse8(sw_fpga.cfg, CFG_RX_RST, 0x01);
    uint32_t seq = 0, mic_index = 0;

    while (atomic_load(&sw.stream.enable)) {
        /* One reading of both per batch: sizes and copy lengths must agree. */
        int n = atomic_load(&sw.receivers);
        int rate = atomic_load(&sw.rate);
        int stride = 6 * n + 2;
        int s = SDR_FRAME_DATA / stride;
        int p = 256 / s;
        /* Counted in 32-bit words: p * s * 2 records of 8 words. One receiver gives s = 63, p = 4
           and 4032 words. As p * s is at most 256, the batch fits in rx. */
        uint32_t words = (uint32_t)(p * s * 16);
        if (codec) {
            /* A full FIFO may have lost samples. Both are restarted together so that microphone
               and receiver data stay in step. */
            if (fpga_rd16(sw_fpga.sts, STS_ADC_CNTR) > MIC_FIFO_WORDS - 1 ||
                fpga_rd16(sw_fpga.sts, STS_RX_CNTR) > RX_FIFO_WORDS - 1) {
                fpga_pulse8(sw_fpga.cfg, CFG_RX_RST, 0x02);
                fpga_pulse8(sw_fpga.cfg, CFG_RX_RST, 0x01);
            }
        } else if (fpga_rd16(sw_fpga.sts, STS_RX_CNTR) > RX_FIFO_WORDS - 1) {
            fpga_pulse8(sw_fpga.cfg, CFG_RX_RST, 0x01);
        }
        if (!wait_fifo(STS_RX_CNTR, words))
            break;
        /* One refill serves 1 << rate batches, since each microphone word is repeated for that
           many records. At rate 2 a refill comes every fourth batch. */
        if (codec && --countdown <= 0) {
            fpga_read_fifo(sw_fpga.codec, mic, (uint32_t)(p * s * 8));
            countdown = 1 << rate;
            mic_index = 0;
        }
        fpga_read_fifo(sw_fpga.fifo, rx, (uint32_t)(p * s * 64));
        const uint8_t* record = (const uint8_t*)rx;
        /* A record carries only five receivers, 30 bytes; a higher n widens the stride but not the
           copy. */
        int iq = n > 5 ? 30 : 6 * n;
        for (int k = 0; k < p; ++k) {
            sdr_ep6_header(packets[k], seq++);
            for (int fr = 0; fr < 2; ++fr) {
                uint8_t* frame = packets[k] + 8 + fr * SDR_FRAME;
                uint8_t cc[5];
                sw_ep6_cc(cc_index, cc);
                /* Advances per frame and carries on across batches, so the five sets take turns
                   without a break. */
                cc_index = (cc_index + 1) % 5;
                sdr_ep6_frame(frame, cc);
                uint8_t* out = frame + 8;
                for (int j = 0; j < s; ++j, record += 32, out += stride) {
                    memcpy(out, record, (size_t)iq);
                    if (codec) {
                        /* Stays inside the buffer when rate changed since the refill. */
                        uint32_t w = (mic_index >> rate) % (sizeof mic / 4);
                        memcpy(out + 6 * n, &mic[w], 2);
                        mic_index++;
                    }
                }
            }
        }
        sdr_send_batch(sw_sock, msgs, p);
    }
    /* Cleared last, once the thread no longer touches the socket or the FIFOs. */
    atomic_store(&sw.stream.active, 0);
    return NULL;
}

static void push_zeros(fpga_win* w, int n)
{
    for (int i = 0; i < n; ++i)
        fpga_push32(w, 0);
}

void sw_transmit(const uint8_t* packet)
{
    uint32_t word;
    if (!atomic_load(&sw.tx_mux_data)) {
        /* One packet pushes 2 * 63 * 2 = 252 words, and 3844 + 252 just fills the 4096-word FIFO. */
        while (fpga_rd16(sw_fpga.sts, STS_TX_CNTR) > 3844)
            sdr_sleep_ms(1);
        /* An empty FIFO first gets ten packets' worth of zeros as a cushion against network
           jitter. */
        if (fpga_rd16(sw_fpga.sts, STS_TX_CNTR) == 0)
            push_zeros(sw_fpga.fifo, 2520);
        int keyed = (fpga_rd8(sw_fpga.cfg, CFG_GPIO_OUT) & 1) || (fpga_rd8(sw_fpga.sts, STS_GPIO_IN) & 1);
        if (keyed) {
            int eer = atomic_load(&sw.tx_eer_data);
            for (int fr = 0; fr < 2; ++fr) {
                const uint8_t* sample = packet + 8 + fr * SDR_FRAME + 8;
                for (int j = 0; j < 63; ++j, sample += 8) {
                    word = 0;
                    /* The first word of each pair stays zero unless EER is on; the second is the
                       I/Q sample. */
                    if (eer)
                        memcpy(&word, sample, 4);
                    fpga_push32(sw_fpga.fifo, word);
                    memcpy(&word, sample + 4, 4);
                    fpga_push32(sw_fpga.fifo, word);
                }
            }
        } else {
            /* Silence of the same length as a packet keeps the FIFO level steady while unkeyed. */
            push_zeros(sw_fpga.fifo, 252);
        }
    }
    if (box.i2c_codec) {
        /* Same scheme with one word per sample: 126 words per packet, and 1922 + 126 = 2048. */
        while (fpga_rd16(sw_fpga.sts, STS_DAC_CNTR) > 1922)
            sdr_sleep_ms(1);
        if (fpga_rd16(sw_fpga.sts, STS_DAC_CNTR) == 0)
            push_zeros(sw_fpga.codec, 1260);
        for (int fr = 0; fr < 2; ++fr) {
            const uint8_t* sample = packet + 8 + fr * SDR_FRAME + 8;
            for (int j = 0; j < 63; ++j, sample += 8) {
                memcpy(&word, sample, 4);
                fpga_push32(sw_fpga.codec, word);
            }
        }
    }
}
