/*
 * Tests worker threads from their suspended start through Resume, bounded joins, abandonment and
 * destruction, along with thread names and waiting for named threads to end. Most bodies wait on
 * an event in a shared Blocker, so a test decides when its thread may finish. That shared state is
 * reference counted because an abandoned thread goes on running after its WorkerThread object is
 * gone. Warnings are captured through a Qt message handler to count what an abandoned thread logs.
 */
#include "platform/threads/Threads.h"

#include "platform/sync/Sync.h"

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk {
namespace {

// Collects qWarning texts while in scope.
class CapturedWarnings {
public:
    CapturedWarnings()
    {
        {
            std::lock_guard lock(s_mutex);
            // Cleared before the handler is installed, so a message from an earlier scope cannot
            // count towards this one.
            s_texts.clear();
        }
        // The previous handler is kept in a static, so only one instance may exist at a time. A
        // nested one would overwrite it with Handle, and the original could not be restored.
        s_previous = qInstallMessageHandler(&CapturedWarnings::Handle);
    }
    ~CapturedWarnings() { qInstallMessageHandler(s_previous); }

    std::vector<std::string> Texts()
    {
        // Returns a copy made under the lock, since another thread may log while the caller reads.
        std::lock_guard lock(s_mutex);
        return s_texts;
    }

private:
    // The message type is ignored, so a debug or info message logged in scope is collected too and
    // would change the counts the tests compare. Nothing is passed on to the previous handler.
    static void Handle(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard lock(s_mutex);
        s_texts.push_back(text.toStdString());
    }

    // These are static because Qt takes a plain function pointer, which cannot carry an object.
    // The mutex is needed because messages can come from any thread.
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_texts;
    static inline QtMessageHandler s_previous = nullptr;
};

// What a body that must be ended from outside shares with the test: it outlives
// the WorkerThread object when the thread is abandoned.
struct Blocker {
    // Manual reset keeps a Set that comes before the wait, so a test may release the body before
    // it has even started.
    Event release {EventReset::Manual};
    Event ended {EventReset::Manual};
    std::atomic<bool> bodyRan {false};
};

WorkerThread::Body BlockingBody(std::shared_ptr<Blocker> blocker, uint32_t exitCode)
{
    // The lambda holds its own shared_ptr, so the Blocker lives for as long as the thread still
    // has its body.
    return [blocker, exitCode] {
        blocker->bodyRan = true;
        // Bounded, so a failing test cannot leave it behind forever.
        blocker->release.Wait(60000);
        blocker->ended.Set();
        return exitCode;
    };
}

TEST(WorkerThreadTest, StartsSuspendedAndRunsOnlyAfterResume)
{
    auto blocker = std::make_shared<Blocker>();
    WorkerThread thread("suspended", BlockingBody(blocker, 7));
    // Released in advance, so a body that started too early would run straight through and set
    // bodyRan during the 30 ms join below.
    blocker->release.Set();

    EXPECT_TRUE(thread.IsStillActive()) << "a suspended thread counts as active";
    EXPECT_FALSE(thread.Join(30));
    EXPECT_FALSE(blocker->bodyRan) << "the body ran before Resume";
    // The exit code tests false until the body has returned, and afterwards holds the value it
    // returned.
    EXPECT_FALSE(thread.ExitCode());

    ASSERT_TRUE(thread.Resume());
    EXPECT_FALSE(thread.Resume()) << "a second Resume starts nothing";
    ASSERT_TRUE(thread.Join(10000));
    EXPECT_TRUE(blocker->bodyRan);
    EXPECT_FALSE(thread.IsStillActive());
    EXPECT_EQ(thread.ExitCode(), 7u);
    EXPECT_TRUE(thread.Join(0)) << "joining an ended thread again";
}

TEST(WorkerThreadTest, BoundedJoinOfAThreadThatDoesNotEnd)
{
    auto blocker = std::make_shared<Blocker>();
    WorkerThread thread("blocked", BlockingBody(blocker, 3));
    ASSERT_TRUE(thread.Resume());

    const uint64_t start = TickMs();
    EXPECT_FALSE(thread.Join(30));
    EXPECT_GE(TickMs() - start, 30u);
    EXPECT_TRUE(thread.IsStillActive());
    EXPECT_FALSE(thread.ExitCode());

    blocker->release.Set();
    ASSERT_TRUE(thread.Join(10000));
    EXPECT_FALSE(thread.IsStillActive());
    EXPECT_EQ(thread.ExitCode(), 3u);
}

TEST(WorkerThreadTest, AbandonedThreadLogsAndKeepsWhatItSharesAlive)
{
    auto blocker = std::make_shared<Blocker>();
    // Observes the Blocker without keeping it alive, so its expiry shows that the last owner let
    // go.
    std::weak_ptr<Blocker> watch = blocker;
    CapturedWarnings warnings;
    {
        WorkerThread thread("abandoned", BlockingBody(blocker, 0));
        ASSERT_TRUE(thread.Resume());
        EXPECT_FALSE(thread.JoinOrAbandon(20, "camera 3 capture thread did not stop"));
        EXPECT_TRUE(thread.IsStillActive()) << "state stays queryable after an abandon";
        EXPECT_FALSE(thread.Join(0));
    }
    // One warning in total: the object's destructor, which ran at the end of the block, must not
    // log a second time after JoinOrAbandon did.
    ASSERT_EQ(warnings.Texts().size(), 1u);
    EXPECT_NE(warnings.Texts()[0].find("camera 3 capture thread did not stop"), std::string::npos);
    EXPECT_NE(warnings.Texts()[0].find("abandoned"), std::string::npos);

    // The thread is still running with its own reference; end it and wait until
    // it has dropped that reference (ASan reports any use of freed state).
    Event& ended = blocker->ended;
    blocker->release.Set();
    ASSERT_TRUE(ended.Wait(10000));
    // Must come after the wait, because ended refers into the Blocker. From here on only the
    // thread's references keep it alive.
    blocker.reset();
    const uint64_t start = TickMs();
    // The body sets ended before its lambda is destroyed, so the reference may last a little
    // longer and has to be polled for.
    while (!watch.expired() && TickMs() - start < 10000)
        std::this_thread::yield();
    EXPECT_TRUE(watch.expired()) << "the thread did not release what its body captured";
}

TEST(WorkerThreadTest, DestructorWaitsOnlyItsBoundThenDetaches)
{
    TestClock clock;
    auto blocker = std::make_shared<Blocker>();
    CapturedWarnings warnings;
    // Only the WorkerThread gets the test clock. The Blocker's events use the default one, so
    // advancing time ends the destructor's join but not the body's own wait.
    auto thread = std::make_unique<WorkerThread>("stuck", BlockingBody(blocker, 0), clock);
    ASSERT_TRUE(thread->Resume());

    // The reset below blocks this thread inside the destructor, so a helper has to move time. It
    // waits until the destructor sleeps, otherwise the advance could come before the join has a
    // deadline.
    std::jthread advance([&] {
        if (clock.WaitForSleepers(1))
            clock.Advance(WorkerThread::kDestroyJoinMs);
    });
    thread.reset();
    advance.join();
    EXPECT_EQ(clock.NowMs(), WorkerThread::kDestroyJoinMs);
    EXPECT_EQ(warnings.Texts().size(), 1u);

    // The detached body is still waiting, so it is let go and seen to finish before the test
    // returns.
    blocker->release.Set();
    EXPECT_TRUE(blocker->ended.Wait(10000));
}

TEST(WorkerThreadTest, JoinFromItsOwnThreadDoesNotDeadlock)
{
    std::unique_ptr<WorkerThread> thread;
    Event created(EventReset::Manual);
    std::atomic<int> selfJoin {-1};
    std::atomic<int> isCurrent {-1};
    thread = std::make_unique<WorkerThread>("self join", [&] {
        // The body reads the thread pointer, so it must not go on before the assignment is
        // complete. Set is called only after that.
        created.Wait(10000);
        isCurrent = thread->IsCurrentThread();
        selfJoin = thread->Join(10000);
        return 0u;
    });
    created.Set();
    ASSERT_TRUE(thread->Resume());
    ASSERT_TRUE(thread->Join(10000));
    EXPECT_EQ(isCurrent.load(), 1);
    // Joining itself has to fail, as the thread cannot end while it waits for its own end.
    EXPECT_EQ(selfJoin.load(), 0);
    EXPECT_FALSE(thread->IsCurrentThread());
}

TEST(WorkerThreadTest, NamesTheThreadWithinTheSystemLimit)
{
    struct Case {
        std::string name, expected;
    };
    const Case cases[] = {
        {"cam", "cam"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"CameraThread-Front-Door", "CameraThread-Fr"},
        // U+00DC takes two bytes and would straddle the limit: it is left out.
        {"abcdefghijklmn\xC3\x9C", "abcdefghijklmn"},
    };
    for (const Case& c : cases) {
        // Written by the worker and read only after Join has reported its end, so it needs no
        // lock.
        std::string seen;
        WorkerThread thread(c.name, [&seen] {
            seen = CurrentThreadName();
            return 0u;
        });
        // The object keeps the full name; only the name the system stores is cut to 15 bytes.
        EXPECT_EQ(thread.Name(), c.name);
        ASSERT_TRUE(thread.Resume());
        ASSERT_TRUE(thread.Join(10000));
        EXPECT_EQ(seen, c.expected);
    }
}

// A thread another library starts and ends: named, no handle to join. Names
// longer than the system keeps are matched on what it keeps.
TEST(ThreadNamesTest, WaitForThreadsNamedToEndSeesAThreadUntilItHasEnded)
{
    const std::string name = "zk-named-end-wait-case";
    Event named(EventReset::Manual), release(EventReset::Manual);
    std::thread other([&] {
        SetCurrentThreadName(name);
        named.Set();
        release.Wait(60000);
    });
    // Until the name is set, a search would find no such thread and report it as ended.
    ASSERT_TRUE(named.Wait(10000));
    EXPECT_FALSE(WaitForThreadsNamedToEnd(name, 0));
    // The full name has 22 bytes, so the system keeps zk-named-end-wa. Searching for those 15
    // bytes must find the same thread.
    EXPECT_FALSE(WaitForThreadsNamedToEnd(name.substr(0, 15), 0));
    // A name that no thread carries counts as already ended.
    EXPECT_TRUE(WaitForThreadsNamedToEnd("zk-no-such-one", 0));
    release.Set();
    other.join();
    EXPECT_TRUE(WaitForThreadsNamedToEnd(name, 0));
}

} // namespace
} // namespace zk
