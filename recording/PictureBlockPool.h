#pragma once
// Blocks of one size for an encoder's pictures, handed out as FFmpeg buffer
// references. A block comes back only when its last reference is released:
// the clip queue's node, libavcodec's own reference and anything the encoder
// keeps must all have let it go before the block is handed out again, so a
// picture in use is never written over. Up to kKeptBlocks idle blocks are
// kept; more are freed, so a backlog's peak is not held afterwards.
//
// Threading: Get and the returns of blocks may run on any threads at once
// (the camera thread takes a block, the clip writer's encoder releases it).
// The pool lives until its owner has let it go (Release) and every block it
// handed out has come back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct AVBufferRef;

namespace zk::codec {

class PictureBlockPool {
public:
    static constexpr size_t kKeptBlocks = 8;

    // Lets the owner's reference go: the pool is freed once its blocks are back.
    struct Releaser {
        void operator()(PictureBlockPool* pool) const { pool->Release(); }
    };
    using Owner = std::unique_ptr<PictureBlockPool, Releaser>;

    // A pool of blocks of `bytes` each (none for 0).
    static Owner Create(size_t bytes);

    PictureBlockPool(const PictureBlockPool&) = delete;
    PictureBlockPool& operator=(const PictureBlockPool&) = delete;

    // A block, a kept one when there is one (its bytes are what its last
    // user left; a new block is zero-filled); nullptr when memory runs out.
    AVBufferRef* Get();

    size_t BlockBytes() const { return m_bytes; }
    size_t IdleBlocks() const;
    // Blocks handed out and not back yet.
    size_t BlocksOut() const;

private:
    explicit PictureBlockPool(size_t bytes);
    ~PictureBlockPool();
    static void ReturnBlock(void* opaque, uint8_t* data);
    void Release();
    // Frees the pool when the owner has let it go and no block is out.
    void FreeIfUnused(std::unique_lock<std::mutex>& lock);

    const size_t m_bytes;
    mutable std::mutex m_lock; // guards the rest
    std::vector<uint8_t*> m_idle;
    size_t m_out = 0;
    bool m_released = false;
};

} // namespace zk::codec
