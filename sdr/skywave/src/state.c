/* State shared by skywave's threads (skywave.h). */
#include <netinet/in.h>

#include "skywave.h"

sw_windows sw_fpga;
sw_shared sw = {.receivers = 1, .cw_speed = 25, .cw_weight = 50};
int sw_sock = -1;
struct sockaddr_in addr_ep6;
