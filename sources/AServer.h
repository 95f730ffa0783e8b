#pragma once
// CAServer: a network camera's audio connection. Its thread waits on
// WaitForRequest between reads; RequestReconnect, from any thread, sets the
// reconnect flag and ends such a wait at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CAServer {
public:
    // Asks the connection thread to reconnect. Any thread.
    void RequestReconnect()
    {
        {
            std::lock_guard lock(m_mutex);
            m_reconnect.store(true);
        }
        m_wake.notify_all();
    }
    bool ReconnectRequested() const { return m_reconnect.load(); }
    // Takes a pending request (the connection thread).
    bool TakeReconnect() { return m_reconnect.exchange(false); }
    // Waits at most `ms` for a request; true when one is pending.
    bool WaitForRequest(uint32_t ms)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(
            lock, std::chrono::milliseconds(ms), [this] { return m_reconnect.load(); });
    }

private:
    std::atomic<bool> m_reconnect {false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
};
