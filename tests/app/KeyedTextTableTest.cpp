// The keyed text table: the later text wins, a busy semaphore makes callers
// give up after their wait, and the number of keys is capped.
#include "app/KeyedTextTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(KeyedTextTable, LaterTextWinsAndMissingKeysAreNotFound)
{
    zk::Semaphore semaphore;
    KeyedTextTable table(semaphore);
    table.SetKeyedText(0x0100007F, QStringLiteral("alice"));
    table.SetKeyedText(0x0200007F, QStringLiteral("bob"));
    table.SetKeyedText(0x0100007F, QStringLiteral("carol"));
    QString text;
    EXPECT_TRUE(table.GetKeyedText(0x0100007F, text));
    EXPECT_EQ(text, QStringLiteral("carol"));
    EXPECT_TRUE(table.GetKeyedText(0x0200007F, text));
    EXPECT_EQ(text, QStringLiteral("bob"));
    // A marker text: a failed lookup must leave the caller's variable as it was, not clear it.
    text = QStringLiteral("unchanged");
    EXPECT_FALSE(table.GetKeyedText(0x0300007F, text));
    EXPECT_EQ(text, QStringLiteral("unchanged"));
}

TEST(KeyedTextTable, BusySemaphoreMakesCallersGiveUpAfterTheirWait)
{
    zk::TestClock clock;
    zk::Semaphore semaphore(true, clock);
    KeyedTextTable table(semaphore);
    table.SetKeyedText(7, QStringLiteral("before"));
    // Taken by the main thread without waiting, so both calls of the thread below find the
    // semaphore busy.
    ASSERT_TRUE(semaphore.Acquire(0)); // held elsewhere

    bool found = true;
    QString text;
    uint64_t setGaveUpMs = 0;
    uint64_t getGaveUpMs = 0;
    std::atomic<bool> setDone {false};
    std::thread caller([&] {
        table.SetKeyedText(7, QStringLiteral("while busy"));
        setGaveUpMs = clock.NowMs();
        setDone = true;
        found = table.GetKeyedText(7, text);
        getGaveUpMs = clock.NowMs();
    });
    // The Set's wait, then the Get's: each runs out exactly at its end.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // The clock may move only once the caller is asleep, or its wait would start late and end
    // late. Stopping 1 ms short first gives a wait that is too short the chance to show up as an
    // earlier time.
    clock.Advance(kKeyedTextWaitMs - 1);
    clock.Advance(1);
    // Without this pause, the next WaitForSleepers could still count the sleeping Set and move the
    // clock before the Get has begun to wait.
    while (!setDone)
        std::this_thread::yield();
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(kKeyedTextWaitMs - 1);
    clock.Advance(1);
    caller.join();
    EXPECT_EQ(setGaveUpMs, kKeyedTextWaitMs);
    EXPECT_EQ(getGaveUpMs, 2 * kKeyedTextWaitMs);
    EXPECT_FALSE(found);

    // With the semaphore free again, the old text shows that the Set which gave up changed
    // nothing.
    ASSERT_TRUE(semaphore.Release());
    EXPECT_TRUE(table.GetKeyedText(7, text));
    EXPECT_EQ(text, QStringLiteral("before"));
}

TEST(KeyedTextTable, KeysBeyondTheCapDropTheOneSetLongestAgo)
{
    zk::Semaphore semaphore;
    KeyedTextTable table(semaphore);
    // Fills the table exactly to its cap, with key 0 as the oldest. Setting key 0 again adds no
    // key but makes key 1 the oldest, so the next new key pushes out 1 and not 0.
    for (uint32_t key = 0; key < kMaxKeyedTexts; ++key)
        table.SetKeyedText(key, QString::number(key));
    table.SetKeyedText(0, QStringLiteral("renewed")); // key 0 is now the newest
    table.SetKeyedText(100000, QStringLiteral("new")); // drops key 1
    QString text;
    EXPECT_TRUE(table.GetKeyedText(0, text));
    EXPECT_EQ(text, QStringLiteral("renewed"));
    EXPECT_FALSE(table.GetKeyedText(1, text));
    EXPECT_TRUE(table.GetKeyedText(2, text));
    EXPECT_TRUE(table.GetKeyedText(100000, text));
    EXPECT_TRUE(table.GetKeyedText(kMaxKeyedTexts - 1, text));
}

} // namespace
