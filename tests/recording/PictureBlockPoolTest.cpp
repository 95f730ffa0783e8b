#include "recording/PictureBlockPool.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/buffer.h>
}

#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using zk::codec::PictureBlockPool;

namespace {

struct BufferUnref {
    void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using Buffer = std::unique_ptr<AVBufferRef, BufferUnref>;

TEST(PictureBlockPool, HandsABlockOutAgainOnlyOnceEveryReferenceIsGone)
{
    auto pool = PictureBlockPool::Create(4096);
    ASSERT_TRUE(pool);
    Buffer first(pool->Get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 4096u);
    for (size_t i = 0; i < 4096; ++i)
        ASSERT_EQ(first->data[i], 0) << "a new block is zero-filled";
    std::memset(first->data, 0x5a, 4096);
    uint8_t* const block = first->data;

    // The encoder's reference outlives the queue's: the block stays out.
    Buffer encoders(av_buffer_ref(first.get()));
    first.reset();
    EXPECT_EQ(pool->BlocksOut(), 1u);
    Buffer second(pool->Get());
    EXPECT_NE(second->data, block);
    EXPECT_EQ(encoders->data[4095], 0x5a);

    encoders.reset();
    EXPECT_EQ(pool->IdleBlocks(), 1u);
    Buffer third(pool->Get());
    EXPECT_EQ(third->data, block);
    EXPECT_EQ(third->data[0], 0x5a) << "a kept block is handed out as its last user left it";
    EXPECT_EQ(pool->BlocksOut(), 2u);
    EXPECT_EQ(PictureBlockPool::Create(0), nullptr);
}

TEST(PictureBlockPool, KeepsAFewIdleBlocksAndFreesTheRest)
{
    auto pool = PictureBlockPool::Create(1024);
    std::vector<Buffer> out;
    for (size_t i = 0; i < PictureBlockPool::kKeptBlocks + 5; ++i)
        out.emplace_back(pool->Get());
    EXPECT_EQ(pool->BlocksOut(), PictureBlockPool::kKeptBlocks + 5);
    out.clear();
    EXPECT_EQ(pool->BlocksOut(), 0u);
    EXPECT_EQ(pool->IdleBlocks(), PictureBlockPool::kKeptBlocks);
}

// The clip writer's queue may still hold pictures when the encoder closes;
// their blocks stay valid and the pool goes with the last of them (the
// sanitizers see a block used after it was freed, or a pool never freed).
TEST(PictureBlockPool, OutlivesItsOwnerUntilTheLastBlockIsBack)
{
    auto pool = PictureBlockPool::Create(2048);
    Buffer kept(pool->Get());
    Buffer idle(pool->Get());
    idle.reset();
    pool.reset();
    std::memset(kept->data, 0x33, kept->size);
    EXPECT_EQ(kept->data[2047], 0x33);
    kept.reset();
}

// Camera threads take blocks while the clip writers' encoders give them back
// (run under ThreadSanitizer); the owner lets go halfway.
TEST(PictureBlockPool, BlocksGoBetweenThreads)
{
    auto pool = PictureBlockPool::Create(512);
    std::mutex lock;
    std::deque<Buffer> handed;
    bool done = false;
    std::thread writer([&] {
        for (;;) {
            Buffer buffer;
            {
                std::lock_guard guard(lock);
                if (handed.empty() && done)
                    return;
                if (!handed.empty()) {
                    buffer = std::move(handed.front());
                    handed.pop_front();
                }
            }
            if (buffer)
                EXPECT_EQ(buffer->data[0], buffer->data[511]);
            else
                std::this_thread::yield();
        }
    });
    std::vector<std::thread> cameras;
    PictureBlockPool* shared = pool.get();
    for (int t = 0; t < 3; ++t) {
        cameras.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Buffer buffer(shared->Get());
                ASSERT_TRUE(buffer);
                std::memset(buffer->data, t * 16 + i % 16, 512);
                std::lock_guard guard(lock);
                handed.push_back(std::move(buffer));
            }
        });
    }
    for (auto& camera : cameras)
        camera.join();
    pool.reset(); // blocks still queued: the writer returns them after
    {
        std::lock_guard guard(lock);
        done = true;
    }
    writer.join();
}

} // namespace
