#pragma once
// What wakes a connection thread that waits for its socket: the time-outs
// of its connection, when they fall due on the server's clock (DueAlarm),
// and the end of the program (WakeServingConnections). A connection thread
// otherwise sleeps until its socket or a posted call has something for it.

#include "platform/clock/Clock.h"
#include "platform/net/AsyncSocket.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace zk::web {

// One thread that wakes the connections of a server at their next
// time-out. It sleeps until the earliest time-out pending, or while none
// is until one is set.
class DueAlarm {
public:
    explicit DueAlarm(zk::Clock& clock);
    ~DueAlarm();
    DueAlarm(const DueAlarm&) = delete;
    DueAlarm& operator=(const DueAlarm&) = delete;

    // Posts a wake-up through `poster` once the clock reaches `dueMs`,
    // replacing what `key` had asked for; UINT64_MAX asks for nothing.
    void Set(const void* key, uint64_t dueMs, const zk::AsyncSocket::Poster& poster);
    // Ends the alarm's thread (later wake-ups are asked for in vain): called
    // by the server as it stops, so the thread reading the clock is joined
    // by the server's own thread, which its owner joins, however long the
    // connections holding the alarm last. Also called by the destructor.
    void Stop();

private:
    struct Due {
        uint64_t dueMs = 0;
        zk::AsyncSocket::Poster poster;
    };
    void Run();
    uint64_t EarliestLocked() const;
    // Takes the entries due at `nowMs` and wakes them outside the lock.
    void WakeDue(std::unique_lock<std::mutex>& lock, uint64_t nowMs);

    zk::Clock& m_clock;
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::map<const void*, Due> m_dues;
    bool m_dirty = false;
    bool m_stop = false;
    std::thread m_thread;
};

// The connections being served now, so that the program's end reaches
// each of them at once.
class ServingConnections {
public:
    using Place = std::list<zk::AsyncSocket::Poster>::iterator;
    static Place Enter(const zk::AsyncSocket::Poster& poster);
    static void Leave(Place place);
    // Wakes every connection thread that waits, so that it looks at the
    // running flag.
    static void WakeAll();
};

} // namespace zk::web
