#include "platform/ui/WindowTimers.h"

#include "platform/threads/HappensBefore.h"
#include "platform/threads/PostEvent.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimerEvent>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zk {

namespace detail {

// State shared by the target, its dispatcher and every handle.
struct TimerShared {
    struct Arming {
        uint64_t generation;
        unsigned intervalMs;
        bool armed;
    };

    std::mutex mutex;
    // Everything below is guarded by mutex, except ownerThread, which is fixed.
    TimerDispatcher* dispatcher = nullptr; // null once the target is gone
    std::thread::id ownerThread;
    uint64_t lastGeneration = 0;
    std::unordered_map<unsigned, Arming> armings;
    // Ids changed by other threads, for the owner thread to apply. One apply
    // event at a time is queued, however many calls arrive.
    std::vector<unsigned> changed;
    bool applyPosted = false;
};

namespace {

QEvent::Type ApplyEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

// The QObject on the owner thread that runs the Qt timers and calls OnTimer.
// Only the owner thread touches its members.
class TimerDispatcher final : public QObject {
public:
    TimerDispatcher(TimerTarget& target, std::shared_ptr<TimerShared> shared)
        : m_target(target)
        , m_shared(std::move(shared))
    {
    }

    bool Delivering() const { return m_delivering; }

    // Brings the Qt timer of id in line with its current arming.
    void Apply(unsigned id)
    {
        std::optional<TimerShared::Arming> arming;
        {
            std::lock_guard lock(m_shared->mutex);
            auto it = m_shared->armings.find(id);
            if (it != m_shared->armings.end()) {
                if (it->second.armed)
                    arming = it->second;
                else
                    m_shared->armings.erase(it);
            }
        }
        auto running = m_qtIdById.find(id);
        if (running != m_qtIdById.end()) {
            if (arming && m_byQtId.at(running->second).generation == arming->generation)
                return;
            killTimer(running->second);
            m_byQtId.erase(running->second);
            m_qtIdById.erase(running);
        }
        if (!arming)
            return;
        const int qtId = startTimer(static_cast<int>(arming->intervalMs));
        if (qtId == 0) {
            qWarning("SetTimer(%u, %u): no Qt timer available", id, arming->intervalMs);
            return;
        }
        m_byQtId[qtId] = {id, arming->generation};
        m_qtIdById[id] = qtId;
    }

protected:
    bool event(QEvent* event) override
    {
        AcquireFromOtherThread(event);
        if (event->type() != ApplyEventType())
            return QObject::event(event);
        std::vector<unsigned> ids;
        {
            std::lock_guard lock(m_shared->mutex);
            ids.swap(m_shared->changed);
            m_shared->applyPosted = false;
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (unsigned id : ids)
            Apply(id);
        return true;
    }

    void timerEvent(QTimerEvent* event) override
    {
        auto it = m_byQtId.find(event->timerId());
        if (it == m_byQtId.end())
            return QObject::timerEvent(event);
        const Running running = it->second;
        {
            // The check that makes KillTimer and re-arming from other threads take
            // effect without waiting for Apply.
            std::lock_guard lock(m_shared->mutex);
            if (!m_shared->dispatcher)
                return;
            auto arming = m_shared->armings.find(running.id);
            if (arming == m_shared->armings.end() || !arming->second.armed
                || arming->second.generation != running.generation)
                return;
        }
        // OnTimer may destroy the target; the target then defers deleting this
        // object (see ~TimerTarget), so the members stay valid here.
        m_delivering = true;
        m_target.OnTimer(running.id);
        m_delivering = false;
    }

private:
    struct Running {
        unsigned id;
        uint64_t generation;
    };

    TimerTarget& m_target;
    std::shared_ptr<TimerShared> m_shared;
    std::unordered_map<int, Running> m_byQtId;
    std::unordered_map<unsigned, int> m_qtIdById;
    bool m_delivering = false;
};

} // namespace detail

using detail::TimerShared;

namespace {

// Records a change made by a caller on another thread and makes sure one apply
// event is queued for the owner thread. Needs shared.mutex.
void QueueApplyLocked(TimerShared& shared, unsigned id)
{
    shared.changed.push_back(id);
    if (shared.applyPosted)
        return;
    shared.applyPosted = true;
    // Allocated under the lock that the owner takes when it handles the event,
    // which orders this allocation before the event is freed there. Qt's queue
    // orders it before the owner reads the event's type.
    auto* apply = new QEvent(detail::ApplyEventType());
    PostToOtherThread(shared.dispatcher, apply);
}

} // namespace

TimerHandle::TimerHandle(std::shared_ptr<detail::TimerShared> shared)
    : m_shared(std::move(shared))
{
}

bool TimerHandle::SetTimer(unsigned id, unsigned ms) const
{
    if (!m_shared)
        return false;
    const unsigned intervalMs = std::clamp(ms, kTimerMinimumMs, kTimerMaximumMs);
    return ChangeArming(id, [&](detail::TimerShared& shared) {
        shared.armings[id] = {++shared.lastGeneration, intervalMs, true};
        return true;
    });
}

bool TimerHandle::KillTimer(unsigned id) const
{
    if (!m_shared)
        return false;
    return ChangeArming(id, [&](detail::TimerShared& shared) {
        auto it = shared.armings.find(id);
        if (it == shared.armings.end() || !it->second.armed)
            return false;
        it->second = {++shared.lastGeneration, 0, false};
        return true;
    });
}

bool TimerHandle::ChangeArming(
    unsigned id, const std::function<bool(detail::TimerShared&)>& change) const
{
    detail::TimerDispatcher* applyHere = nullptr;
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->dispatcher || !change(*m_shared))
            return false;
        if (std::this_thread::get_id() == m_shared->ownerThread)
            applyHere = m_shared->dispatcher;
        else
            QueueApplyLocked(*m_shared, id);
    }
    // On the owner thread the dispatcher cannot be deleted under us.
    if (applyHere)
        applyHere->Apply(id);
    return true;
}

