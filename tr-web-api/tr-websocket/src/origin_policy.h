// Which web pages may open a WebSocket connection to this board. A browser
// names the page that opens a connection in the handshake's Origin header;
// without a check any page the user visits could drive the services.
#ifndef TR_WEBSOCKET_ORIGIN_POLICY_H
#define TR_WEBSOCKET_ORIGIN_POLICY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_websocket::detail {

// The environment variable naming further allowed origins, comma-separated.
inline constexpr const char* kAllowedOriginsVariable = "TR_WS_ALLOWED_ORIGINS";

// A serialised origin, scheme "://" host [":" port], as browsers send it.
struct Origin {
    std::string scheme; // lower case
    std::string host;   // lower case; an IPv6 literal without its brackets
    uint32_t port = 0;  // the explicit port, else the scheme's default (0 if none)

    bool operator==(const Origin& other) const
    {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

// Longer texts are no origin a browser sends.
inline constexpr std::size_t kMaxOriginLength = 1024;

// Parses one origin; nullopt for "null" (an opaque origin), lists, paths,
// user information and anything else that is not a plain origin. With
// trailingSlash a single "/" after it is accepted (as people write them).
std::optional<Origin> parseOrigin(std::string_view text, bool trailingSlash = false);

// Whether a host (as parseOrigin gives it) names this machine: "localhost",
// a loopback address, the host name, or an address its interfaces have now.
bool isOwnHost(const std::string& host);

// Comma-separated entries, trimmed of blanks; empty entries dropped.
std::vector<std::string> splitList(std::string_view text);

class OriginPolicy {
public:
    // `allowed`: full origins such as "http://lab-pc:8080". Entries that are
    // not origins are kept aside, see rejected().
    explicit OriginPolicy(const std::vector<std::string>& allowed);

    // Whether a handshake with this Origin header may proceed. Called only
    // for handshakes that carry one; programs send none and are not checked.
    bool allows(std::string_view header) const;

    const std::vector<std::string>& rejected() const { return m_rejected; }

private:
    std::vector<Origin> m_allowed;
    std::vector<std::string> m_rejected;
};

} // namespace tr_websocket::detail

#endif
