// Reads and sets the Ethernet LED once and prints both codes: run by the
// host tests inside network namespaces the kernel answers itself.
#include <led_system.h>

#include <cstdio>

int main()
{
    bool on = false;
    const int get = led_GetEthState(&on);
    const int set = led_SetEthState(true);
    std::printf("get=%d set=%d\n", get, set);
    return 0;
}
