/* The public headers compile as C; calls from C may carry any int in an
 * enumeration parameter. */
#include <i2c-helper.h>
#include <led_system.h>
#include <mcp47x6.h>
#include <sensors.h>
#include <spi-helper.h>
#include <tr_hw.h>

int hw_spi_set_mode_from_c(int mode);
int hw_uart_set_parity_from_c(int mode);

int hw_spi_set_mode_from_c(int mode)
{
    return tr_SPI_SetMode((tr_spi_mode_t)mode);
}

int hw_uart_set_parity_from_c(int mode)
{
    return tr_UartSetParityMode((tr_uart_parity_t)mode);
}
