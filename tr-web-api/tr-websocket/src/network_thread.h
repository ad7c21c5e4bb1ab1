// The network thread both transports run their event loop on.
#ifndef TR_WEBSOCKET_NETWORK_THREAD_H
#define TR_WEBSOCKET_NETWORK_THREAD_H

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "tr_diag.h"

namespace tr_websocket::detail {

// How long a stop lets the event loop finish the close handshakes it has
// started before the loop is ended regardless; ending it at once would drop
// the close frames and peers would see an abnormal closure.
inline constexpr std::chrono::milliseconds kCloseGrace{2000};

class NetworkThread {
public:
    NetworkThread() = default;
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;
    ~NetworkThread() { join(); }

    template <class Body>
    void start(Body body)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = false;
        }
        m_thread = std::thread([this, body = std::move(body)]() mutable {
            body();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_finished = true;
            }
            m_done.notify_all();
        });
    }

    bool joinable() const { return m_thread.joinable(); }

    void join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Lets the loop run dry (its connections closed) for up to kCloseGrace,
    // then ends it with stopLoop and joins.
    template <class StopLoop>
    void finish(StopLoop stopLoop)
    {
        if (m_thread.joinable()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            const bool dry = m_done.wait_for(lock, kCloseGrace, [this] { return m_finished; });
            lock.unlock();
            if (!dry) {
                stopLoop();
            }
        } else {
            stopLoop();
        }
        join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = true;
    std::thread m_thread;
};

// Emits a signal from a library handler: a throwing slot is logged and must
// not end the network thread for every connection.
template <class SignalType, class... Args>
void emitLogged(const SignalType& signal, const Args&... args)
{
    try {
        signal(args...);
    } catch (const std::exception& e) {
        TR_ERROR("%s", e.what());
    }
}

} // namespace tr_websocket::detail

#endif
