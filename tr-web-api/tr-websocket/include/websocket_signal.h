// A thread-safe signal: slots may be connected and disconnected from any
// thread at any time; an emission calls them synchronously, in connection
// order, on the emitting thread.
#ifndef TR_WEBSOCKET_SIGNAL_H
#define TR_WEBSOCKET_SIGNAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tr_websocket {

template <class... Args>
class Signal {
public:
    using Slot = std::function<void(Args...)>;
    // Identifies one connected slot; 0 is never handed out.
    using Connection = std::uint64_t;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    Connection connect(Slot slot)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto slots = std::make_shared<List>(m_slots ? *m_slots : List{});
        const Connection id = m_next++;
        slots->emplace_back(id, std::make_shared<const Slot>(std::move(slot)));
        m_slots = std::move(slots);
        return id;
    }

    // True when the slot was connected.
    bool disconnect(Connection id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_slots) {
            return false;
        }
        auto slots = std::make_shared<List>();
        slots->reserve(m_slots->size());
        for (const auto& entry : *m_slots) {
            if (entry.first != id) {
                slots->push_back(entry);
            }
        }
        const bool found = slots->size() != m_slots->size();
        m_slots = std::move(slots);
        return found;
    }

    void disconnectAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.reset();
    }

    std::size_t slotCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_slots ? m_slots->size() : 0;
    }

    // The slots run outside the mutex on a snapshot of the list, so a slot
    // may itself connect or disconnect; a slot disconnected by another thread
    // during an emission may still be called by that emission.
    void operator()(Args... args) const
    {
        std::shared_ptr<const List> slots;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slots = m_slots;
        }
        if (!slots) {
            return;
        }
        for (const auto& entry : *slots) {
            (*entry.second)(args...);
        }
    }

private:
    using List = std::vector<std::pair<Connection, std::shared_ptr<const Slot>>>;

    mutable std::mutex m_mutex;
    // Copied on write: an emission only takes a reference under the mutex.
    std::shared_ptr<const List> m_slots;
    Connection m_next = 1;
};

} // namespace tr_websocket

#endif
