// The gates that keep one client from wearing the server down: failed
// sign-ins by address, and a camera's snapshots through the web.
#include "remote/RequestGates.h"

#include <gtest/gtest.h>

namespace {

using zk::web::LoginThrottle;
using zk::web::RequestSpacing;

constexpr uint32_t kOne = 0x0100007f;
constexpr uint32_t kTwo = 0x0200007f;

TEST(LoginThrottle, WaitsGrowAfterFiveFailuresAndEndWithASuccessOrAQuietMinute)
{
    LoginThrottle throttle;
    uint64_t now = 1000;
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        EXPECT_FALSE(throttle.Failed(kOne, now));
        EXPECT_EQ(throttle.WaitMs(kOne, now), 0u);
    }
    // The sixth starts the burst (logged once) and a wait of a second.
    EXPECT_TRUE(throttle.Failed(kOne, now));
    EXPECT_EQ(throttle.WaitMs(kOne, now), 1000u);
    EXPECT_EQ(throttle.WaitMs(kOne, now + 400), 600u);
    EXPECT_EQ(throttle.WaitMs(kTwo, now), 0u); // another address is free
    // Each later failure doubles the wait, up to a minute.
    const uint64_t expected[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (const uint64_t wait : expected) {
        now += 1000;
        EXPECT_FALSE(throttle.Failed(kOne, now));
        EXPECT_EQ(throttle.WaitMs(kOne, now), wait);
    }
    // A success forgives the address at once.
    throttle.Succeeded(kOne);
    EXPECT_EQ(throttle.WaitMs(kOne, now), 0u);
    // So does a minute without failures: counting starts again.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        throttle.Failed(kTwo, now);
    now += LoginThrottle::kForgiveMs;
    EXPECT_FALSE(throttle.Failed(kTwo, now));
    EXPECT_EQ(throttle.WaitMs(kTwo, now), 0u);
}

TEST(LoginThrottle, PastItsFreeFailuresAnAddressHasOneCheckAtATime)
{
    LoginThrottle throttle;
    uint64_t now = 1000;
    // Within the free failures checks run side by side.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
        EXPECT_TRUE(throttle.BeginCheck(kOne, now));
        EXPECT_TRUE(throttle.BeginCheck(kOne, now));
        throttle.Failed(kOne, now);
    }
    // Then one check holds the address until its verdict; another address
    // is free.
    EXPECT_TRUE(throttle.BeginCheck(kOne, now));
    EXPECT_FALSE(throttle.BeginCheck(kOne, now));
    EXPECT_TRUE(throttle.BeginCheck(kTwo, now));
    EXPECT_TRUE(throttle.Failed(kOne, now));
    // Inside the wait nothing is checked; when it ends, one check again.
    EXPECT_FALSE(throttle.BeginCheck(kOne, now + 999));
    now += 1000;
    EXPECT_TRUE(throttle.BeginCheck(kOne, now));
    EXPECT_FALSE(throttle.BeginCheck(kOne, now));
    EXPECT_EQ(throttle.WaitMs(kOne, now), 0u); // not a wait: the listener lets it in
    EXPECT_FALSE(throttle.Failed(kOne, now));
    EXPECT_EQ(throttle.WaitMs(kOne, now), 2000u);
    // A success ends the hold and forgives the address.
    now += 2000;
    EXPECT_TRUE(throttle.BeginCheck(kOne, now));
    throttle.Succeeded(kOne);
    EXPECT_TRUE(throttle.BeginCheck(kOne, now));
    EXPECT_TRUE(throttle.BeginCheck(kOne, now));
    // A quiet minute forgives too, even with a check left without verdict.
    for (int i = 0; i <= LoginThrottle::kFreeFailures; ++i)
        throttle.Failed(kTwo, now);
    now += 1000;
    EXPECT_TRUE(throttle.BeginCheck(kTwo, now));
    EXPECT_FALSE(throttle.BeginCheck(kTwo, now));
    now += LoginThrottle::kForgiveMs;
    EXPECT_TRUE(throttle.BeginCheck(kTwo, now));
    EXPECT_TRUE(throttle.BeginCheck(kTwo, now));
}

TEST(LoginThrottle, KeepsAtMostItsAddresses)
{
    LoginThrottle throttle;
    for (uint32_t a = 0; a < LoginThrottle::kMaxAddresses + 100; ++a) {
        for (int i = 0; i <= LoginThrottle::kFreeFailures; ++i)
            throttle.Failed(a, 1000 + a);
    }
    // The newest are still held; the oldest made room.
    EXPECT_GT(throttle.WaitMs(LoginThrottle::kMaxAddresses + 99, 1000 + LoginThrottle::kMaxAddresses + 99), 0u);
    EXPECT_EQ(throttle.WaitMs(0, 1000), 0u);
}

TEST(WaitingConnections, HeldUntilDueOldestDroppedWhenFull)
{
    zk::web::WaitingConnections waiting;
    EXPECT_EQ(waiting.Hold(10, kOne, 2000), -1);
    EXPECT_EQ(waiting.Hold(11, kTwo, 1500), -1);
    EXPECT_TRUE(waiting.TakeDue(1499).empty());
    const auto due = waiting.TakeDue(1500);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].fd, 11);
    EXPECT_EQ(due[0].address, kTwo);
    EXPECT_FALSE(waiting.Empty());
    for (int fd = 100; fd < 100 + int(zk::web::WaitingConnections::kMaxHeld) - 1; ++fd)
        EXPECT_EQ(waiting.Hold(fd, kOne, 9000), -1);
    EXPECT_EQ(waiting.Hold(5000, kOne, 9000), 10); // the oldest makes room
    EXPECT_EQ(waiting.TakeAll().size(), zk::web::WaitingConnections::kMaxHeld);
    EXPECT_TRUE(waiting.Empty());
}

TEST(RequestSpacing, OnePerKeyAndGap)
{
    RequestSpacing spacing(1000);
    EXPECT_TRUE(spacing.Admit(QStringLiteral("door"), 5000));
    EXPECT_FALSE(spacing.Admit(QStringLiteral("DOOR"), 5999));
    EXPECT_TRUE(spacing.Admit(QStringLiteral("yard"), 5999));
    EXPECT_TRUE(spacing.Admit(QStringLiteral("door"), 6000));
    EXPECT_FALSE(spacing.Admit(QStringLiteral("door"), 6500));
}

} // namespace
