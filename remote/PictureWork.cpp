#include "remote/PictureWork.h"

#include "platform/process/MemoryPolicy.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zk::web {

size_t PictureWork::DefaultSlots()
{
    return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

void PictureWork::TrimHeap()
{
    zk::GiveFreeMemoryBack();
}

PictureWork::PictureWork(size_t turns, std::function<void()> trim)
    : m_slots(std::max<size_t>(turns, 1))
    , m_trim(std::move(trim))
{
}

PictureWork::~PictureWork() = default;

PictureWork::Turn::Turn(Turn&& other) noexcept
    : m_work(std::exchange(other.m_work, nullptr))
    , m_encoder(std::move(other.m_encoder))
{
}

PictureWork::Turn& PictureWork::Turn::operator=(Turn&& other) noexcept
{
    if (this != &other) {
        End();
        m_work = std::exchange(other.m_work, nullptr);
        m_encoder = std::move(other.m_encoder);
    }
    return *this;
}

PictureWork::Turn::~Turn()
{
    End();
}

void PictureWork::Turn::End()
{
    if (PictureWork* work = std::exchange(m_work, nullptr))
        work->Leave(std::move(m_encoder));
}

std::unique_ptr<zk::JpegEncoder> PictureWork::TakeEncoderLocked()
{
    if (m_encoders.empty())
        return std::make_unique<zk::JpegEncoder>();
    std::unique_ptr<zk::JpegEncoder> encoder = std::move(m_encoders.back());
    m_encoders.pop_back();
    return encoder;
}

PictureWork::Turn PictureWork::Enter(
    zk::Clock& clock, uint32_t timeoutMs, const std::function<bool()>& gone)
{
    Turn turn;
    std::unique_lock lock(m_mutex);
    if (!m_queue.empty() || m_busy >= m_slots) {
        const auto place = m_queue.insert(m_queue.end(), 0);
        const auto mine = [&] { return m_busy < m_slots && m_queue.begin() == place; };
        const uint64_t deadline = clock.NowMs() + timeoutMs;
        bool had = false;
        for (;;) {
            if ((had = mine()))
                break;
            const uint64_t now = clock.NowMs();
            if (now >= deadline)
                break;
            if (gone) {
                lock.unlock();
                const bool left = gone();
                lock.lock();
                if (left)
                    break;
            }
            clock.WaitFor(
                lock, m_turnFree, uint32_t(std::min<uint64_t>(deadline - now, kCheckMs)), mine);
        }
        m_queue.erase(place);
        if (!had) {
            // The next in line may have a free slot now.
            lock.unlock();
            m_turnFree.notify_all();
            return turn;
        }
    }
    ++m_busy;
    turn.m_work = this;
    turn.m_encoder = TakeEncoderLocked();
    const bool more = !m_queue.empty() && m_busy < m_slots;
    lock.unlock();
    if (more)
        m_turnFree.notify_all();
    return turn;
}

void PictureWork::Leave(std::unique_ptr<zk::JpegEncoder> encoder)
{
    const bool released = encoder->ReleaseBuffersOver(kKeptBufferBytes);
    bool trim = false;
    {
        std::lock_guard lock(m_mutex);
        m_encoders.push_back(std::move(encoder));
        --m_busy;
        m_trimDue = m_trimDue || released;
        if (m_busy == 0 && m_trimDue) {
            m_trimDue = false;
            trim = true;
        }
    }
    m_turnFree.notify_all();
    if (trim && m_trim)
        m_trim();
}

size_t PictureWork::Busy() const
{
    std::lock_guard lock(m_mutex);
    return m_busy;
}

size_t PictureWork::Waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

} // namespace zk::web
