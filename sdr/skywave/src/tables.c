/* Pure pieces of skywave: tables, band search, box words. */
#include <math.h>

#include "skywave.h"

/* Computes skywave's numbers without keeping state between calls: a rising envelope, a
   drive-to-attenuation table, band numbers and packed control words for the boxes. Both band
   functions run one binary search over their own edge list, and the misc and nucleo words are
   built from the numbers it returns. The Alex words start from raw control words and frequencies
   instead. */
void sw_envelope(int n, float peak, int32_t* out)
{
    const float a0 = 0.35875f, a1 = 0.48829f, a2 = 0.14128f, a3 = 0.01168f;
    /* Indices 0 to n are used, so n may be at most 1001 and out needs n + 1 entries; n must be at
       least 1, or the scale divides by s[0] = 0. */
    float s[1002];
    s[0] = 0.0f;
    for (int k = 1; k <= n; ++k) {
        /* Adding a0 in float before the double cosine terms is a rounding step of its own; merging
           the two lines can change the table. */
        float base = s[k - 1] + a0;
        s[k] = (float)(base - a1 * cos(2.0 * M_PI * k / n) + a2 * cos(4.0 * M_PI * k / n) -
                       a3 * cos(6.0 * M_PI * k / n));
    }
    float scale = peak / s[n];
    for (int i = 0; i <= n; ++i) {
        float product = scale * s[i];
        out[i] = (int32_t)floor(product + 0.5);
    }
}

void sw_calc_log_lookup(uint8_t table[256])
{
    table[0] = 63;
    for (int i = 1; i < 256; ++i) {
        float v = (float)(-40.0 * log10((double)(float)i / 255.0));
        /* Clamps before the cast, then drops the fraction: 6 gives 65.1 and so 63, 7 gives 62.46
           and so 62. */
        table[i] = v <= 63.0f ? (uint8_t)(int)v : 63;
    }
}

static const int32_t misc_edges[20] = {1700000,  2100000,  3400000,  3900000,  6900000,  7350000,  9900000,
                                       10250000, 13900000, 14450000, 17950000, 18250000, 20900000, 21550000,
                                       24800000, 25100000, 26900000, 30000000, 49000000, 55000000};
static const int32_t nucleo_edges[22] = {1700000,  2100000,  3400000,  3900000,  5250000,  5450000,
                                         6900000,  7350000,  9900000,  10250000, 13900000, 14450000,
                                         17950000, 18250000, 20900000, 21550000, 24800000, 25100000,
                                         26900000, 30000000, 49000000, 55000000};

