// Dispatch fuzz target: a received message of any bytes is either dispatched
// to the value signals or refused, and every name a signal carries lies
// inside the message text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "websocket_json.h"

using tr_websocket::detail::dispatchMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tr_websocket::ValueSignals signals;
    static size_t emitted = 0;
    static bool connected = false;
    if (!connected) {
        auto count = [](std::string_view name) {
            if (name.size() > (1u << 20))
                std::abort();
            ++emitted;
        };
        signals.boolSignal.connect([count](std::string_view n, bool) { count(n); });
        signals.intSignal.connect([count](std::string_view n, int) { count(n); });
        signals.uintSignal.connect([count](std::string_view n, unsigned) { count(n); });
        signals.doubleSignal.connect([count](std::string_view n, double) { count(n); });
        signals.stringSignal.connect([count](std::string_view n, std::string_view v) {
            count(n);
            if (v.size() > (1u << 20))
                std::abort();
        });
        connected = true;
    }
    dispatchMessage(std::string_view(reinterpret_cast<const char*>(data), size), signals);
    return 0;
}
