// The display format record: service mode, remote sessions and a missing
// screen.
#include "app/DirectDraw.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Service mode needs no screen: this program has none, yet the record becomes ready with a fixed
// pixel format and the callback, which counts into boxes, is not called.
TEST(InitDirectDraw, ServiceModeGivesTheFramesFormat)
{
    zk::test::TempDataRoot root;
    DirectDrawObjects objects;
    int boxes = 0;
    EXPECT_TRUE(InitDirectDraw(objects, {true, [&](unsigned) { ++boxes; }}));
    EXPECT_TRUE(objects.ready);
    EXPECT_EQ(objects.format.bitsPerPixel, 32);
    // The masks don't overlap and leave the top byte unused: in pixel 0x00112233 red is 0x11,
    // green 0x22 and blue 0x33.
    EXPECT_EQ(objects.format.redMask, 0x00FF0000u);
    EXPECT_EQ(objects.format.greenMask, 0x0000FF00u);
    EXPECT_EQ(objects.format.blueMask, 0x000000FFu);
    EXPECT_EQ(boxes, 0);
    ReleaseDirectDraw(objects);
    EXPECT_FALSE(objects.ready);
}

TEST(InitDirectDraw, RemoteSessionReadsRemoteVideo)
{
    zk::test::TempDataRoot root;
    const struct {
        const char* what;
        const char* ssh;
        const char* display;
        bool remote;
        int stored; // -1: no value
        // Expected result: the stored number in a remote session, 1 if none is stored, and 0 in a
        // local one even though 2 is stored.
        uint32_t remoteVideo;
    } cases[] = {
        {"ssh, no value", "10.0.0.1 5000 10.0.0.2 22", ":0", true, -1, 1},
        {"ssh, value 0", "10.0.0.1 5000 10.0.0.2 22", ":0", true, 0, 0},
        {"display of another host", nullptr, "elsewhere.example:0", true, 2, 2},
        {"local display", nullptr, ":0", false, 2, 0},
        {"localhost display", nullptr, "localhost:10.0", false, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zk::test::ScopedEnv ssh("SSH_CONNECTION", c.ssh);
        zk::test::ScopedEnv display("DISPLAY", c.display);
        // All cases share one data root, so a value stored by an earlier case would still be
        // there; a case with -1 has to remove it.
        if (c.stored >= 0)
            ASSERT_TRUE(SetRegDword(
                kRegistryRoot, QStringLiteral("Options"), QStringLiteral("remotevideo"), c.stored));
        else
            SetRegString(kRegistryRoot, QStringLiteral("Options"), std::nullopt,
                QStringLiteral("remotevideo"));
        EXPECT_EQ(IsRemoteSession(), c.remote);
        DirectDrawObjects objects;
        EXPECT_TRUE(InitDirectDraw(objects, {true, {}}));
        EXPECT_EQ(objects.remoteSession.load(), c.remote);
        EXPECT_EQ(objects.remoteVideo.load(), c.remoteVideo);
    }
}

// The test program has no QGuiApplication, so there is no screen: ten
// attempts 100 ms apart, then "Display" is logged and the start goes on.
TEST(InitDirectDraw, NoScreenLogsAfterTenAttempts)
{
    zk::test::TempDataRoot root;
    zk::SharedMemory memory = MapSharedStatusBlock(StatusBlockRole::Owner);
    SharedStatusBlock* block = StatusBlockOf(memory);
    ASSERT_NE(block, nullptr);
    ResetSharedStatusBlock(*block);
    AttachMessageLog(block, false, {});
    zk::TestClock clock;
    DirectDrawObjects objects;
    bool result = false;
    // Tells the loop below when to stop; it is set after result has been written.
    std::atomic<bool> done {false};
    std::thread start([&] {
        result = InitDirectDraw(objects, {false, {}, &clock});
        done = true;
    });
    // Test time moves only here, one retry pause whenever the start thread is asleep. The short
    // wait limit lets the loop see done after the last attempt, when nobody sleeps any more.
    while (!done) {
        if (clock.WaitForSleepers(1, 10))
            clock.Advance(kDirectDrawRetryMs);
    }
    // result and objects are plain data written by the thread, so they are read only after the
    // join.
    start.join();
    // Nine pauses between ten attempts (time moves only while it sleeps).
    EXPECT_GE(clock.NowMs(), (kDirectDrawAttempts - 1) * kDirectDrawRetryMs);
    // Success here doesn't mean there is a display; callers have to look at ready for that.
    EXPECT_TRUE(result);
    EXPECT_FALSE(objects.ready);
    const std::vector<LogRecord> records = CopyLogRecords();
    // Ten failed attempts leave a single record, and the check also guards the indexing below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(QString::fromUtf16(records[0].source), QStringLiteral("Display"));
    EXPECT_EQ(QString::fromUtf16(records[0].text), QStringLiteral("80004005"));
    EXPECT_EQ(records[0].level, 2);
    // The log was attached to a block inside memory, so it is detached before memory goes out of
    // scope.
    DetachMessageLog();
    ClearLog();
}

} // namespace
