/*
 * Decides whether the Origin header of a WebSocket handshake names a page that may connect.
 * parseOrigin brings text into one normal form of scheme, host and port, for the configured
 * entries when an OriginPolicy is built and for the header passed to allows, so the two compare
 * field by field. A header that matches no entry still passes when its scheme is http or https and
 * isOwnHost finds its host to be this machine. Interfaces and host name are asked again at such a
 * check, while the entries stay as they were at construction.
 */
#include "origin_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tr_websocket::detail {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

uint32_t defaultPort(const std::string& scheme)
{
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    return 0;
}

// An IPv6 literal in its canonical text, so that equal addresses compare
// equal however they were written.
std::optional<std::string> canonicalIpv6(const std::string& text)
{
    in6_addr address{};
    // The whole text has to be an address; inet_ntop then writes "0:0:0:0:0:0:0:1" and "::1" alike
    // as "::1".
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    char canonical[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &address, canonical, sizeof canonical)) {
        return std::nullopt;
    }
    return std::string(canonical);
}

bool isLoopback(const in_addr& address)
{
    return (ntohl(address.s_addr) >> 24) == 127;
}

// Whether one of the interfaces has this address now (they change: DHCP,
// cables, USB gadgets), IPv4 or IPv6; IPv6 scopes are not compared.
bool isInterfaceAddress(int family, const void* address)
{
    ifaddrs* list = nullptr;
    // A failed query counts as "not ours", which leaves the configured list as the way in.
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        const sockaddr* raw = entry->ifa_addr;
        // An interface without an address has a null ifa_addr.
        if (!raw || raw->sa_family != family) {
            continue;
        }
        if (family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(raw);
            found = std::memcmp(&in->sin_addr, address, sizeof in->sin_addr) == 0;
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(raw);
            found = std::memcmp(&in6->sin6_addr, address, sizeof in6->sin6_addr) == 0;
        }
    }
    freeifaddrs(list);
    return found;
}

bool isOwnIpv4(const in_addr& address)
{
    return isLoopback(address) || isInterfaceAddress(AF_INET, &address);
}

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

std::optional<Origin> parseOrigin(std::string_view text, bool trailingSlash)
{
    if (text.empty() || text.size() > kMaxOriginLength) {
        return std::nullopt;
    }
    Origin origin;
    std::size_t at = 0;
    if (!isAlpha(text[0])) {
        return std::nullopt;
    }
    while (at < text.size() && (isAlpha(text[at]) || isDigit(text[at]) || text[at] == '+' ||
                                text[at] == '-' || text[at] == '.')) {
        origin.scheme += lower(text[at++]);
    }
    // The text "null" ends here, since nothing follows its letters.
    if (text.substr(at, 3) != "://") {
        return std::nullopt;
    }
    at += 3;

    if (at < text.size() && text[at] == '[') {
        const std::size_t close = text.find(']', at);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto canonical = canonicalIpv6(std::string(text.substr(at + 1, close - at - 1)));
        if (!canonical) {
            return std::nullopt;
        }
        origin.host = *canonical;
        at = close + 1;
    } else {
        // Browsers send host names lower-cased and in their ASCII form.
        while (at < text.size() && (isAlpha(text[at]) || isDigit(text[at]) || text[at] == '-' ||
                                    text[at] == '.' || text[at] == '_')) {
            origin.host += lower(text[at++]);
        }
        if (origin.host.empty()) {
            return std::nullopt;
        }
    }

    origin.port = defaultPort(origin.scheme);
    if (at < text.size() && text[at] == ':') {
        ++at;
        uint32_t port = 0;
        std::size_t digits = 0;
        // Stopping after six digits keeps port at 999999 or less, so it cannot overflow. 65536 is
        // refused by the range check, and a seventh digit stays unread and is refused at the end.
        while (at < text.size() && isDigit(text[at]) && digits < 6) {
            port = port * 10 + static_cast<uint32_t>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || port > 65535) {
            return std::nullopt;
        }
        origin.port = port;
    }
    if (trailingSlash && at + 1 == text.size() && text[at] == '/') {
        ++at;
    }
    // A path, a list or the "@" of user information is still unread here and refuses the text.
    if (at != text.size()) {
        return std::nullopt;
    }
    return origin;
}

// Goes from the cheapest test to the dearest: the literal name, then IPv4, then IPv6, and the
// system's host name for what is no address.
bool isOwnHost(const std::string& host)
{
    std::string_view name = host;
    // "localhost." is the same name, fully qualified.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return false;
    }
    if (equalIgnoringCase(name, "localhost")) {
        return true;
    }
    // inet_pton needs a terminated string, and the view may end before the dot that host still
    // has.
    const std::string text(name);
    in_addr ipv4{};
    if (inet_pton(AF_INET, text.c_str(), &ipv4) == 1) {
        return isOwnIpv4(ipv4);
    }
    in6_addr ipv6{};
    if (inet_pton(AF_INET6, text.c_str(), &ipv6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&ipv6)) {
            return true;
        }
        if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
            std::memcpy(&ipv4, &ipv6.s6_addr[12], sizeof ipv4);
            return isOwnIpv4(ipv4);
        }
        return isInterfaceAddress(AF_INET6, &ipv6);
    }
    char own[HOST_NAME_MAX + 1] = {};
    // One byte less than the array is offered, so the final zero still ends the name if it is cut.
    if (gethostname(own, sizeof own - 1) != 0 || own[0] == '\0') {
        return false;
    }
    // The full text has to match: on a machine called "board", "board.local" is not equal.
    return equalIgnoringCase(name, own);
}

std::vector<std::string> splitList(std::string_view text)
{
    std::vector<std::string> entries;
    while (!text.empty()) {
        // " a, ,b," gives "a" and "b": the blank middle entry trims to nothing, and the last comma
        // leaves an empty text that ends the loop.
        const std::size_t comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (!entry.empty() && blank(entry.front())) {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && blank(entry.back())) {
            entry.remove_suffix(1);
        }
        if (!entry.empty()) {
            entries.emplace_back(entry);
        }
    }
    return entries;
}

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed)
{
    for (const std::string& entry : allowed) {
        if (auto origin = parseOrigin(entry, true)) {
            m_allowed.push_back(std::move(*origin));
        } else {
            m_rejected.push_back(entry);
        }
    }
}

bool OriginPolicy::allows(std::string_view header) const
{
    const auto origin = parseOrigin(header);
    if (!origin) {
        return false;
    }
    if (std::find(m_allowed.begin(), m_allowed.end(), *origin) != m_allowed.end()) {
        return true;
    }
    // Pages the board serves itself, on any port. A page of another host
    // that reached the board through DNS rebinding still names its own host.
    return (origin->scheme == "http" || origin->scheme == "https") && isOwnHost(origin->host);
}

} // namespace tr_websocket::detail
