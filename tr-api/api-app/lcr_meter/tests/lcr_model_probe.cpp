// Checks the LCR module from a fresh process: argv model, the code of the
// model query, number of threads. Each thread runs two checks on its own
// CLCRHardware; prints "codes ..." (in thread order) and "queries N".
// The board is the caller's (TR_BOARD_EMU and the emulation preloaded).
#include <lcr_hw.h>
#include <tr_board_sim.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    tr_board_sim::setModel(std::atoi(argv[1]), std::atoi(argv[2]));
    const int threads = std::atoi(argv[3]);
    std::vector<int> codes(2 * threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&codes, t] {
            CLCRHardware hw;
            codes[2 * t] = hw.checkExtensionModuleConnection(false);
            codes[2 * t + 1] = hw.checkExtensionModuleConnection(false);
        });
    for (std::thread& w : workers)
        w.join();
    std::printf("codes");
    for (int c : codes)
        std::printf(" %d", c);
    std::printf("\nqueries %d\n", tr_board_sim::modelQueries());
    return 0;
}
