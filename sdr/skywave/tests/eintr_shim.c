/* Test preload: every other recvmmsg() of the first 40 fails with EINTR,
 * as the receive call does when the program is stopped and continued. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags, struct timespec* timeout)
{
    static int calls;
    static int (*real)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
    if (!real)
        real =
            (int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*))dlsym(RTLD_NEXT, "recvmmsg");
    if (calls < 40 && calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return real(fd, msgs, n, flags, timeout);
}
