// A server transport in a process of its own, for tests that watch it from
// outside: listens on 127.0.0.1 (a free port, printed as "port N"), sends
// every message it receives back to every connection, and stops when its
// standard input closes.
//
//   ws_serve [--nofile N]    N: the descriptor limit to run with
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "websocket_server.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc) {
            const rlimit limit{static_cast<rlim_t>(std::atol(argv[++i])),
                               static_cast<rlim_t>(std::atol(argv[i]))};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                std::perror("setrlimit");
                return 1;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--nofile N]\n", argv[0]);
            return 2;
        }
    }
    tr_websocket::websocket_server server;
    server.messageSignal.connect(
        [&server](const std::string& message) { server.send(message.data(), message.size()); });
    server.start(0, "127.0.0.1");
    if (!server.isRun()) {
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(server.listeningPort()));
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    server.stop();
    return 0;
}
