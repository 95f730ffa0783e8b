#include "remote/ConnectionWakes.h"

#include "platform/threads/Threads.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace zk::web {

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kOtherClockLookMs = 20;
constexpr uint64_t kLongestWaitMs = 24 * 3600 * 1000;

struct ServingList {
    std::mutex mutex;
    std::list<zk::AsyncSocket::Poster> posters;
};

ServingList& Serving()
{
    // Never destroyed: connection threads may outlive the exit handlers.
    static ServingList* const list = new ServingList;
    return *list;
}

} // namespace

DueAlarm::DueAlarm(zk::Clock& clock)
    : m_clock(clock)
    , m_thread([this] { Run(); })
{
}

DueAlarm::~DueAlarm()
{
    Stop();
}

void DueAlarm::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void DueAlarm::Set(const void* key, uint64_t dueMs, const zk::AsyncSocket::Poster& poster)
{
    {
        std::lock_guard lock(m_mutex);
        if (dueMs == kNever)
            m_dues.erase(key);
        else
            m_dues[key] = Due {dueMs, poster};
        m_dirty = true;
    }
    m_changed.notify_all();
}

uint64_t DueAlarm::EarliestLocked() const
{
    uint64_t earliest = kNever;
    for (const auto& [key, due] : m_dues)
        earliest = std::min(earliest, due.dueMs);
    return earliest;
}

void DueAlarm::WakeDue(std::unique_lock<std::mutex>& lock, uint64_t nowMs)
{
    std::vector<zk::AsyncSocket::Poster> due;
    for (auto it = m_dues.begin(); it != m_dues.end();) {
        if (it->second.dueMs > nowMs) {
            ++it;
            continue;
        }
        due.push_back(it->second.poster);
        it = m_dues.erase(it);
    }
    lock.unlock();
    // The call does nothing itself: the woken thread looks at its time-outs
    // before it sleeps again.
    for (const zk::AsyncSocket::Poster& poster : due)
        poster.Post([] { });
    lock.lock();
}

void DueAlarm::Run()
{
    zk::SetCurrentThreadName("WebTimeouts");
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        const uint64_t earliest = EarliestLocked();
        const uint64_t now = m_clock.NowMs();
        if (earliest <= now) {
            WakeDue(lock, now);
            continue;
        }
        m_dirty = false;
        const auto changed = [&] { return m_stop || m_dirty; };
        if (earliest == kNever) {
            m_changed.wait(lock, changed);
            continue;
        }
        // The system clock runs with real time: the wait ends at the time-out.
        // Another clock (a test's) moves in steps only it knows of; it is
        // looked at every few milliseconds instead, without waiting on it, so
        // that the waits counted on it are the connections' own.
        const uint64_t span = &m_clock == &zk::SystemClock() ? earliest - now : kOtherClockLookMs;
        m_changed.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(span, kLongestWaitMs)), changed);
    }
}

ServingConnections::Place ServingConnections::Enter(const zk::AsyncSocket::Poster& poster)
{
    ServingList& list = Serving();
    std::lock_guard lock(list.mutex);
    return list.posters.insert(list.posters.end(), poster);
}

void ServingConnections::Leave(Place place)
{
    ServingList& list = Serving();
    std::lock_guard lock(list.mutex);
    list.posters.erase(place);
}

void ServingConnections::WakeAll()
{
    ServingList& list = Serving();
    std::lock_guard lock(list.mutex);
    for (const zk::AsyncSocket::Poster& poster : list.posters)
        poster.Post([] { });
}

} // namespace zk::web
