// The pacing thread: its pure rules by tables, and its rounds against fake
// hooks with the times given by the test.
#include "camera/CapThread.h"
#include "camera/CameraStartSettings.h"
#include "camera/FGCB.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include <atomic>
#include <cstring>
#include <map>

namespace {

TEST(CapThreadPresets, ListAndOrder)
{
    struct Case {
        const char* text;
        QStringList presets;
    };
    // An entry counts only if a newline ends it, so "last" in the third case is dropped. Empty
    // lines and entries ending in a hyphen are skipped too, which leaves nothing of "-\n\n".
    for (const Case& c : std::vector<Case> {
             {"1\n2\n3\n", {"1", "2", "3"}},
             {"1\n2-\n3\n", {"1", "3"}},
             {"1\n\nHome\nlast", {"1", "Home"}},
             {"", {}},
             {"-\n\n", {}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParsePresetList(QString::fromLatin1(c.text)), c.presets);
    }

    struct Order {
        int count;
        bool reverse;
        std::vector<int> indexes;
    };
    // Back and forth turns at the ends without repeating them: 0, 1, 2, 1, 0. With two presets
    // both orders give the same sequence, and with one the index stays 0.
    for (const Order& o : std::vector<Order> {
             {3, false, {0, 1, 2, 0, 1, 2, 0}},
             {3, true, {0, 1, 2, 1, 0, 1, 2, 1}},
             {2, false, {0, 1, 0, 1}},
             {2, true, {0, 1, 0, 1}},
             {1, false, {0, 0, 0}},
             {1, true, {0, 0, 0}},
         }) {
        SCOPED_TRACE(testing::Message() << o.count << (o.reverse ? " back and forth" : " round"));
        // The cycler remembers its position between calls, and its direction when going back and
        // forth, so each case needs a fresh one.
        PresetCycler cycler;
        std::vector<int> got;
        for (size_t i = 0; i < o.indexes.size(); ++i)
            got.push_back(cycler.Next(o.count, o.reverse));
        EXPECT_EQ(got, o.indexes);
    }
}

TEST(CapThreadPresets, MoveGate)
{
    CapThreadSettings s;
    s.cycle = true;
    s.presets = {"1", "2"};
    s.cycleSec = 10;
    // Bit n stands for profile n: 0b110 has bits 1 and 2 set, so profile 3 is refused in the table
    // below.
    s.cycleProfiles = 0b0000'0110; // profiles 1 and 2
    struct Case {
        const char* what;
        bool cycle;
        bool delay;
        // Milliseconds since the last move; nullopt means there has been none, and then the move
        // is due without waiting.
        std::optional<uint64_t> since;
        int profile;
        bool motion;
        bool triggered;
        bool due;
    };
    // Most rows differ from the first in one value, so a failing row names the condition at fault.
    // The limit is inclusive: with 10 s set, 9999 ms is too early and 10000 ms is due. Motion and
    // trigger hold a move only while cycleDelay is set.
    for (const Case& c : std::vector<Case> {
             {"first move", true, true, std::nullopt, 1, false, false, true},
             {"9.999 s after", true, true, 9999, 1, false, false, false},
             {"10 s after", true, true, 10000, 1, false, false, true},
             {"cycling off", false, true, std::nullopt, 1, false, false, false},
             {"profile 0", true, true, std::nullopt, 0, false, false, false},
             {"inactive", true, true, std::nullopt, -1, false, false, false},
             {"profile 3 not listed", true, true, std::nullopt, 3, false, false, false},
             {"profile 2 listed", true, true, std::nullopt, 2, false, false, true},
             {"motion holds", true, true, std::nullopt, 1, true, false, false},
             {"trigger holds", true, true, std::nullopt, 1, false, true, false},
             {"no delay: motion", true, false, std::nullopt, 1, true, false, true},
             {"no delay: trigger", true, false, std::nullopt, 1, false, true, true},
         }) {
        SCOPED_TRACE(c.what);
        s.cycle = c.cycle;
        s.cycleDelay = c.delay;
        EXPECT_EQ(PresetMoveDue(s, c.since, c.profile, c.motion, c.triggered), c.due);
    }
    // The settings still hold the last row's values, under which a move was due, so only the empty
    // list can refuse it here.
    s.cycle = true;
    s.presets.clear();
    EXPECT_FALSE(PresetMoveDue(s, std::nullopt, 1, false, false));
}

TEST(CapThreadRules, ProfileFramesAndCard)
{
    struct Profile {
        int next, current;
        bool changes, startsOrStops;
    };
    // A current profile of -1 means the camera runs without video. Going from -1 to 0 is thus no
    // change and starts nothing, while -1 to 1 starts video. 0 to 0 is no profile change, yet it
    // asks for a stop because video is still running; 0 to 1 needs no start for the same reason.
    for (const Profile& p : std::vector<Profile> {
             {1, 1, false, false},
             {2, 1, true, false},
             {0, 1, true, true},
             {0, 0, false, true},
             {0, -1, false, false},
             {1, -1, true, true},
             {1, 0, true, false},
         }) {
        SCOPED_TRACE(testing::Message() << p.current << " -> " << p.next);
        EXPECT_EQ(ProfileChanges(p.next, p.current), p.changes);
        EXPECT_EQ(VideoStartsOrStops(p.next, p.current), p.startsOrStops);
    }

    // 200 ms frames: the first is due at the start, each next one half an
    // interval after its own time.
    EXPECT_EQ(FramesDue(1000, 1000, 200000), 1);
    EXPECT_EQ(FramesDue(1199, 1000, 200000), 1);
    EXPECT_EQ(FramesDue(1200, 1000, 200000), 2);
    // 3000 ms hold 15 intervals of 200 ms, and the frame at the start makes 16.
    EXPECT_EQ(FramesDue(4000, 1000, 200000), 16);
    // An interval of zero gives no frames and must not be divided by.
    EXPECT_EQ(FramesDue(1000, 1000, 0), 0);
    // Counted in 64 bits: the count goes on after 35 minutes and after a
    // month.
    EXPECT_EQ(FramesDue(3600000, 0, 33333), 108002);
    // The cast is needed because 31 * 86400000 does not fit in an int. 2678400000 ms hold 80352803
    // whole intervals of 33333 us, and the first frame adds one.
    EXPECT_EQ(FramesDue(uint64_t(31) * 86400000, 0, 33333), 80352804);

    // The first millisecond at which the next frame is due, for intervals
    // that do and do not divide into milliseconds.
    for (const uint32_t intervalUs : {33333u, 40000u, 66666u, 200000u, 1000000u}) {
        for (int64_t count = 0; count < 100; ++count) {
            // FrameDueAtMs has to round up to a whole millisecond. With 33333 us and a count of 1
            // the frame falls at 33.333 ms: at 1033 only one frame is due, at 1034 there are two.
            // For count 0 the time before is 999, ahead of the start, where the unsigned
            // difference must not wrap into a large count.
            const uint64_t at = FrameDueAtMs(1000, intervalUs, count);
            EXPECT_LE(FramesDue(at - 1, 1000, intervalUs), count) << intervalUs << " " << count;
            EXPECT_GT(FramesDue(at, 1000, intervalUs), count) << intervalUs << " " << count;
        }
    }

    // The size follows from the byte count at two bytes a pixel: 0xA5000 is 675840 = 704 * 480 *
    // 2, and 0xC6000 is 811008 = 704 * 576 * 2. The 614400 bytes of 640 x 480 ask for no restart.
    EXPECT_EQ(CardRestartSize(0xA5000), QSize(704, 480));
    EXPECT_EQ(CardRestartSize(0xC6000), QSize(704, 576));
    EXPECT_EQ(CardRestartSize(640 * 480 * 2), std::nullopt);
    // The sleep is the frame interval less 23 ms and at least 5 ms: 200 gives 177, 28 gives
    // exactly 5. Shorter intervals must stay at 5 and not wrap below zero.
    EXPECT_EQ(CardSleepMs(200), 177u);
    EXPECT_EQ(CardSleepMs(28), 5u);
    EXPECT_EQ(CardSleepMs(20), 5u);
    EXPECT_EQ(CardSleepMs(0), 5u);

    // The flag matters for type 0 only, where it decides between the screen and no pull; type 2
    // gives None even with it set.
    EXPECT_EQ(PullModeOf(0, true), PullMode::Screen);
    EXPECT_EQ(PullModeOf(0, false), PullMode::None);
    EXPECT_EQ(PullModeOf(1, false), PullMode::Vfw);
    EXPECT_EQ(PullModeOf(3, false), PullMode::Card);
    EXPECT_EQ(PullModeOf(2, true), PullMode::None);
    EXPECT_EQ(PullModeOf(4, false), PullMode::None);
}

// A camera as the loop's hooks see it.
struct FakeCamera {
    int defaultProfile = 1;
    // Absent and 0 are different settings: with 0 an inactive schedule restarts the camera, while
    // absent it only loads profile 0.
    std::optional<uint32_t> inactiveVideo;
    std::optional<std::vector<uint8_t>> schedule;
    // Half a minute before 10:01, the minute at which the schedules below switch.
    QDateTime local = QDateTime(QDate(2024, 1, 7), QTime(10, 0, 30)); // a Sunday
    int profile = 1;
    bool motion = false;
    bool triggered = false;
    bool reload = false;
    bool procAmp = false;
    uint32_t intervalHns = 2000000; // 200 ms
    QSize frameSize {640, 480};
    std::vector<int> loaded;
    std::vector<uint32_t> holdOffs;
    QStringList ddePresets;
    std::vector<std::pair<unsigned, unsigned>> timers;
    int vfwGrabs = 0;
    int screenGrabs = 0;
    ScreenGrab screenGrab = ScreenGrab::Direct;
    bool displayReset = false;
    // The card's next picture (empty: none).
    std::vector<uint8_t> cardPicture;
    std::vector<std::array<qsizetype, 3>> cardPlanes; // offsets from the buffer
    std::vector<std::array<int, 3>> cardPitches;
    std::vector<QSize> storedSizes;
    // The buffer last passed to cardImage, kept so that plane pointers can be stored as offsets.
    const uint8_t* cardBuffer = nullptr;

    // The hooks capture this, so the camera must outlive the loop and stay where it is. In return,
    // a field that a test changes between rounds is seen by the next round.
    CapThreadHooks Hooks()
    {
        CapThreadHooks h;
        h.localTime = [this] { return local; };
        h.defaultProfile = [this] { return defaultProfile; };
        h.inactiveVideo = [this] { return inactiveVideo; };
        h.schedule = [this] { return schedule; };
        h.profile = [this] { return profile; };
        h.setProfile = [this](int p) { profile = p; };
        h.motion = [this] { return motion; };
        h.triggered = [this] { return triggered; };
        // Reads and clears the flag in one step, so one request leads to one reload.
        h.takeReloadMotion = [this] { return std::exchange(reload, false); };
        h.loadMotion = [this](int p) { loaded.push_back(p); };
        h.applyProcAmp = [this](int) { return procAmp; };
        h.holdOff = [this](uint32_t ms) { holdOffs.push_back(ms); };
        h.writeDdePreset = [this](const QString& p) { ddePresets.append(p); };
        h.armTimer = [this](unsigned id, unsigned ms) { timers.push_back({id, ms}); };
        h.intervalHns = [this] { return intervalHns; };
        h.grabVfwFrame = [this] { return ++vfwGrabs, true; };
        h.displayReset = [this] { return displayReset; };
        h.captureScreen = [this] { return ++screenGrabs, screenGrab; };
        h.createCardScaler = [] { return true; };
        // The size goes in as the buffer's capacity and comes out as the picture's length. No
        // picture, or one that doesn't fit, returns false and leaves both buffer and size
        // untouched.
        h.cardImage = [this](uint8_t* buffer, uint32_t& size) {
            cardBuffer = buffer;
            if (cardPicture.empty() || cardPicture.size() > size)
                return false;
            std::memcpy(buffer, cardPicture.data(), cardPicture.size());
            size = uint32_t(cardPicture.size());
            return true;
        };
        h.putCardPicture = [this](const uint8_t* const planes[3], const int pitches[3]) {
            cardPlanes.push_back(
                {planes[0] - cardBuffer, planes[1] - cardBuffer, planes[2] - cardBuffer});
            cardPitches.push_back({pitches[0], pitches[1], pitches[2]});
        };
        h.frameSize = [this] { return frameSize; };
        h.storeFrameSize = [this](QSize s) { storedSizes.push_back(s); };
        return h;
    }
};

// A schedule of profile `before` until `minute` of Sunday and `after` from
// it on.
std::vector<uint8_t> SwitchingSchedule(int before, int after, int minute)
{
    // One bit per minute in each of three planes, the profile's bit 0 in the first plane. Minute
    // 601 is bit 1 of byte 75, and profile 2 (binary 010) sets it in the second plane only. Three
    // planes hold profiles 0 to 7.
    std::vector<uint8_t> schedule(kScheduleBytes, 0);
    for (int m = 0; m < kScheduleMinutes; ++m) {
        const int profile = m < minute ? before : after;
        for (int plane = 0; plane < 3; ++plane) {
            if ((profile >> plane) & 1)
                schedule[size_t(plane * kSchedulePlaneBytes + m / 8)] |= uint8_t(1 << (m % 8));
        }
    }
    return schedule;
}

TEST(CapThreadLoopTest, PresetMovesWriteTheTextAndArmTheTimer)
{
    FakeCamera camera;
    CapThreadSettings s;
    s.cycle = true;
    s.cycleReverse = true;
    s.cycleSec = 10;
    // "Door-" is dropped by the parser, which leaves Gate, Yard and Roof to cycle through.
    s.presets = ParsePresetList(QStringLiteral("Gate\nDoor-\nYard\nRoof\n"));
    CapThreadLoop loop(s, PullMode::None, camera.Hooks(), 0);
    // Rounds come every half second but moves only every 10 s: at 0, 10, 20, 30 and 40 s, which
    // makes five.
    for (uint64_t t = 0; t <= 40000; t += 500)
        loop.Round(t);
    EXPECT_EQ(camera.ddePresets, QStringList({"Gate", "Yard", "Roof", "Yard", "Gate"}));
    ASSERT_EQ(camera.timers.size(), 5u);
    for (const auto& timer : camera.timers)
        EXPECT_EQ(timer, std::make_pair(1000u, 10u));

    // Motion holds the next move; profile 0 never moves.
    camera.motion = true;
    // 20 s after the last move one is overdue, so it is only motion that holds it back.
    loop.Round(60000);
    EXPECT_EQ(camera.ddePresets.size(), 5);
    camera.motion = false;
    camera.profile = 0;
    // Without a schedule the loop follows the default profile, so leaving this at 1 would switch
    // the camera back and let it move.
    camera.defaultProfile = 0;
    loop.Round(70000);
    loop.Round(80000);
    EXPECT_EQ(camera.ddePresets.size(), 5);
}

TEST(CapThreadLoopTest, ScheduleSwitchesTheProfileOrRestarts)
{
    constexpr int kMinute = 10 * 60 + 1; // Sunday 10:01
    {
        SCOPED_TRACE("defprofile without a schedule");
        FakeCamera camera;
        camera.defaultProfile = 3;
        camera.procAmp = true;
        CapThreadLoop loop({}, PullMode::None, camera.Hooks(), 0);
        EXPECT_EQ(loop.Round(0), CapThreadLoop::kOtherSleepMs);
        EXPECT_EQ(camera.profile, 3);
        EXPECT_EQ(camera.loaded, std::vector<int> {3});
        // The hold-off comes from applyProcAmp returning true; in the next block it returns false
        // and the same kind of switch records none.
        EXPECT_EQ(camera.holdOffs, std::vector<uint32_t> {2000});
        // At most one check a second.
        camera.defaultProfile = 4;
        // One millisecond short of a second after the first check, so the new default isn't looked
        // at yet.
        loop.Round(999);
        EXPECT_EQ(camera.profile, 3);
        loop.Round(1000);
        EXPECT_EQ(camera.profile, 4);
        EXPECT_EQ(camera.holdOffs.size(), 2u);
    }
    {
        SCOPED_TRACE("1 -> 2 at a minute boundary");
        FakeCamera camera;
        camera.schedule = SwitchingSchedule(1, 2, kMinute);
        CapThreadLoop loop({}, PullMode::None, camera.Hooks(), 0);
        loop.Round(0);
        EXPECT_EQ(camera.profile, 1);
        EXPECT_TRUE(camera.loaded.empty());
        uint64_t t = 0;
        // The local clock and the round time advance together by 250 ms. The boundary is reached
        // in the round at 29750; with checks a second apart the one at 30000 sees it, and t leaves
        // the loop as 30250. The limit of 60000 keeps a missed switch from looping for ever.
        for (; camera.profile == 1 && t < 60000; t += 250) {
            camera.local = camera.local.addMSecs(250);
            loop.Round(t);
        }
        // 10:00:30 + 30 s is the boundary; seen within a second of it.
        EXPECT_EQ(camera.profile, 2);
        EXPECT_LE(t, 31000u);
        EXPECT_EQ(camera.loaded, std::vector<int> {2});
        EXPECT_TRUE(camera.holdOffs.empty());
    }
    {
        SCOPED_TRACE("InactiveVideo 0: off and on again");
        FakeCamera camera;
        camera.inactiveVideo = 0;
        camera.schedule = SwitchingSchedule(1, 0, kMinute);
        camera.local = QDateTime(QDate(2024, 1, 7), QTime(10, 1, 0));
        CapThreadLoop loop({}, PullMode::None, camera.Hooks(), 0);
        // No value means the thread is to end. The loop doesn't set the profile itself; it arms
        // timer 780 for the restart and leaves profile 1 in place.
        EXPECT_EQ(loop.Round(0), std::nullopt);
        EXPECT_EQ(camera.timers, (std::vector<std::pair<unsigned, unsigned>> {{780, 250}}));
        EXPECT_EQ(camera.profile, 1);
        // The restarted camera runs without video until the schedule is
        // active again.
        camera.profile = -1;
        camera.schedule = SwitchingSchedule(0, 1, kMinute);
        // A new loop, because the first one has ended. The local time is still 10:01:00, where the
        // new schedule is active, so this one asks for a restart at once.
        CapThreadLoop again({}, PullMode::Vfw, camera.Hooks(), 0);
        EXPECT_EQ(again.Round(0), std::nullopt);
        EXPECT_EQ(camera.timers.size(), 2u);
        EXPECT_EQ(camera.timers.back(), std::make_pair(780u, 250u));
    }
    {
        SCOPED_TRACE("InactiveVideo absent: profile 0 only reloads");
        FakeCamera camera;
        camera.defaultProfile = 0;
        CapThreadLoop loop({}, PullMode::None, camera.Hooks(), 0);
        // The same change to profile 0 as above, but the loop goes on with its usual sleep and
        // arms no timer.
        EXPECT_EQ(loop.Round(0), CapThreadLoop::kOtherSleepMs);
        EXPECT_EQ(camera.profile, 0);
        EXPECT_EQ(camera.loaded, std::vector<int> {0});
        EXPECT_TRUE(camera.timers.empty());
    }
}

TEST(CapThreadLoopTest, ReloadFlagAndInactiveRounds)
{
    FakeCamera camera;
    camera.reload = true;
    CapThreadLoop loop({}, PullMode::Vfw, camera.Hooks(), 0);
    // The profile is already the default one, so the load recorded below can only come from the
    // reload flag.
    loop.Round(0);
    EXPECT_FALSE(camera.reload);
    EXPECT_EQ(camera.loaded, std::vector<int> {1});
    loop.Round(1000);
    EXPECT_EQ(camera.loaded.size(), 1u);

    // A negative profile sleeps a second a round and pulls nothing.
    FakeCamera inactive;
    inactive.profile = -1;
    // The default has to be -1 as well, or the first check would see a different profile and act
    // on it.
    inactive.defaultProfile = -1;
    CapThreadLoop idle({}, PullMode::Vfw, inactive.Hooks(), 0);
    for (uint64_t t = 0; t < 5000; t += 1000)
        EXPECT_EQ(idle.Round(t), CapThreadLoop::kInactiveSleepMs);
    EXPECT_EQ(inactive.vfwGrabs, 0);
}

TEST(CapThreadLoopTest, PullsPacedByFramesDue)
{
    FakeCamera camera; // 200 ms frames
    CapThreadLoop vfw({}, PullMode::Vfw, camera.Hooks(), 1000);
    // Rounds every 30 ms for 3 s: one read per due frame.
    for (uint64_t t = 1000; t < 4000; t += 30)
        EXPECT_EQ(vfw.Round(t), CapThreadLoop::kPullSleepMs);
    // The last round is at 3970: 2970 ms hold 14 whole intervals, plus the first frame. The other
    // 85 of the 100 rounds read nothing.
    EXPECT_EQ(camera.vfwGrabs, FramesDue(3970, 1000, 200000));
    EXPECT_EQ(camera.vfwGrabs, 15);

    // Screen: a captured frame, 32-bit or converted, goes on at once;
    // nothing captured and a display reset sleep 30 ms; with no frame due
    // the round sleeps until the next one is, at most 30 ms. A due frame is
    // counted in any case. The pull clock starts again at the round after
    // the first frame.
    FakeCamera screen;
    CapThreadLoop grab({}, PullMode::Screen, screen.Hooks(), 0);
    // The first frame is due at once, and a return of 0 sends the thread straight into its next
    // round.
    EXPECT_EQ(grab.Round(0), 0u);
    EXPECT_EQ(grab.Round(70), 30u); // frames from 70 on: the next at 270
    // The next frame is due at 270, so 20 ms remain, less than the limit of 30.
    EXPECT_EQ(grab.Round(250), 20u);
    const struct {
        ScreenGrab result;
        bool displayReset;
        uint32_t sleep;
        int grabs; // after the round
    } rounds[] = {
        {ScreenGrab::Converted, false, 0, 2},
        {ScreenGrab::Nothing, false, 30, 3},
        {ScreenGrab::Direct, true, 30, 3},
    };
    // The pull clock runs from 70, so adding 200 puts each round exactly on a due frame: 270, 470
    // and 670.
    uint64_t now = 70;
    for (const auto& r : rounds) {
        screen.screenGrab = r.result;
        screen.displayReset = r.displayReset;
        now += 200;
        EXPECT_EQ(grab.Round(now), r.sleep);
        EXPECT_EQ(screen.screenGrabs, r.grabs);
    }
    // The frame at 0 and the three rounds above; the one during the display reset counts although
    // nothing was grabbed.
    EXPECT_EQ(grab.FramesPulled(), 4);
}

// Screen rounds against a frame ring on a test clock, each pull taking
// time: the frames reach the ring at the camera's rate, whatever the
// pixel format, and a slow first pull (the display opening) costs no frames
// that the ring then drops as early.
TEST(CapThreadLoopTest, ScreenFramesReachTheRingAtTheCameraRate)
{
    struct Case {
        uint32_t fps;
        uint32_t firstPullMs;
        uint32_t pullMs;
        ScreenGrab grab;
    };
    // The slow first pulls span several intervals: 300 ms at 30 fps is nine frames. If these were
    // caught up afterwards, they would reach the ring in a burst and be dropped as early.
    for (const Case& c : std::vector<Case> {
             {30, 25, 25, ScreenGrab::Direct},
             {30, 25, 25, ScreenGrab::Converted},
             {30, 300, 25, ScreenGrab::Direct},
             {15, 400, 40, ScreenGrab::Converted},
             {5, 300, 30, ScreenGrab::Direct},
         }) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, pulls of " << c.firstPullMs << " then "
                                        << c.pullMs << " ms, " << int(c.grab));
        constexpr int w = 64, h = 48;
        zk::TestClock clock;
        FGCB ring(&clock);
        const uint32_t interval = 10000000 / c.fps;
        ASSERT_TRUE(ring.Reset(w, h, interval, 0));
        std::vector<uint8_t> picture(size_t(w) * h * 4, 0x80);
        FakeCamera camera;
        camera.intervalHns = interval;
        CapThreadHooks hooks = camera.Hooks();
        // Stands in for a real grab: the time passes first, then the picture enters the ring, so
        // the ring sees it at the moment the pull ends. An empty ring marks the first pull.
        hooks.captureScreen = [&] {
            clock.Advance(ring.WriteCount() == 0 ? c.firstPullMs : c.pullMs);
            ring.BufferCB(-1, picture.data(), long(picture.size()));
            return c.grab;
        };
        CapThreadLoop loop({}, PullMode::Screen, std::move(hooks), clock.NowMs());
        FrameView view;
        const uint64_t end = clock.NowMs() + 6000;
        while (clock.NowMs() < end) {
            const std::optional<uint32_t> sleep = loop.Round(clock.NowMs());
            ASSERT_TRUE(sleep);
            // The sleep may be 0, but that follows a captured frame, whose pull has already moved
            // the clock, so the loop still reaches its end.
            clock.Advance(*sleep);
            // Emptied after each round, as the camera thread would, so that a full ring can't be
            // the cause of a lost frame.
            while (ring.ReadFrame(&view, false)) { }
        }
        // The first frame, then one an interval from it on.
        const double expected = 1 + (6000.0 - c.firstPullMs) * c.fps / 1000;
        EXPECT_NEAR(double(ring.WriteCount()), expected, 1.0);
        EXPECT_EQ(ring.Dropped(), 0);
    }
}

