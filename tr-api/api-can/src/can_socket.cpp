// can_socket: raw CAN sockets of can0/can1 and their filter lists.
// Single-threaded by contract: the maps are not locked (tr_can.h).
#include "can_frame.h"
#include "tr_can.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

namespace {

std::map<int, int> g_sockets;
std::map<int, std::vector<std::pair<unsigned, unsigned>>> g_filters;

const char* interfaceName(int iface)
{
    switch (iface) {
    case 0: return "can0";
    case 1: return "can1";
    default: return nullptr;
    }
}

int descriptor(int iface)
{
    const auto it = g_sockets.find(iface);
    return it == g_sockets.end() ? -1 : it->second;
}

// Microseconds: deadlines in whole milliseconds of a truncated clock would
// end a wait up to 1 ms early.
int64_t monotonicUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t deadlineAfter(unsigned timeoutMs)
{
    return monotonicUs() + int64_t(timeoutMs) * 1000;
}

// What is left of a deadline in milliseconds, rounded up, as poll takes
// it: never negative, and a time-out beyond INT_MAX ms stays a finite wait.
int remainingMs(int64_t deadline)
{
    const int64_t left = (deadline - monotonicUs() + 999) / 1000;
    return int(std::clamp<int64_t>(left, 0, INT_MAX));
}

// 1 ready, 0 time-out, -1 failure (errno), EINTR retried within the deadline.
int waitFor(int fd, short events, int64_t deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, remainingMs(deadline));
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        if (remainingMs(deadline) == 0)
            return 0;
    }
}

} // namespace

extern "C" {

int socket_Open(tr_can_interface_t iface)
{
    const char* name = interfaceName(iface);
    if (!name)
        return TR_CAN_EINTERFACE;
    if (g_sockets.count(iface))
        return TR_CAN_EOPEN;
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0)
        return TR_CAN_ESOCKET;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        close(fd); // not kept: each failed open would leak a descriptor
        return TR_CAN_ESOCKET;
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return TR_CAN_EBIND;
    }
    g_sockets[iface] = fd;
    return TR_CAN_OK;
}

int socket_Close(tr_can_interface_t iface)
{
    const int fd = descriptor(iface);
    if (fd < 0)
        return TR_CAN_ENOTOPEN;
    if (close(fd) != 0)
        return TR_CAN_ECLOSE;
    g_sockets.erase(iface);
    return TR_CAN_OK;
}

int socket_Send(tr_can_interface_t iface, unsigned id, uint8_t* data, uint8_t length, bool extended, bool rtr,
                unsigned timeoutMs)
{
    if (!data)
        return TR_CAN_ENULL;
    const int fd = descriptor(iface);
    if (fd < 0)
        return TR_CAN_ENOTOPEN;
    uint8_t frame[tr_can::kFrameSize];
    tr_can::encodeFrame(id, data, length, extended, rtr, frame);
    // The time-out bounds the whole send: a CAN socket reports writable
    // while the device queue is full, so waiting alone would not.
    const int64_t deadline = deadlineAfter(timeoutMs);
    bool waited = false;
    for (;;) {
        const ssize_t n = write(fd, frame, sizeof frame);
        if (n == ssize_t(sizeof frame))
            return TR_CAN_OK;
        if (n >= 0)
            return TR_CAN_EWRITE;
        if (errno == EINTR)
            continue;
        if (errno != ENOBUFS)
            return TR_CAN_EWRITE;
        if (timeoutMs == 0)
            return TR_CAN_EQUEUE_FULL;
        if (remainingMs(deadline) == 0)
            return TR_CAN_ETIMEOUT;
        if (waited) {
            // Writable said nothing about the queue: give it a frame's time.
            const int64_t pause = std::min<int64_t>(remainingMs(deadline), 1);
            timespec t{0, long(pause) * 1000000};
            nanosleep(&t, nullptr);
        }
        const int r = waitFor(fd, POLLOUT, deadline);
        if (r == 0)
            return TR_CAN_ETIMEOUT;
        if (r < 0)
            return TR_CAN_EWAIT;
        waited = true;
    }
}

int socket_Read(tr_can_interface_t iface, unsigned timeoutMs, tr_can_frame_t* frame)
{
    const int fd = descriptor(iface);
    if (fd < 0)
        return TR_CAN_ENOTOPEN;
    if (!frame)
        return TR_CAN_ENULL;
    const int64_t deadline = deadlineAfter(timeoutMs);
    uint8_t buf[tr_can::kFrameSize + 1];
    for (;;) {
        if (timeoutMs > 0) {
            const int r = waitFor(fd, POLLIN, deadline);
            if (r == 0)
                return TR_CAN_ETIMEOUT;
            if (r < 0)
                return TR_CAN_EWAIT;
        }
        // With a time-out the read must not block past it: a frame another
        // reader took sends us back to waiting.
        const ssize_t n = recv(fd, buf, sizeof buf, timeoutMs > 0 ? MSG_DONTWAIT : 0);
        if (n < 0 && (errno == EINTR || (timeoutMs > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))))
            continue;
        if (n < 0 || !tr_can::decodeFrame(buf, size_t(n), frame))
            return TR_CAN_ESHORT_READ;
        return TR_CAN_OK;
    }
}

int socket_ShowErrorFrames(tr_can_interface_t iface, bool on)
{
    const int fd = descriptor(iface);
    if (fd < 0)
        return TR_CAN_ENOTOPEN;
    const can_err_mask_t mask = on ? 0xFF : 0;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask) != 0)
        return TR_CAN_EERROR_FRAMES;
    return TR_CAN_OK;
}

int socket_AddFilter(tr_can_interface_t iface, unsigned id, unsigned mask)
{
    auto& list = g_filters[iface];
    const std::pair<unsigned, unsigned> pair{id, mask};
    if (std::find(list.begin(), list.end(), pair) != list.end())
        return TR_CAN_EFILTER_EXISTS;
    list.push_back(pair);
    return TR_CAN_OK;
}

int socket_RemoveFilter(tr_can_interface_t iface, unsigned id, unsigned mask)
{
    const auto it = g_filters.find(iface);
    if (it != g_filters.end()) {
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), std::make_pair(id, mask)), list.end());
    }
    return TR_CAN_OK;
}

int socket_ClearFilter(tr_can_interface_t iface)
{
    g_filters[iface].clear();
    return TR_CAN_OK;
}

int socket_SetFilter(tr_can_interface_t iface, bool join)
{
    const int fd = descriptor(iface);
    if (fd < 0)
        return TR_CAN_ENOTOPEN;
    const auto it = g_filters.find(iface);
    if (it == g_filters.end())
        return TR_CAN_OK;
    std::vector<can_filter> filters;
    filters.reserve(it->second.size());
    for (const auto& [id, mask] : it->second)
        filters.push_back(can_filter{id, mask});
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filters.empty() ? nullptr : filters.data(),
                   socklen_t(filters.size() * sizeof(can_filter))) != 0)
        return TR_CAN_ESET_FILTER;
    const int joinValue = join ? 1 : 0;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_JOIN_FILTERS, &joinValue, sizeof joinValue) != 0)
        return TR_CAN_ESET_FILTER;
    return TR_CAN_OK;
}

double getClock(void)
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1000000.0;
}

} // extern "C"
