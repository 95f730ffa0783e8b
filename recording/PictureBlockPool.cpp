// The encoder pictures' block pool.

#include "recording/PictureBlockPool.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/mem.h>
}

namespace zk::codec {

PictureBlockPool::Owner PictureBlockPool::Create(size_t bytes)
{
    return Owner(bytes > 0 ? new PictureBlockPool(bytes) : nullptr);
}

PictureBlockPool::PictureBlockPool(size_t bytes)
    : m_bytes(bytes)
{
    // The room is taken here so that keeping a returned block does not have to allocate inside
    // FFmpeg's free callback.
    m_idle.reserve(kKeptBlocks);
}

PictureBlockPool::~PictureBlockPool()
{
    // On the way through Release this finds nothing: the idle blocks are freed there and later
    // returns keep none.
    for (uint8_t* block : m_idle)
        av_free(block);
}

AVBufferRef* PictureBlockPool::Get()
{
    uint8_t* block = nullptr;
    {
        std::lock_guard lock(m_lock);
        if (!m_idle.empty()) {
            block = m_idle.back();
            m_idle.pop_back();
        }
        ++m_out; // counted first: a return can no longer free the pool
    }
    // Allocating outside the lock keeps returning threads from waiting for it.
    if (!block)
        block = static_cast<uint8_t*>(av_mallocz(m_bytes));
    AVBufferRef* buffer = block ? av_buffer_create(block, m_bytes, ReturnBlock, this, 0) : nullptr;
    // The count is taken back; if the owner let go in between, this may have been the last block
    // out, and the pool goes with it.
    if (!buffer) {
        av_free(block);
        std::unique_lock lock(m_lock);
        --m_out;
        FreeIfUnused(lock);
    }
    return buffer;
}

void PictureBlockPool::ReturnBlock(void* opaque, uint8_t* data)
{
    auto* pool = static_cast<PictureBlockPool*>(opaque);
    std::unique_lock lock(pool->m_lock);
    --pool->m_out;
    if (!pool->m_released && pool->m_idle.size() < kKeptBlocks) {
        pool->m_idle.push_back(data);
        data = nullptr;
    }
    // The pool may be gone after this call, so only the local pointer is used; it is null when the
    // block was kept.
    pool->FreeIfUnused(lock);
    av_free(data);
}

void PictureBlockPool::Release()
{
    std::unique_lock lock(m_lock);
    m_released = true;
    for (uint8_t* block : m_idle)
        av_free(block);
    m_idle.clear();
    FreeIfUnused(lock);
}

void PictureBlockPool::FreeIfUnused(std::unique_lock<std::mutex>& lock)
{
    // Decided under the lock; unlocking comes before the delete because a locked mutex must not be
    // destroyed.
    const bool unused = m_released && m_out == 0;
    lock.unlock();
    // The pool owns itself from Release on, like FFmpeg's own buffer pools:
    // the last block back frees it.
    if (unused)
        delete this;
}

size_t PictureBlockPool::IdleBlocks() const
{
    std::lock_guard lock(m_lock);
    return m_idle.size();
}

size_t PictureBlockPool::BlocksOut() const
{
    std::lock_guard lock(m_lock);
    return m_out;
}

} // namespace zk::codec
