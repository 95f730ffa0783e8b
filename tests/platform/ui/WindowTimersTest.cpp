#include "platform/ui/WindowTimers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zk {
namespace {

// Runs the event loop until done() holds or limitMs pass; returns done().
bool RunEventsUntil(const std::function<bool()>& done, int limitMs = 10000)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

void RunEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void OnOtherThread(const std::function<void()>& fn)
{
    std::thread(fn).join();
}

// Counts deliveries per id; everything here is touched on the GUI thread only.
class CountingTarget : public TimerTarget {
public:
    void OnTimer(unsigned id) override
    {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            ++wrongThread;
        ++counts[id];
        if (then)
            then(id);
    }
    int Count(unsigned id) const
    {
        auto it = counts.find(id);
        return it == counts.end() ? 0 : it->second;
    }

    std::map<unsigned, int> counts;
    int wrongThread = 0;
    std::function<void(unsigned)> then;
};

enum class Caller { GuiThread, OtherThread };

void Call(Caller caller, const std::function<void()>& fn)
{
    if (caller == Caller::GuiThread)
        fn();
    else
        OnOtherThread(fn);
}

TEST(WindowTimersTest, TimersArmedFromManyThreadsFireOnTheGuiThread)
{
    constexpr unsigned kThreads = 16;
    CountingTarget target;
    const TimerHandle handle = target.Handle();
    std::latch start(kThreads + 1);
    std::atomic<unsigned> armed {0};
    {
        std::vector<std::jthread> threads;
        for (unsigned id = 1; id <= kThreads; ++id) {
            threads.emplace_back([&, id] {
                start.arrive_and_wait();
                if (handle.SetTimer(id, 1 + id % 20))
                    ++armed;
            });
        }
        start.arrive_and_wait();
    }
    ASSERT_EQ(armed.load(), kThreads);

    EXPECT_TRUE(RunEventsUntil([&] {
        for (unsigned id = 1; id <= kThreads; ++id) {
            if (target.Count(id) < 3)
                return false;
        }
        return true;
    })) << "not every timer fired repeatedly";
    EXPECT_EQ(target.wrongThread, 0);
    EXPECT_EQ(target.counts.size(), kThreads) << "an id that was never armed fired";
    for (unsigned id = 1; id <= kThreads; ++id)
        EXPECT_TRUE(target.KillTimer(id));
}

TEST(WindowTimersTest, RearmingReplacesTheEarlierArming)
{
    for (Caller caller : {Caller::GuiThread, Caller::OtherThread}) {
        SCOPED_TRACE(caller == Caller::GuiThread ? "GUI thread" : "other thread");
        CountingTarget target;
        const TimerHandle handle = target.Handle();

        // A long arming replaced by a short one fires at the short interval.
        Call(caller, [&] {
            handle.SetTimer(1, 600000);
            handle.SetTimer(1, 10);
        });
        EXPECT_TRUE(RunEventsUntil([&] { return target.Count(1) >= 2; }));

        // Re-armed with a long interval, the short arming must stop at once, even
        // before the GUI thread has restarted its Qt timer.
        Call(caller, [&] { handle.SetTimer(1, 600000); });
        const int before = target.Count(1);
        RunEventsFor(100);
        EXPECT_EQ(target.Count(1), before);
        EXPECT_TRUE(target.KillTimer(1));
    }
}

TEST(WindowTimersTest, KillTimerStopsDelivery)
{
    for (Caller caller : {Caller::GuiThread, Caller::OtherThread}) {
        SCOPED_TRACE(caller == Caller::GuiThread ? "GUI thread" : "other thread");
        CountingTarget target;
        const TimerHandle handle = target.Handle();
        ASSERT_TRUE(target.SetTimer(7, 5));
        ASSERT_TRUE(target.SetTimer(8, 5));
        ASSERT_TRUE(RunEventsUntil([&] { return target.Count(7) >= 2; }));

        bool killed = false, again = true, unknown = true;
        Call(caller, [&] {
            killed = handle.KillTimer(7);
            again = handle.KillTimer(7);
            unknown = handle.KillTimer(99);
        });
        EXPECT_TRUE(killed);
        EXPECT_FALSE(again) << "the id was no longer armed";
        EXPECT_FALSE(unknown);
        const int before = target.Count(7);
        const int otherBefore = target.Count(8);
        RunEventsFor(100);
        EXPECT_EQ(target.Count(7), before) << "OnTimer after KillTimer returned";
        EXPECT_GT(target.Count(8), otherBefore) << "killing one id stopped another";

        // Armed and killed before the GUI thread applied either: never fires.
        Call(caller, [&] {
            handle.SetTimer(9, 5);
            handle.KillTimer(9);
        });
        RunEventsFor(50);
        EXPECT_EQ(target.Count(9), 0);
        target.KillTimer(8);
    }
}

TEST(WindowTimersTest, ChangeFromAnotherThreadStopsATimerAlreadyDue)
{
    // Both timers are overdue when the loop runs, so Qt fires them in one round.
    // The first delivery has another thread change the second timer; the change
    // reaches the GUI thread only as a queued event after that round, so only
    // the check before OnTimer can keep the second timer from firing.
    struct Case {
        const char* name;
        std::function<void(const TimerHandle&, unsigned)> change;
    };
    const Case cases[] = {
        {"KillTimer", [](const TimerHandle& handle, unsigned id) { handle.KillTimer(id); }},
        {"re-arming SetTimer",
            [](const TimerHandle& handle, unsigned id) { handle.SetTimer(id, 600000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingTarget target;
        const TimerHandle handle = target.Handle();
        std::optional<unsigned> first;
        target.then = [&](unsigned id) {
            if (first)
                return;
            first = id;
            target.KillTimer(id);
            OnOtherThread([&] { c.change(handle, id == 1 ? 2 : 1); });
        };
        ASSERT_TRUE(target.SetTimer(1, 10));
        ASSERT_TRUE(target.SetTimer(2, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        ASSERT_TRUE(RunEventsUntil([&] { return first.has_value(); }));
        RunEventsFor(50);
        EXPECT_EQ(target.Count(*first == 1 ? 2 : 1), 0);
        target.KillTimer(1);
        target.KillTimer(2);
    }
}

TEST(WindowTimersTest, KillTimerInsideOnTimerMakesAOneShot)
{
    CountingTarget target;
    target.then = [&](unsigned id) { target.KillTimer(id); };
    ASSERT_TRUE(target.SetTimer(3, 5));
    ASSERT_TRUE(RunEventsUntil([&] { return target.Count(3) == 1; }));
    RunEventsFor(60);
    EXPECT_EQ(target.Count(3), 1);
}

TEST(WindowTimersTest, DestroyedTargetDropsLateCalls)
{
    constexpr unsigned kThreads = 8;
    auto target = std::make_unique<CountingTarget>();
    const TimerHandle handle = target->Handle();
    std::atomic<unsigned> sawDrop {0};
    ASSERT_TRUE(target->SetTimer(0, 10));
    // Each thread keeps re-arming and killing its own id, which therefore never
    // gets to fire; id 0 shows that the GUI thread keeps delivering meanwhile.
    std::vector<std::jthread> threads;
    for (unsigned i = 1; i <= kThreads; ++i) {
        threads.emplace_back([&, i](std::stop_token stop) {
            bool dropped = false;
            while (!stop.stop_requested()) {
                const bool set = handle.SetTimer(i, 10);
                handle.KillTimer(i);
                if (!set && !dropped) {
                    dropped = true;
                    ++sawDrop;
                }
                std::this_thread::yield();
            }
        });
    }
    ASSERT_TRUE(RunEventsUntil([&] { return target->Count(0) >= 2; }));

    target.reset();
    EXPECT_FALSE(handle.IsAlive());
    // The threads keep calling; their calls are dropped, and nothing is delivered
    // to the destroyed target (AddressSanitizer watches this).
    EXPECT_TRUE(RunEventsUntil([&] { return sawDrop == kThreads; }));
    RunEventsFor(50);
    threads.clear(); // asks each thread to stop, then joins it
    EXPECT_FALSE(handle.SetTimer(1, 10));
    EXPECT_FALSE(handle.KillTimer(1));
    EXPECT_FALSE(TimerHandle().SetTimer(1, 10)) << "an empty handle";
}

// Destroys itself from its first OnTimer, as a window may close from a timer.
class SelfDestroyingTarget : public TimerTarget {
public:
    SelfDestroyingTarget(std::unique_ptr<TimerTarget>& owner, int& fired)
        : m_owner(owner)
        , m_fired(fired)
    {
    }
    void OnTimer(unsigned) override
    {
        ++m_fired;
        m_owner.reset(); // the last thing this object does
    }

private:
    std::unique_ptr<TimerTarget>& m_owner;
    int& m_fired;
};

TEST(WindowTimersTest, TargetMayDestroyItselfFromOnTimer)
{
    int fired = 0;
    std::unique_ptr<TimerTarget> owner;
    owner = std::make_unique<SelfDestroyingTarget>(owner, fired);
    const TimerHandle handle = owner->Handle();
    ASSERT_TRUE(owner->SetTimer(1, 5));
    ASSERT_TRUE(owner->SetTimer(2, 5));
    ASSERT_TRUE(RunEventsUntil([&] { return !owner; }));
    RunEventsFor(50);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(handle.IsAlive());
}

TEST(WindowTimersTest, HandlerFormAndTheMinimumInterval)
{
    std::vector<unsigned> seen;
    TimerTarget target([&](unsigned id) { seen.push_back(id); });
    // Handlers are plain calls: tests drive them without any timer.
    target.OnTimer(42);
    EXPECT_EQ(seen, std::vector<unsigned> {42});
    seen.clear();

    ASSERT_TRUE(target.SetTimer(5, 1));
    RunEventsFor(200);
    target.KillTimer(5);
    EXPECT_GE(seen.size(), 1u);
    EXPECT_LE(seen.size(), 30u) << "a 1 ms timer runs at the 10 ms minimum";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 5u), static_cast<long>(seen.size()));
}

TEST(WindowTimersTest, ArmedIntervalReportsWhatIsArmedNow)
{
    for (Caller caller : {Caller::GuiThread, Caller::OtherThread}) {
        SCOPED_TRACE(caller == Caller::GuiThread ? "GUI thread" : "other thread");
        auto target = std::make_unique<CountingTarget>();
        const TimerHandle handle = target->Handle();
        EXPECT_EQ(handle.ArmedInterval(3), std::nullopt);
        Call(caller, [&] {
            handle.SetTimer(3, 600000);
            handle.SetTimer(4, 1); // clamped to the minimum
        });
        // Known at once, before the GUI thread has applied the change.
        EXPECT_EQ(target->ArmedInterval(3), 600000u);
        EXPECT_EQ(handle.ArmedInterval(4), kTimerMinimumMs);
        Call(caller, [&] { handle.KillTimer(4); });
        EXPECT_EQ(handle.ArmedInterval(4), std::nullopt);
        EXPECT_EQ(handle.ArmedInterval(3), 600000u);
        target.reset();
        EXPECT_EQ(handle.ArmedInterval(3), std::nullopt);
    }
}

} // namespace
} // namespace zk
