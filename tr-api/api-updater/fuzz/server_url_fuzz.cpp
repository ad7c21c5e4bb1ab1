// Download-URL check fuzz target: any text either passes as a URL on the
// download server or not, and whatever passes names the server's own host
// and port in its authority, without user information.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tr_updater_curl.h"

namespace {

const char* const kServer = "https://downloads.example:8443/mirror";

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The authority as written: after "scheme:" and its slashes, up to the path,
// query or fragment; percent-decoded, lowercased, the port without leading zeros.
std::string authority(const std::string& url)
{
    size_t start = url.find(':');
    if (start == std::string::npos)
        return {};
    start = url.find_first_not_of("/\\", start + 1);
    if (start == std::string::npos)
        return {};
    const size_t end = url.find_first_of("/\\?#", start);
    const std::string raw = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
            i += 2;
        } else {
            decoded += static_cast<char>(std::tolower(static_cast<unsigned char>(raw[i])));
        }
    }
    const size_t colon = decoded.rfind(':');
    if (colon != std::string::npos) {
        const size_t digits = decoded.find_first_not_of('0', colon + 1);
        decoded.erase(colon + 1, (digits == std::string::npos ? decoded.size() : digits) - colon - 1);
    }
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CUCurl* curl = [] {
        auto* c = new CUCurl;
        c->setServerAddress(kServer);
        return c;
    }();
    const std::string url(reinterpret_cast<const char*>(data), size);
    if (!curl->isOnServer(url))
        return 0;
    const std::string host = authority(url);
    if (host != "downloads.example:8443")
        std::abort(); // another host, port or user information passed
    return 0;
}
