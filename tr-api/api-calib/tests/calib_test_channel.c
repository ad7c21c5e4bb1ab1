/* A channel value from a C caller: C passes any int through an enumeration. */
#include <tr_board_api.h>

tr_channel_t calib_test_channel(int value)
{
    return (tr_channel_t)value;
}
