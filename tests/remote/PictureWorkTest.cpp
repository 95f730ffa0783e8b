// The bound on pictures made for single requests: turns shared round robin
// by client, a turn kept for small pictures, waits that end at their
// time-out or when the caller is gone, and large buffers given back once a
// burst is over.
#include "remote/PictureWork.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using zk::web::PictureAsk;
using zk::web::PictureWork;

constexpr uint64_t kLarge = 4096 * 4096;
constexpr uint64_t kSmall = 320 * 240;

// A large picture of a client of its own (numbered apart from the callers').
PictureAsk Alone(uint64_t n)
{
    return {1000 + n, kLarge};
}

// Callers entering one at a time (each queued before the next comes), each
// writing down its number when it has its turn and holding the turn until
// it is let go.
class Callers {
public:
    Callers(PictureWork& work, zk::Clock& clock)
        : m_work(work)
        , m_clock(clock)
    {
    }
    ~Callers()
    {
        LetGoAll();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    // A caller of a client of its own (its number) asking for a large
    // picture.
    void Come(uint32_t timeoutMs, std::function<bool()> gone = {})
    {
        Ask({m_threads.size(), kLarge}, timeoutMs, std::move(gone));
    }
    void Ask(PictureAsk ask, uint32_t timeoutMs = PictureWork::kTurnWaitMs,
        std::function<bool()> gone = {})
    {
        const size_t waiting = m_work.Waiting();
        const size_t had = Count();
        const int number = int(m_threads.size());
        m_threads.emplace_back([this, number, ask, timeoutMs, gone] {
            PictureWork::Turn turn = m_work.Enter(m_clock, ask, timeoutMs, gone);
            std::unique_lock lock(m_mutex);
            m_order.push_back(turn ? number : -1 - number);
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_all || m_letGo.count(number) != 0; });
        });
        // Queued, or served at once.
        ASSERT_TRUE(
            zk::test::WaitUntil([&] { return m_work.Waiting() > waiting || Count() > had; }));
    }
    // Lets caller `number` end its turn.
    void LetGo(int number)
    {
        std::lock_guard lock(m_mutex);
        m_letGo.insert(number);
        m_changed.notify_all();
    }
    void LetGoAll()
    {
        std::lock_guard lock(m_mutex);
        m_all = true;
        m_changed.notify_all();
    }
    // What the callers got so far: their numbers in the order they had a
    // turn, -1 - number for one whose wait ended without one.
    std::vector<int> Order(size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_order.size() >= count; });
        return m_order;
    }
    size_t Count()
    {
        std::lock_guard lock(m_mutex);
        return m_order.size();
    }

private:
    PictureWork& m_work;
    zk::Clock& m_clock;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_order;
    std::set<int> m_letGo;
    bool m_all = false;
};

