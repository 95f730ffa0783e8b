// The frame ring under three threads: a writer (pushed and pulled pictures,
// each of one byte value), a reader that checks every frame it gets is
// uniform, and a thread that resets the ring; then with frames lent to a
// fourth, web thread. Run under ThreadSanitizer and
// AddressSanitizer: no torn frame, no race, no access to freed slots.
#include "camera/FGCB.h"
#include "platform/clock/Clock.h"
#include "remote/LiveFrame.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zk::test {
namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 16;
constexpr int kBytes = kWidth * kHeight * 4;

bool Uniform(const FrameView& frame)
{
    const uint8_t first = frame.pixels[0];
    for (size_t i = 1; i < frame.Bytes(); ++i) {
        if (frame.pixels[i] != first)
            return false;
    }
    return true;
}

TEST(FrameRingStress, NoTornFrameWhileResetting)
{
    TestClock clock;
    FGCB ring(&clock);
    ASSERT_TRUE(ring.Reset(kWidth, kHeight, 10000, 0));

    std::atomic<bool> stop {false};
    std::atomic<int> torn {0};
    std::atomic<int64_t> framesRead {0};
    std::atomic<int64_t> resets {0};

    std::thread writer([&] {
        std::vector<uint8_t> picture(kBytes);
        for (uint32_t n = 0; !stop; ++n) {
            const auto value = uint8_t(n);
            if (n % 3 == 2) {
                FrameView slot = ring.NextWriteSlot();
                if (slot && slot.Bytes() == size_t(kBytes)) {
                    std::memset(slot.pixels, value, slot.Bytes());
                    ring.CommitPulledFrame(slot);
                }
            } else {
                std::memset(picture.data(), value, picture.size());
                ring.BufferCB(-1, picture.data(), long(picture.size()));
            }
            clock.Advance(1);
        }
    });
    std::thread reader([&] {
        while (!stop) {
            FrameView frame;
            if (ring.ReadFrame(&frame, true)) {
                if (!Uniform(frame))
                    ++torn;
                ++framesRead;
                ring.ReadFrame(nullptr, false);
            }
            if (ring.PeekLastRead(&frame) && !Uniform(frame))
                ++torn;
            const QImage image = ring.GrabBitmap();
            if (!image.isNull() && image.pixel(0, 0) != image.pixel(kWidth - 1, kHeight - 1))
                ++torn;
        }
    });
    std::thread resetter([&] {
        while (!stop) {
            ring.Reset(kWidth, kHeight, 10000, int(resets % 3));
            ++resets;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // The three overlap for 800 ms, and on until the reader took 100 frames
    // and the ring was reset 10 times (a loaded machine or the thread
    // sanitizer slows them several-fold), for at most 30 s.
    QElapsedTimer overlap;
    overlap.start();
    WaitUntil(
        [&] { return overlap.elapsed() >= 800 && framesRead > 100 && resets > 10; }, 30000, 10);
    stop = true;
    writer.join();
    reader.join();
    resetter.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(framesRead.load(), 100);
    EXPECT_GT(resets.load(), 10);
}

// The reader lends each frame it reads to a live frame and hands it to a web
// thread, which asks for its pixels later, while the writer refills slots and
// the ring is reset: every lent frame keeps the picture it was lent.
TEST(FrameRingStress, LentFramesKeepTheirPictureWhileTheRingMoves)
{
    TestClock clock;
    FGCB ring(&clock);
    ASSERT_TRUE(ring.Reset(kWidth, kHeight, 10000, 0));
    auto pool = std::make_shared<zk::live::FrameBufferPool>();

    std::atomic<bool> stop {false};
    std::atomic<int> changed {0};
    std::atomic<int64_t> framesChecked {0};
    std::atomic<int64_t> resets {0};
    std::mutex handOff;
    std::vector<std::pair<zk::live::FramePtr, uint8_t>> lent;

    std::thread writer([&] {
        std::vector<uint8_t> picture(kBytes);
        for (uint32_t n = 0; !stop; ++n) {
            std::memset(picture.data(), uint8_t(n), picture.size());
            ring.BufferCB(-1, picture.data(), long(picture.size()));
            clock.Advance(1);
        }
    });
    std::thread reader([&] {
        while (!stop) {
            FrameView frame;
            if (!ring.ReadFrame(&frame, true))
                continue;
            const uint8_t value = frame.pixels[0];
            if (std::shared_ptr<zk::live::LentPixels> pixels = ring.Lend(frame, pool)) {
                auto live = std::make_shared<const zk::live::Frame>(
                    frame.width, frame.height, 0, std::move(pixels), nullptr, 85);
                std::lock_guard lock(handOff);
                lent.emplace_back(std::move(live), value);
            }
            ring.ReadFrame(nullptr, false);
        }
    });
    std::thread web([&] {
        while (!stop) {
            std::vector<std::pair<zk::live::FramePtr, uint8_t>> frames;
            {
                std::lock_guard lock(handOff);
                frames.swap(lent);
            }
            // Some frames are let go unasked.
            for (size_t i = 0; i < frames.size(); i += 2) {
                const uint8_t* pixels = frames[i].first->Pixels();
                for (size_t b = 0; b < size_t(kBytes); ++b) {
                    if (pixels[b] != frames[i].second) {
                        ++changed;
                        break;
                    }
                }
                ++framesChecked;
            }
        }
    });
    std::thread resetter([&] {
        while (!stop) {
            ring.Reset(kWidth, kHeight, 10000, 0);
            ++resets;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    QElapsedTimer overlap;
    overlap.start();
    WaitUntil(
        [&] { return overlap.elapsed() >= 800 && framesChecked > 100 && resets > 10; }, 30000, 10);
    stop = true;
    writer.join();
    reader.join();
    web.join();
    resetter.join();

    EXPECT_EQ(changed.load(), 0);
    EXPECT_GT(framesChecked.load(), 100);
}

} // namespace
} // namespace zk::test
