/*
 * Runs a UiThreadLoop on a worker thread and checks idle turns, message delivery, quitting and a
 * failed start. LoopRun supplies handlers that count calls and record messages, while the test
 * thread posts, quits and compares the counters. Timing limits are in real time, so they leave
 * some tolerance.
 */
#include "platform/threads/UiThreadLoop.h"
#include "platform/threads/Threads.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using zk::UiThreadLoop;

struct LoopRun {
    std::shared_ptr<UiThreadLoop> loop = std::make_shared<UiThreadLoop>();
    std::atomic<int> idleCalls {0};
    std::atomic<int> busyTurns {0};
    std::atomic<int> afterEvents {0};
    std::mutex mutex;
    std::vector<int> messages;
    // Declared last and so destroyed first: the thread's handlers use the members above through
    // this.
    std::unique_ptr<zk::WorkerThread> thread;

    void Start(UiThreadLoop::Handlers handlers)
    {
        thread = std::make_unique<zk::WorkerThread>(
            "uiloop", [this, handlers] { return loop->Run(handlers); });
        ASSERT_TRUE(thread->Resume());
    }
    UiThreadLoop::Handlers Counting()
    {
        UiThreadLoop::Handlers h;
        h.onIdle = [this](int) {
            ++idleCalls;
            // Reports more work for the first busyTurns calls. The check before the decrement
            // keeps the counter from falling below zero: at 1 it returns true and leaves 0, and
            // from then on it returns false.
            return busyTurns.load() > 0 && busyTurns-- > 0;
        };
        h.onMessage = [this](int message) {
            // Called on the loop's thread while the test reads the same vector.
            std::lock_guard lock(mutex);
            messages.push_back(message);
        };
        h.afterEvents = [this] { ++afterEvents; };
        h.exitInstance = [] { return 7u; };
        return h;
    }
};

TEST(UiThreadLoop, IdleLoopWaitsForEventsAndRunsAgainWhileBusy)
{
    LoopRun run;
    run.busyTurns = 50;
    run.Start(run.Counting());
    ASSERT_TRUE(zk::test::WaitUntil([&] { return run.busyTurns.load() <= 0; }, 2000, 1));
    const int afterBusy = run.idleCalls.load();
    QThread::msleep(350);
    // Idle turns after the busy ones: one per wait of at most 100 ms.
    const int idleTurns = run.idleCalls.load() - afterBusy;
    // 350 ms with waits of up to 100 ms gives about three or four turns. The range allows for
    // scheduling, while a loop that spun without waiting would go far above it.
    EXPECT_GE(idleTurns, 2);
    EXPECT_LE(idleTurns, 6);
    run.loop->Quit();
    ASSERT_TRUE(run.thread->Join(1000));
    EXPECT_EQ(run.thread->ExitCode(), 7u);
}

TEST(UiThreadLoop, PostedMessagesArriveInOrderAndWakeTheLoopAtOnce)
{
    LoopRun run;
    run.Start(run.Counting());
    ASSERT_TRUE(zk::test::WaitUntil([&] { return run.idleCalls.load() > 0; }, 2000, 1));
    // Gives the loop time to finish its idle turn and start waiting, so the posts below have to
    // wake it.
    QThread::msleep(30);
    QElapsedTimer timer;
    timer.start();
    run.loop->PostThreadMessage(874);
    run.loop->PostThreadMessage(875);
    ASSERT_TRUE(zk::test::WaitUntil(
        [&] {
            std::lock_guard lock(run.mutex);
            return run.messages.size() == 2;
        },
        2000, 1));
    // Well below the 100 ms an idle wait may last, so the messages did not just wait for it to run
    // out.
    EXPECT_LT(timer.elapsed(), 50);
    {
        std::lock_guard lock(run.mutex);
        EXPECT_EQ(run.messages, (std::vector<int> {874, 875}));
    }
    timer.restart();
    run.loop->Quit();
    ASSERT_TRUE(run.thread->Join(1000));
    EXPECT_LT(timer.elapsed(), 50);
}

TEST(UiThreadLoop, FailedInitSkipsTheLoopButRunsExit)
{
    LoopRun run;
    UiThreadLoop::Handlers h = run.Counting();
    h.initInstance = [] { return false; };
    run.Start(h);
    ASSERT_TRUE(run.thread->Join(2000));
    EXPECT_EQ(run.idleCalls.load(), 0);
    // The exit code still comes from exitInstance, although the loop never ran.
    EXPECT_EQ(run.thread->ExitCode(), 7u);
}

TEST(UiThreadLoop, QuitBeforeRunEndsAtOnce)
{
    LoopRun run;
    // The request has to be remembered, since no loop is running yet to receive it.
    run.loop->Quit();
    run.Start(run.Counting());
    ASSERT_TRUE(run.thread->Join(1000));
    EXPECT_EQ(run.idleCalls.load(), 0);
}

} // namespace