TEST(CapThreadLoopTest, CardPlanesAndOwnSizes)
{
    FakeCamera camera;
    camera.intervalHns = 200000; // 20 ms
    CapThreadLoop loop({}, PullMode::Card, camera.Hooks(), 0);
    // 20 ms is below the 23 ms taken off, so the sleep is the minimum of 5. No picture is passed
    // on yet.
    EXPECT_EQ(loop.Round(0), 5u); // the first round sets up
    EXPECT_TRUE(loop.CardBufferHeld());
    EXPECT_TRUE(camera.cardPlanes.empty());

    camera.cardPicture.assign(640 * 480 * 2, 0x80);
    EXPECT_EQ(loop.Round(20), 5u);
    ASSERT_EQ(camera.cardPlanes.size(), 1u);
    // Two bytes a pixel in three planes: 307200 bytes of luma, then two chroma planes of half the
    // width and full height, 153600 bytes each. They start at 0, 307200 and 460800 and fill the
    // 614400 bytes exactly.
    EXPECT_EQ(camera.cardPlanes[0], (std::array<qsizetype, 3> {0, 640 * 480, 640 * 480 * 3 / 2}));
    EXPECT_EQ(camera.cardPitches[0], (std::array<int, 3> {640, 320, 320}));

    struct Own {
        uint32_t bytes;
        QSize size;
    };
    for (const Own& o : {Own {0xA5000, {704, 480}}, Own {0xC6000, {704, 576}}}) {
        camera.cardPicture.assign(o.bytes, 0);
        // Cleared so that the check below sees only the timer armed for this size.
        camera.timers.clear();
        // Returns 0 and not nullopt: the loop stores the card's own size and arms timer 777, but
        // the thread itself goes on.
        EXPECT_EQ(loop.Round(40), 0u); // without the sleep
        EXPECT_EQ(camera.storedSizes.back(), o.size);
        EXPECT_EQ(camera.timers, (std::vector<std::pair<unsigned, unsigned>> {{777, 250}}));
    }
    // Still the one 640 x 480 picture: those in the card's own sizes are not passed on, as their
    // planes would not match the current frame size.
    EXPECT_EQ(camera.cardPlanes.size(), 1u);
    // The card buffer is held from the first round until End releases it.
    loop.End();
    EXPECT_FALSE(loop.CardBufferHeld());
}

} // namespace