bool TimerHandle::IsAlive() const
{
    if (!m_shared)
        return false;
    std::lock_guard lock(m_shared->mutex);
    return m_shared->dispatcher != nullptr;
}

std::optional<unsigned> TimerHandle::ArmedInterval(unsigned id) const
{
    if (!m_shared)
        return std::nullopt;
    std::lock_guard lock(m_shared->mutex);
    const auto it = m_shared->armings.find(id);
    if (!m_shared->dispatcher || it == m_shared->armings.end() || !it->second.armed)
        return std::nullopt;
    return it->second.intervalMs;
}

TimerTarget::TimerTarget()
    : TimerTarget(Handler())
{
}

TimerTarget::TimerTarget(Handler handler)
    : m_handler(std::move(handler))
{
    auto shared = std::make_shared<TimerShared>();
    shared->ownerThread = std::this_thread::get_id();
    m_dispatcher = std::make_unique<detail::TimerDispatcher>(*this, shared);
    shared->dispatcher = m_dispatcher.get();
    m_handle = TimerHandle(std::move(shared));
}

TimerTarget::~TimerTarget()
{
    TimerShared& shared = *m_handle.m_shared;
    {
        std::lock_guard lock(shared.mutex);
        shared.dispatcher = nullptr;
        shared.armings.clear();
        shared.changed.clear();
    }
    // Deleting the dispatcher stops its Qt timers and drops its queued events.
    // That must happen on its thread and not from inside its own timerEvent.
    if (std::this_thread::get_id() == shared.ownerThread && !m_dispatcher->Delivering())
        m_dispatcher.reset();
    else
        m_dispatcher.release()->deleteLater();
}

void TimerTarget::OnTimer(unsigned id)
{
    if (m_handler)
        m_handler(id);
}

} // namespace zk
