// Origin fuzz target: any Origin header is either a plain origin, whose
// parts read back as the same origin, or refused; the policy decides on
// every header without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "origin_policy.h"

using namespace tr_websocket::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const OriginPolicy policy(splitList("http://lab-pc:8080, https://[fd00::1]"));
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const auto origin = parseOrigin(header);
    if (origin) {
        if (origin->scheme.empty() || origin->host.empty() || origin->port > 65535)
            std::abort();
        const bool literal = origin->host.find(':') != std::string::npos;
        std::string text = origin->scheme + "://" + (literal ? "[" + origin->host + "]" : origin->host) +
                           ":" + std::to_string(origin->port);
        // Writing the default port out can take the text past the length
        // limit; only texts within it must parse back.
        if (text.size() <= kMaxOriginLength) {
            const auto again = parseOrigin(text);
            if (!again || !(*again == *origin))
                std::abort();
        }
    }
    policy.allows(header);
    splitList(header);
    return 0;
}