TEST(PictureWork, AtMostItsSlotsAtOnceAndClientsOfOneRequestEachInTheOrderTheyCame)
{
    zk::TestClock clock;
    PictureWork work(2, [] {});
    PictureWork::Turn first = work.Enter(clock, Alone(0), 0);
    PictureWork::Turn second = work.Enter(clock, Alone(1), 0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(work.Busy(), 2u);
    // A third caller that will not wait has none.
    EXPECT_FALSE(work.Enter(clock, Alone(2), 0));

    Callers callers(work, clock);
    for (int i = 0; i < 3; ++i)
        callers.Come(PictureWork::kTurnWaitMs);
    EXPECT_TRUE(callers.Order(0).empty());
    first.End();
    EXPECT_EQ(callers.Order(1), (std::vector<int> {0}));
    second.End();
    EXPECT_EQ(callers.Order(2), (std::vector<int> {0, 1}));
    EXPECT_EQ(work.Busy(), 2u);
    EXPECT_EQ(work.Waiting(), 1u);
}

TEST(PictureWork, AWaitEndsAtItsTimeOutOrWhenItsCallerIsGoneAndTheNextMovesUp)
{
    zk::TestClock clock;
    PictureWork work(1, [] {});
    PictureWork::Turn held = work.Enter(clock, Alone(0), 0);
    ASSERT_TRUE(held);
    std::atomic<bool> gone {false};
    Callers callers(work, clock);
    callers.Come(1000); // 0: times out
    callers.Come(PictureWork::kTurnWaitMs, [&] { return gone.load(); }); // 1: goes
    callers.Come(PictureWork::kTurnWaitMs); // 2: has the turn after them
    ASSERT_TRUE(clock.WaitForSleepers(3));
    clock.Advance(1000);
    EXPECT_EQ(callers.Order(1), (std::vector<int> {-1}));
    // The one that is gone leaves at its next look.
    gone = true;
    ASSERT_TRUE(zk::test::WaitUntil([&] {
        clock.Advance(PictureWork::kCheckMs);
        return callers.Count() >= 2;
    }));
    EXPECT_EQ(callers.Order(2), (std::vector<int> {-1, -2}));
    EXPECT_EQ(work.Waiting(), 1u);
    held.End();
    EXPECT_EQ(callers.Order(3), (std::vector<int> {-1, -2, 2}));
}

TEST(PictureWork, AClientHoldsOneTurnAndWaitsBehindTheOtherClientsFirstRequests)
{
    zk::TestClock clock;
    PictureWork work(2, [] {});
    Callers callers(work, clock);
    // Client 7 asks four times at once: one turn, though another is free.
    const uint64_t greedy = 7;
    PictureWork::Turn first = work.Enter(clock, {greedy, kLarge}, 0);
    ASSERT_TRUE(first);
    for (int i = 0; i < 3; ++i)
        callers.Ask({greedy, kLarge}); // callers 0, 1, 2
    EXPECT_EQ(work.Busy(), 1u);
    // Two other clients come after all of them; one has the free turn.
    callers.Ask({20, kLarge}); // caller 3
    EXPECT_EQ(callers.Order(1), (std::vector<int> {3}));
    callers.Ask({21, kLarge}); // caller 4
    // The greedy client's turn ends: the client that waits has it first.
    first.End();
    EXPECT_EQ(callers.Order(2), (std::vector<int> {3, 4}));
    // Then the greedy client, one request at a time, while client 20 comes
    // back with a second request: the turns alternate between the two.
    callers.LetGo(3);
    EXPECT_EQ(callers.Order(3), (std::vector<int> {3, 4, 0}));
    callers.Ask({20, kLarge}); // caller 5
    callers.LetGo(0);
    EXPECT_EQ(callers.Order(4), (std::vector<int> {3, 4, 0, 5}));
    callers.LetGo(5);
    EXPECT_EQ(callers.Order(5), (std::vector<int> {3, 4, 0, 5, 1}));
}

TEST(PictureWork, ASmallPictureNeverWaitsBehindLargeOnesAndABusyWaitEndsSoon)
{
    zk::TestClock clock;
    PictureWork work(2, [] {});
    PictureWork::Turn held[] = {work.Enter(clock, Alone(0), 0), work.Enter(clock, Alone(1), 0)};
    Callers callers(work, clock);
    // Whatever fails, the waits end before the callers are joined.
    const std::shared_ptr<void> timeOut(
        nullptr, [&](void*) { clock.Advance(PictureWork::kTurnWaitMs); });
    for (int i = 0; i < 40; ++i)
        callers.Ask({uint64_t(i), kLarge}); // 0..39: wait
    // A small picture has the kept turn at once, the next one after it,
    // ahead of every large picture waiting.
    PictureWork::Turn small = work.Enter(clock, {100, PictureWork::kSmallPixels}, 0);
    ASSERT_TRUE(small);
    callers.Ask({101, kSmall}); // 40
    EXPECT_EQ(work.Busy(), 3u);
    small.End();
    EXPECT_EQ(callers.Order(1), (std::vector<int> {40}));
    callers.LetGo(40);
    ASSERT_TRUE(zk::test::WaitUntil([&] { return work.Busy() == 2u; }));
    // A picture just over the small size waits with the large ones; none
    // has a turn in time, and they are told after kTurnWaitMs, not a minute.
    callers.Ask({102, PictureWork::kSmallPixels + 1}); // 41
    EXPECT_LE(PictureWork::kTurnWaitMs, 5000u);
    ASSERT_TRUE(clock.WaitForSleepers(41));
    clock.Advance(PictureWork::kTurnWaitMs);
    const std::vector<int> order = callers.Order(42);
    ASSERT_EQ(order.size(), 42u);
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(order[i], 0) << i;
    EXPECT_EQ(work.Waiting(), 0u);
}

// The size of a JPEG as its header gives it; 0 when it is none.
std::pair<int, int> JpegSize(const std::vector<uint8_t>& jpeg)
{
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    const bool read = tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height,
                          &subsampling, &colours)
        == 0;
    tjDestroy(decoder);
    return read ? std::pair(width, height) : std::pair(0, 0);
}

TEST(PictureWork, TheHeapIsTrimmedOnceNoTurnIsHeldAfterALargePicture)
{
    int trims = 0;
    PictureWork work(2, [&trims] { ++trims; });
    std::vector<uint8_t> small(120 * 90 * 4, 0x80);
    const auto encode = [&](PictureWork::Turn& turn, int side) {
        std::vector<uint8_t> jpeg;
        EXPECT_TRUE(turn.Encoder().Encode(small.data(), 120, 90, side, side, 100, jpeg));
        EXPECT_EQ(JpegSize(jpeg), std::pair(side, side));
    };
    PictureWork::Turn large = work.Enter(zk::SystemClock(), Alone(0), 0);
    PictureWork::Turn other = work.Enter(zk::SystemClock(), Alone(1), 0);
    encode(large, 4096);
    large.End();
    EXPECT_EQ(trims, 0); // a turn is still held
    other.End();
    EXPECT_EQ(trims, 1);

    // The encoder that gave its buffers back makes the next large picture
    // as well; small pictures keep theirs and cost no trim.
    for (const auto& [side, expected] :
        {std::pair {4096, 2}, std::pair {640, 2}, std::pair {4096, 3}}) {
        PictureWork::Turn turn = work.Enter(zk::SystemClock(), Alone(0), 0);
        encode(turn, side);
        turn.End();
        EXPECT_EQ(trims, expected) << side;
    }
}

} // namespace
