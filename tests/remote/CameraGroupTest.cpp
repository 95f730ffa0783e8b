#include "app/NeighbourServices.h"
#include "platform/media/TileScaler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

using namespace zk::groups;

namespace {

// Bottom-up BGRX rows of one colour (0xRRGGBB).
std::vector<uint8_t> Solid(int width, int height, uint32_t rgb)
{
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = uint8_t(rgb);
        pixels[i + 1] = uint8_t(rgb >> 8);
        pixels[i + 2] = uint8_t(rgb >> 16);
        pixels[i + 3] = 0;
    }
    return pixels;
}

// The colour at (x, y), row 0 at the top.
uint32_t At(const zk::live::Frame& frame, int x, int y)
{
    const uint8_t* p
        = frame.Pixels() + (size_t(frame.Height() - 1 - y) * size_t(frame.Width()) + size_t(x)) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

class CountingClient : public zk::live::ILiveClient {
public:
    bool WantsFrame() const override { return true; }
    bool PushFrame(int, int, const zk::live::FramePtr& frame) override
    {
        ++frames;
        last = frame;
        return true;
    }
    bool PushAudio(const uint8_t*, uint32_t) override { return true; }
    void Drop() override { ++drops; }
    std::atomic<int> frames {0};
    std::atomic<int> drops {0};
    zk::live::FramePtr last;
};

TEST(CameraGroupTest, TileIsFittedCentredAndLeavesItsBarsAlone)
{
    zk::TestClock clock(1000);
    CCameraGroup group(QStringLiteral("index"), clock);
    group.MakeComposite(GridForTiles(4));
    ASSERT_EQ(group.compositeSize, QSize(640, 480));
    zk::TileScaler scaler;
    const auto green = Solid(320, 240, 0x00FF00);
    const auto red = Solid(640, 360, 0xFF0000);
    const auto blue = Solid(200, 400, 0x0000FF);
    group.DrawCameraTile(scaler, green.data(), 320, 240, 4.0 / 3.0, 1);
    group.DrawCameraTile(scaler, red.data(), 640, 360, 16.0 / 9.0, 1);
    group.DrawCameraTile(scaler, blue.data(), 200, 400, 0.5, 2);
    const zk::live::FramePtr composite = group.CopyComposite();
    ASSERT_TRUE(composite);
    struct Row {
        int x, y;
        uint32_t colour;
    };
    const Row rows[] = {
        {480, 120, 0xFF0000}, // tile 1's centre
        {480, 10, 0x00FF00}, // above the 16:9 picture: the earlier green
        {480, 235, 0x00FF00}, // below it
        {160, 360, 0x0000FF}, // tile 2's centre
        {10, 360, 0x000000}, // beside the narrow picture: black
        {160, 120, 0x000000}, // tile 0, never drawn
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.x << "," << row.y);
        EXPECT_EQ(At(*composite, row.x, row.y), row.colour);
    }
    group.FillBlack();
    EXPECT_EQ(At(*group.CopyComposite(), 480, 120), 0u);
}

TEST(CameraGroupTest, CompositeGoesOutAtMostEvery66MsAndAtOnceAfterTheLastLeft)
{
    zk::TestClock clock(1000);
    CCameraGroup group(QStringLiteral("yard"), clock);
    group.MakeComposite(GridForTiles(2));
    zk::TileScaler scaler;
    const auto frame = Solid(320, 240, 0x808080);
    CountingClient client;
    group.AddSubscriber(&client);
    // At 25 fps (40 ms) for two seconds.
    for (int i = 0; i < 50; ++i) {
        group.DrawCameraTile(scaler, frame.data(), 320, 240, 4.0 / 3.0, i % 2);
        clock.Advance(40);
    }
    EXPECT_LE(client.frames.load(), 2000 / 66 + 1);
    EXPECT_GE(client.frames.load(), 2000 / 80 - 1);
    ASSERT_TRUE(client.last);
    EXPECT_EQ(client.last->Width(), 640);

    group.RemoveSubscriber(&client);
    CountingClient next;
    group.AddSubscriber(&next);
    group.DrawCameraTile(scaler, frame.data(), 320, 240, 4.0 / 3.0, 0);
    EXPECT_EQ(next.frames.load(), 1);
    // A new composite drops the subscribers.
    group.MakeComposite(GridForTiles(3));
    EXPECT_EQ(next.drops.load(), 1);
    EXPECT_EQ(group.SubscriberCount(), 0);
    group.AddSubscriber(&client);
    group.DropSubscribers();
}

TEST(CameraGroupTest, NoCompositeDrawsNothing)
{
    CCameraGroup group(QStringLiteral("yard"));
    group.MakeComposite(GridForTiles(1));
    zk::TileScaler scaler;
    const auto frame = Solid(320, 240, 0x808080);
    CountingClient client;
    group.AddSubscriber(&client);
    group.DrawCameraTile(scaler, frame.data(), 320, 240, 4.0 / 3.0, 0);
    EXPECT_EQ(group.CopyComposite(), nullptr);
    EXPECT_EQ(client.frames.load(), 0);
    group.RemoveSubscriber(&client);
}

// Eight camera threads draw with the drawing lock taken shared (try only),
// subscribers come and go, and the composite is re-made under the lock taken
// exclusively, as the layout's rebuild does.
TEST(CameraGroupTest, CamerasDrawWhileSubscribersChangeAndCompositesAreRemade)
{
    CCameraGroup group(QStringLiteral("index"));
    std::shared_mutex drawing;
    group.MakeComposite(GridForTiles(8));
    std::atomic<bool> stop {false};
    std::atomic<int> drawn {0};
    std::vector<std::thread> cameras;
    for (int c = 0; c < 8; ++c) {
        cameras.emplace_back([&, c] {
            zk::TileScaler scaler;
            const auto frame = Solid(352, 288, 0x102030u * uint32_t(c + 1));
            while (!stop.load()) {
                {
                    std::shared_lock lock(drawing, std::try_to_lock);
                    if (lock) {
                        group.DrawCameraTile(scaler, frame.data(), 352, 288, 352.0 / 288.0, c);
                        ++drawn;
                    }
                }
                // The gap until the camera's next frame (30 frames a
                // second). The draws queue on the group's own lock while
                // they hold the drawing lock shared: with gaps much shorter
                // than eight draws, the lock is never free for the rebuild.
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
    }
    std::vector<std::unique_ptr<CountingClient>> clients;
    for (int round = 0; round < 40; ++round) {
        auto client = std::make_unique<CountingClient>();
        group.AddSubscriber(client.get());
        clients.push_back(std::move(client));
        if (round % 3 == 2)
            group.RemoveSubscriber(clients[size_t(round - 1)].get());
        if (round % 10 == 9) {
            // Like the rebuild timer: try, and try again at a later tick.
            std::unique_lock lock(drawing, std::try_to_lock);
            while (!lock) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.try_lock();
            }
            group.MakeComposite(GridForTiles(8 + round % 2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    for (std::thread& camera : cameras)
        camera.join();
    EXPECT_GT(drawn.load(), 0);
    group.DropSubscribers();
}

} // namespace
