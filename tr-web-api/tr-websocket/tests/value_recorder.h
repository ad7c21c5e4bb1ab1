// Records the value signals' emissions as "kind:name=value" texts, from any
// thread, and waits for them.
#ifndef TR_WEBSOCKET_TEST_VALUE_RECORDER_H
#define TR_WEBSOCKET_TEST_VALUE_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tr_websocket_endpoint.h"

namespace tr_websocket::test {

class ValueRecorder {
public:
    explicit ValueRecorder(ValueSignals& signals)
    {
        signals.boolSignal.connect(
            [this](std::string_view name, bool v) { add("bool", name, v ? "true" : "false"); });
        signals.intSignal.connect(
            [this](std::string_view name, int v) { add("int", name, std::to_string(v)); });
        signals.uintSignal.connect(
            [this](std::string_view name, unsigned v) { add("uint", name, std::to_string(v)); });
        signals.doubleSignal.connect([this](std::string_view name, double v) {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", v);
            add("double", name, text);
        });
        signals.stringSignal.connect(
            [this](std::string_view name, std::string_view v) { add("string", name, std::string(v)); });
    }

    std::vector<std::string> values() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

    // True once at least count values arrived.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_values.size() >= count; });
    }

private:
    void add(const char* kind, std::string_view name, const std::string& value)
    {
        // Notified under the lock: a waiter that has seen the value may
        // destroy this object as soon as it can take the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(std::string(kind) + ":" + std::string(name) + "=" + value);
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_values;
};

} // namespace tr_websocket::test

#endif