static int band_search(const int32_t* edges, int n, uint32_t f)
{
    int32_t key = (int32_t)f; /* signed, as the boxes' firmware compares */
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (edges[mid] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    /* lo is now the number of edges below key, and odd means inside a band: 7100000 has 5 misc
       edges below it, so band 3; 2100001 has 2, so 0. */
    return (lo & 1) ? (lo + 1) / 2 : 0;
}

int sw_band_misc(uint32_t f)
{
    return band_search(misc_edges, 20, f);
}
int sw_band_nucleo(uint32_t f)
{
    return band_search(nucleo_edges, 22, f);
}

/* The code's hex digits read as whole MHz, 0x14 for 14200000. A limit itself belongs to the next
   band. */
int sw_icom_band(uint32_t f, uint8_t* x)
{
    *x = 0x00;
    if (f < 2000000) {
        *x = 0x80;
        return 0x01;
    }
    if (f < 4000000) {
        *x = 0x50;
        return 0x03;
    }
    if (f < 8000000)
        return 0x07;
    if (f < 11000000)
        return 0x10;
    if (f < 15000000)
        return 0x14;
    if (f < 20000000)
        return 0x18;
    if (f < 22000000)
        return 0x21;
    if (f < 26000000)
        return 0x24;
    return 0x28;
}

static uint16_t antenna_rx_bits(uint16_t a0)
{
    uint16_t w = 0;
    /* The 2-bit value runs against the bit order: 3 sets bit 8, 1 sets bit 10, 0 sets none. Bit 12
       is left to sw_alex_rx_word. */
    switch ((a0 >> 5) & 3) {
    case 3: w |= 1u << 8; break;
    case 2: w |= 1u << 9; break;
    case 1: w |= 1u << 10; break;
    }
    if (a0 & 0x80)
        w |= 1u << 11;
    if (a0 & 0x04)
        w |= 1u << 13;
    if (a0 & 0x02)
        w |= 1u << 14;
    if (a0 & 0x01)
        w |= 1u << 15;
    return w;
}

uint16_t sw_alex_rx_word(uint16_t a0, uint16_t a1, uint32_t rx1, uint32_t rx3)
{
    /* In automatic mode the higher receiver decides on bit 3, and otherwise the lower one picks
       the filter. */
    uint32_t lo = rx1 < rx3 ? rx1 : rx3, hi = rx1 < rx3 ? rx3 : rx1;
    uint16_t w = 1 | antenna_rx_bits(a0);
    if (a1 & 0x8000) {
        if (a1 & 0x40) {
            w |= 1u << 3;
        } else {
            w |= (uint16_t)((a1 & 3) << 1);
            w |= (uint16_t)(((a1 >> 2) & 7) << 4);
            if (a1 & 0x20)
                w |= 1u << 12;
        }
    } else if (hi > 50000000) {
        w |= 1u << 3;
    } else {
        if (lo >= 13000000 && lo <= 19999999)
            w |= 1u << 1;
        else if (lo >= 20000000)
            w |= 1u << 2;
        if (lo >= 1416000 && lo <= 6499999)
            w |= 1u << 6;
        else if (lo >= 6500000 && lo <= 9499999)
            w |= 1u << 5;
        else if (lo >= 9500000 && lo <= 12999999)
            w |= 1u << 4;
        if (lo < 1416000)
            w |= 1u << 12;
    }
    return w;
}

uint16_t sw_alex_tx_word(uint16_t a0, uint16_t a1, uint32_t tx, uint32_t rx1, uint32_t rx3)
{
    uint32_t hi = rx1 < rx3 ? rx3 : rx1;
    int mox = a0 & 1;
    uint32_t f = mox ? tx : hi;
    uint16_t w = 1u << 3;
    if (a1 & 0x8000) {
        w |= (uint16_t)(((a1 >> 8) & 0xF) << 4);
        w |= (uint16_t)(((a1 >> 12) & 7) << 13);
    } else {
        /* Above 15 MHz the next chain sets the bit, so one filter bit results: 14200000 sets bit
           4, 15000001 sets bit 15. */
        if (f > 15000000)
            ;
        else if (f > 8000000)
            w |= 1u << 4;
        else if (f > 4500000)
            w |= 1u << 5;
        else if (f > 2400000)
            w |= 1u << 6;
        else
            w |= 1u << 7;
        if (f > 32000000)
            w |= 1u << 13;
        else if (f > 22000000)
            w |= 1u << 14;
        else if (f > 15000000)
            w |= 1u << 15;
    }
    switch ((a0 >> 8) & 3) {
    case 0: w |= 1u << 8; break;
    case 1: w |= 1u << 9; break;
    case 2: w |= 1u << 10; break;
    }
    if (mox && !(a1 & 0x80))
        w |= 1u << 11;
    if (mox)
        w |= 1u << 12;
    return w;
}

uint16_t sw_misc_word(const sw_boxes* b)
{
    int tx = sw_band_misc(b->freq_data[0]), rx1 = sw_band_misc(b->freq_data[1]),
        rx3 = sw_band_misc(b->freq_data[2]);
    return (uint16_t)(rx1 | (rx3 << 4) | ((tx != rx1) << 8) | ((b->misc_data_0 & 0x18) << 6) |
                      ((b->misc_data_1 & 0x18) << 8) | ((b->misc_data_2 & 3) << 13));
}

/* The nucleo fields are not masked here, so nucleo_data_0 must fit 16 bits, nucleo_data_1 3 bits
   and nucleo_data_2 5 bits, or they run into their neighbours. */
void sw_nucleo_words(const sw_boxes* b, uint32_t* a, uint32_t* bv)
{
    int tx = sw_band_nucleo(b->freq_data[0]), rx1 = sw_band_nucleo(b->freq_data[1]),
        rx3 = sw_band_nucleo(b->freq_data[2]);
    *a = (uint32_t)(tx != rx1) | (b->nucleo_data_0 << 1) | (b->nucleo_data_1 << 17) |
         (b->nucleo_data_2 << 20) | (b->nucleo_data_3 << 25);
    *bv = (uint32_t)(rx1 | (rx3 << 4));
}

uint16_t sw_dac0_word(int rx_att, int c3)
{
    /* Multiplying before dividing keeps the precision: 10 with c3 = 1 gives 20 * 4095 / 61 = 1342,
       so 2723. */
    int v = 4065 - ((rx_att + 10 * (c3 & 3)) * 4095 / 61);
    return (uint16_t)(v < 0 ? 0 : v);
}

int sw_dot_ms(int speed)
{
    return 1200 / (speed > 0 ? speed : 1);
}
int sw_dash_ms(int speed, int weight)
{
    /* Weight 50 makes a dash of three dots: at speed 25, 144 ms against 48 ms. */
    return weight * 3600 / ((speed > 0 ? speed : 1) * 50);
}
