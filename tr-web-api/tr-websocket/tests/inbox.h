// Collects messages a signal delivers on a network thread, and lets the test
// thread wait for them.
#ifndef TR_WEBSOCKET_TEST_INBOX_H
#define TR_WEBSOCKET_TEST_INBOX_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tr_websocket::test {

class Inbox {
public:
    void add(const std::string& message)
    {
        // Notified under the lock: a waiter that has seen the message may
        // destroy this object as soon as it can take the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
        m_changed.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_messages.size() >= count; });
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
};

} // namespace tr_websocket::test

#endif
