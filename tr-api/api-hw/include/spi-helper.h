/* Configuration and multi-part full-duplex transfers on an open spidev
 * descriptor. The caller owns the descriptor and every buffer; the module
 * keeps no state, so calls on different descriptors may run in parallel.
 * Codes are those of tr_hw.h. */
#ifndef TR_SPI_HELPER_H
#define TR_SPI_HELPER_H

#include <stdint.h>

#include "tr_hw_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most parts one message may have: the request number holds 9 bits of count. */
#define TR_SPI_MAX_PARTS 511

typedef struct spi_config_t {
    uint8_t raw_mode;       /* mode byte as last read or written */
    uint32_t mode;          /* clock polarity and phase, 0 to 3 */
    uint32_t lsb_first;     /* 1: least significant bit first */
    uint32_t bits_per_word; /* word size */
    uint32_t speed_hz;      /* maximum clock */
    uint32_t ready;         /* mode byte bit 7 */
    uint32_t cs_high;       /* mode byte bit 2: chip select active high */
} spi_config_t;

typedef struct spi_data_t {
    uint8_t* rx_buffer;       /* may be NULL */
    const uint8_t* tx_buffer; /* may be NULL: zeros go out */
    uint32_t length;          /* bytes */
    uint8_t cs_change;        /* release chip select after this part */
} spi_data_t;

typedef struct spi_message_t {
    spi_data_t* parts;
    int count;
} spi_message_t;

TR_HW_API int read_spi_configuration(int fd, spi_config_t* out);
/* On success raw_mode becomes the mode byte written; on failure it is kept. */
TR_HW_API int write_spi_configuration(int fd, spi_config_t* cfg);
/* All parts as one transfer; count 1 to TR_SPI_MAX_PARTS. */
TR_HW_API int read_write_spi_buffers(int fd, spi_message_t* msg);

#ifdef __cplusplus
}
#endif

#endif
