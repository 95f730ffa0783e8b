/*
 * Shares a limited number of encoding turns among clients. Enter queues a waiter that lives on the
 * caller's stack, and GrantLocked hands free turns out along m_round; the resulting Turn carries
 * an encoder and gives both back through Leave, which grants again. All counts, queues and idle
 * encoders are guarded by m_mutex, which methods ending in Locked expect to be held. m_round and
 * m_waiting must name the same clients, and the object must outlive its turns.
 */
#include "remote/PictureWork.h"

#include "platform/process/MemoryPolicy.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zk::web {

// An unknown core count is reported as 0 and gives 2; 6 cores give 3, and 12 give 4.
size_t PictureWork::DefaultSlots()
{
    return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

void PictureWork::TrimHeap()
{
    zk::GiveFreeMemoryBack();
}

uint64_t PictureWork::StreamClient(const void* connection)
{
    // Addresses take the low 32 bits; a connection's number has the top bit.
    return (uint64_t(1) << 63) | uint64_t(reinterpret_cast<uintptr_t>(connection));
}

// At least one turn exists even when 0 is asked for. An empty trim function is allowed and
// skipped.
PictureWork::PictureWork(size_t turns, std::function<void()> trim)
    : m_slots(std::max<size_t>(turns, 1))
    , m_trim(std::move(trim))
{
}

PictureWork::~PictureWork() = default;

// The source loses its m_work, so the turn is given back once, by the new owner.
PictureWork::Turn::Turn(Turn&& other) noexcept
    : m_work(std::exchange(other.m_work, nullptr))
    , m_encoder(std::move(other.m_encoder))
    , m_client(other.m_client)
    , m_kept(other.m_kept)
{
}

PictureWork::Turn& PictureWork::Turn::operator=(Turn&& other) noexcept
{
    if (this != &other) {
        // The turn held so far is given back first; otherwise it would stay counted as busy.
        End();
        m_work = std::exchange(other.m_work, nullptr);
        m_encoder = std::move(other.m_encoder);
        m_client = other.m_client;
        m_kept = other.m_kept;
    }
    return *this;
}

PictureWork::Turn::~Turn()
{
    End();
}

// m_work is emptied before Leave runs, so a second End or the destructor does nothing.
void PictureWork::Turn::End()
{
    if (PictureWork* work = std::exchange(m_work, nullptr))
        work->Leave(std::move(m_encoder), m_client, m_kept);
}

// A new encoder is made only when none is idle, so there are never more encoders than turns, the
// kept one included.
std::unique_ptr<zk::JpegEncoder> PictureWork::TakeEncoderLocked()
{
    if (m_encoders.empty())
        return std::make_unique<zk::JpegEncoder>();
    std::unique_ptr<zk::JpegEncoder> encoder = std::move(m_encoders.back());
    m_encoders.pop_back();
    return encoder;
}

PictureWork::Waiter* PictureWork::FittingLocked(uint64_t client) const
{
    if (m_holding.count(client) != 0)
        return nullptr;
    const bool anyFree = m_busy < m_slots;
    // Callers are tried in arrival order, but when only the kept turn is free, a small picture
    // passes larger ones queued before it.
    for (Waiter* waiter : m_waiting.at(client)) {
        if (anyFree || (waiter->small && !m_keptBusy))
            return waiter;
    }
    return nullptr;
}

void PictureWork::GiveLocked(Waiter& waiter)
{
    // A small picture takes the kept turn when it is free, leaving the
    // others to large pictures.
    waiter.kept = waiter.small && !m_keptBusy;
    if (waiter.kept)
        m_keptBusy = true;
    else
        ++m_busy;
    waiter.granted = true;
    ++m_holding[waiter.client];
    RemoveLocked(waiter);
}

// Used for both a grant and a given-up wait. A client without callers leaves m_waiting and m_round
// together, as FittingLocked looks up each client of the round with at().
void PictureWork::RemoveLocked(Waiter& waiter)
{
    std::deque<Waiter*>& mine = m_waiting.at(waiter.client);
    mine.erase(std::find(mine.begin(), mine.end(), &waiter));
    --m_waiters;
    if (mine.empty()) {
        m_waiting.erase(waiter.client);
        m_round.remove(waiter.client);
    }
}

void PictureWork::SendBackLocked(uint64_t client)
{
    const auto it = std::find(m_round.begin(), m_round.end(), client);
    if (it != m_round.end())
        m_round.splice(m_round.end(), m_round, it);
}

void PictureWork::GrantLocked()
{
    bool granted = false;
    for (auto it = m_round.begin(); it != m_round.end() && (m_busy < m_slots || !m_keptBusy);) {
        const uint64_t client = *it;
        Waiter* waiter = FittingLocked(client);
        if (!waiter) {
            ++it;
            continue;
        }
        // The client served goes to the end of the round.
        it = m_round.erase(it);
        m_round.push_back(client);
        GiveLocked(*waiter);
        granted = true;
    }
    if (granted)
        m_turnFree.notify_all();
}

PictureWork::Turn PictureWork::Enter(
    zk::Clock& clock, const PictureAsk& ask, uint32_t timeoutMs, const std::function<bool()>& gone)
{
    // A wait holds no store connection: the server's connection threads
    // share a few, and one held through a wait keeps the others waiting.
    zk::RegReleaseThreadConnection();
    Turn turn;
    Waiter me {ask.client, ask.pixels <= kSmallPixels};
    std::unique_lock lock(m_mutex);
    std::deque<Waiter*>& queue = m_waiting[ask.client];
    if (queue.empty())
        m_round.push_back(ask.client);
    queue.push_back(&me);
    ++m_waiters;
    // Tried before the deadline is looked at, so a free turn is had even with a timeout of 0.
    GrantLocked();
    const uint64_t deadline = clock.NowMs() + timeoutMs;
    while (!me.granted) {
        const uint64_t now = clock.NowMs();
        if (now >= deadline)
            break;
        if (gone) {
            // The callback runs unlocked, so a slow one does not hold up other clients. A turn may
            // be granted meanwhile; it is then returned even if the caller is gone, and ends with
            // the Turn.
            lock.unlock();
            const bool left = gone();
            lock.lock();
            if (left || me.granted)
                break;
        }
        clock.WaitFor(lock, m_turnFree, uint32_t(std::min<uint64_t>(deadline - now, kCheckMs)),
            [&] { return me.granted; });
    }
    if (!me.granted) {
        // The queue points to a local variable, so it must be taken out before returning.
        RemoveLocked(me);
        return turn;
    }
    turn.m_work = this;
    turn.m_encoder = TakeEncoderLocked();
    turn.m_client = ask.client;
    turn.m_kept = me.kept;
    return turn;
}

void PictureWork::Leave(std::unique_ptr<zk::JpegEncoder> encoder, uint64_t client, bool kept)
{
    // Large buffers are freed before the lock is taken, while the turn still counts as busy.
    const bool released = encoder->ReleaseBuffersOver(kKeptBufferBytes);
    bool trim = false;
    {
        std::lock_guard lock(m_mutex);
        m_encoders.push_back(std::move(encoder));
        if (kept)
            m_keptBusy = false;
        else
            --m_busy;
        if (--m_holding[client] == 0)
            m_holding.erase(client);
        // Done before the grant below: with A and B waiting and A's turn ending, the round becomes
        // B, A and B is tried first.
        SendBackLocked(client);
        m_trimDue = m_trimDue || released;
        // Tested before GrantLocked, which may fill the turns again at once; a steady queue would
        // otherwise put the trim off. m_trimDue remembers a large buffer freed while other turns
        // were still held.
        if (m_busy == 0 && !m_keptBusy && m_trimDue) {
            m_trimDue = false;
            trim = true;
        }
        GrantLocked();
    }
    if (trim && m_trim)
        m_trim();
}

size_t PictureWork::Busy() const
{
    std::lock_guard lock(m_mutex);
    return m_busy + (m_keptBusy ? 1 : 0);
}

size_t PictureWork::Waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiters;
}

} // namespace zk::web
