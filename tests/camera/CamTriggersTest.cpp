// The camera thread's trigger rules: the watchdog's state machine and the
// automatic restart by tables on the test clock, the audio history, the
// published values and the trigger actions, the "No signal" pixels, and the
// same rules applied by the loop against a fake network connection.
#include "camera/CamTriggers.h"
#include "tests/camera/CamThreadFixture.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace zk::test {
namespace {

// ---------------------------------------------------------------------------
// The watchdog table

struct WatchdogRow {
    // Shown through SCOPED_TRACE, so a failed comparison says which row it belongs to.
    const char* name;
    uint32_t timeoutS;
    // Handed out afresh by the callback each time Step asks for the rules. Step takes them through
    // that callback, not as part of WatchdogInput.
    WatchdogRules rules;
    // Goes into WatchdogInput::networkVideo. With it set, a time-out asks for a reconnect until
    // the retries run out; with it clear, the first time-out already asks for a reset.
    bool network;
    // Runs the clock in 500 ms rounds up to this time (ms), no frames after 0.
    uint64_t untilMs;
    // Expected times (ms) of each action.
    std::vector<uint64_t> triggers, reconnects, resets, timeouts;
};

// Lists times from first up to and including last. Every(30000, 30000, 200000) gives 30000 to
// 180000 in six steps, because the next one, 210000, lies past the end.
std::vector<uint64_t> Every(uint64_t first, uint64_t step, uint64_t last)
{
    std::vector<uint64_t> out;
    for (uint64_t t = first; t <= last; t += step)
        out.push_back(t);
    return out;
}

// Runs a fresh watchdog through each row and compares the exact clock times of its four actions. A
// time-out falls due after each further timeoutS of silence, and the trigger check comes 5 s after
// a time-out: with 30 s and triggerAfter 2 the second time-out is at 60000 and the trigger at
// 65000.
TEST(CamTriggersWatchdog, StateMachineTable)
{
    WatchdogRules trigger2;
    trigger2.trigger = true;
    trigger2.triggerAfter = 2;
    trigger2.reconnect = false;
    WatchdogRules continuous = trigger2;
    // Without this flag the loss triggers once, at 65000. With it, each later time-out triggers
    // again 5 s afterwards: 90000 gives 95000, and so on up to 180000, which gives 185000.
    continuous.continuous = true;
    // Left at its defaults, so the rows using it also pin those down: reconnecting is on, and the
    // fifth time-out resets in place of reconnecting. At 10 s that makes reconnects at 10000 to
    // 40000 and a reset at 50000.
    WatchdogRules retries5;
    WatchdogRules countOnly;
    // With reconnecting off, the watchdog neither reconnects nor resets, not even a network
    // camera, but it still reports each time-out.
    countOnly.reconnect = false;
    const WatchdogRow rows[] = {
        {"trigger after 2", 30, trigger2, false, 200000, {65000}, {}, {},
            Every(30000, 30000, 200000)},
        {"continuous", 30, continuous, false, 200000, {65000, 95000, 125000, 155000, 185000}, {},
            {}, Every(30000, 30000, 200000)},
        {"network, 5 retries", 10, retries5, true, 50000, {}, {10000, 20000, 30000, 40000}, {50000},
            Every(10000, 10000, 50000)},
        {"local resets at once", 10, retries5, false, 10000, {}, {}, {10000}, {10000}},
        {"reconnect 0 only counts", 10, countOnly, true, 30000, {}, {}, {},
            Every(10000, 10000, 30000)},
        {"time-out 0", 0, trigger2, true, 200000, {}, {}, {}, {}},
    };
    for (const WatchdogRow& row : rows) {
        SCOPED_TRACE(row.name);
        SignalWatchdog dog;
        // The second argument is the clock time the watch starts from. A time-out of 0 seconds
        // turns the watchdog off, so its row expects no action in 200 s.
        dog.Start(row.timeoutS, 0);
        std::vector<uint64_t> triggers, reconnects, resets, timeouts;
        int reads = 0;
        // The expected times are all multiples of 500, so each one is hit exactly. An action that
        // came one round early or late would be recorded under another time and fail the row.
        for (uint64_t now = 500; now <= row.untilMs; now += 500) {
            WatchdogInput in;
            in.nowMs = now;
            in.lastFrameMs = 0;
            in.networkVideo = row.network;
            const WatchdogActions a = dog.Step(in, [&] {
                // Counts how often Step asks for the rules. In the time-out 0 row the limit
                // checked below is 0, so a watchdog that is off must not read them at all.
                ++reads;
                return row.rules;
            });
            if (a.trigger)
                triggers.push_back(now);
            if (a.reconnect)
                reconnects.push_back(now);
            if (a.reset)
                resets.push_back(now);
            if (a.timedOut)
                timeouts.push_back(now);
        }
        EXPECT_EQ(triggers, row.triggers);
        EXPECT_EQ(reconnects, row.reconnects);
        EXPECT_EQ(resets, row.resets);
        EXPECT_EQ(timeouts, row.timeouts);
        // The values are read at each use only: one read per time-out and
        // per trigger check.
        EXPECT_LE(reads, int(2 * timeouts.size()));
    }
}

// Takes one watchdog through a loss, a recovery and a second loss. The recovery has to clear the
// lost state, the pending check and the count, or the second loss would trigger at the wrong time
// or not at all.
TEST(CamTriggersWatchdog, VideoBackClearsAndALaterLossTriggersAgain)
{
    WatchdogRules rules;
    rules.trigger = true;
    rules.reconnect = false;
    SignalWatchdog dog;
    dog.Start(30, 0);
    uint64_t lastFrame = 0;
    std::vector<uint64_t> triggers;
    // Holds lastFrame by reference, so the assignment between the two runs moves the start of the
    // silence without a new lambda.
    const auto run = [&](uint64_t from, uint64_t to) {
        for (uint64_t now = from; now <= to; now += 500) {
            WatchdogInput in;
            in.nowMs = now;
            in.lastFrameMs = lastFrame;
            if (dog.Step(in, [&] { return rules; }).trigger)
                triggers.push_back(now);
        }
    };
    // Time-outs fall at 30000, 60000 and 90000, which makes the count of 3 expected below. The
    // only trigger is at 65000, 5 s after the second.
    run(500, 100000);
    EXPECT_TRUE(dog.Lost());
    EXPECT_EQ(dog.Timeouts(), 3u);
    // FrameArrived returns true only for the frame that ends a loss, so a caller can act once on
    // the change.
    EXPECT_TRUE(dog.FrameArrived());
    EXPECT_FALSE(dog.Lost());
    EXPECT_FALSE(dog.CheckPending());
    EXPECT_EQ(dog.Timeouts(), 0u);
    EXPECT_FALSE(dog.FrameArrived()) << "a frame while receiving ends nothing";
    // The silence is now measured from here: time-outs at 130000 and 160000, then the trigger at
    // 165000. Had the old count of 3 survived, the second trigger would not land there.
    lastFrame = 100000;
    run(100500, 200000);
    EXPECT_EQ(triggers, (std::vector<uint64_t> {65000, 165000}));
}

// The audio connection has its own stall check, separate from the video one. Just before 10 s
// nothing is asked, at exactly 10 s a reconnect is.
TEST(CamTriggersWatchdog, AudioStallOnlyForANetworkAudioConnection)
{
    SignalWatchdog dog;
    dog.Start(10, 0);
    WatchdogInput in;
    in.nowMs = 9999;
    // A video frame just 1 ms before the next step keeps the video side from timing out, so what
    // that step asks for comes from the audio check alone.
    in.lastFrameMs = 9999;
    in.networkAudio = true;
    EXPECT_FALSE(dog.Step(in, [] { return WatchdogRules {}; }).audioReconnect);
    in.nowMs = 10000;
    EXPECT_TRUE(dog.Step(in, [] { return WatchdogRules {}; }).audioReconnect);
    in.networkAudio = false;
    // This is 40 s after the last request, long past another time-out, so only the cleared
    // networkAudio can hold the reconnect back.
    in.nowMs = 50000;
    in.lastFrameMs = 50000;
    EXPECT_FALSE(dog.Step(in, [] { return WatchdogRules {}; }).audioReconnect);
}

// Pictures without colour, as a capture card shows a lost signal, against
// pictures with some: 16 x 16 samples, at most one in 16 with channels more
// than 6 and more than a sixteenth of its luma apart.
TEST(CamTriggersWatchdog, ColourlessPictures)
{
    const auto grey = [](int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // A gradient with a little noise in each channel.
                const int level = (x * 255) / std::max(width - 1, 1);
                // The noise lies between -3 and 3. It is added to red and taken from blue, so the
                // channels end up at most 6 apart, which is still within the limit for colourless,
                // even in the dark.
                const int noise = (x * 7 + y * 13) % 7 - 3;
                image.setPixel(x, y,
                    qRgb(std::clamp(level + noise, 0, 255), level,
                        std::clamp(level - noise, 0, 255)));
            }
        return image;
    };
    const auto filled = [](QColor colour) {
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(colour);
        return image;
    };
    // The image comes in by value, so the caller's picture is not touched. The temporary painter
    // ends with its statement, before the image is returned.
    const auto with = [](QImage image, QRect area, QColor colour) {
        QPainter(&image).fillRect(area, colour);
        return image;
    };
    QImage bars(320, 240, QImage::Format_RGB32);
    {
        // The inner block ends the painter before bars is copied into the table. The eight bars of
        // 40 pixels fill the whole width of 320, which matters because a new QImage starts with
        // undefined pixels.
        QPainter painter(&bars);
        const QColor colours[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta,
            Qt::red, Qt::blue, Qt::black};
        for (int i = 0; i < 8; ++i)
            painter.fillRect(i * 40, 0, 40, 240, colours[i]);
    }
    // The pairs sit on either side of a limit. For (240, 255, 255) a sixteenth of the luma is
    // about 15.6, so 15 apart is colourless and 16 is not. Near black the fixed limit of 6 decides
    // instead. The red logo covers a 64th of the picture, about 4 of 256 samples where 16 are
    // allowed; the blue half covers about 128.
    const struct {
        const char* name;
        QImage image;
        bool colourless;
    } rows[] = {
        {"black", filled(Qt::black), true},
        {"mid grey", filled(QColor(128, 128, 128)), true},
        {"white", filled(Qt::white), true},
        {"grey gradient with noise", grey(320, 240), true},
        {"grey with a red logo in a corner", with(grey(320, 240), {0, 0, 40, 30}, Qt::red), true},
        {"near black, channels 6 apart", filled(QColor(10, 10, 16)), true},
        {"near black, channels 7 apart", filled(QColor(10, 10, 17)), false},
        {"luma 250, channels 15 apart", filled(QColor(240, 255, 255)), true},
        {"luma 250, channels 16 apart", filled(QColor(239, 255, 255)), false},
        {"colour bars", bars, false},
        {"grey with its bottom half blue", with(grey(320, 240), {0, 120, 320, 120}, Qt::blue),
            false},
        {"a grey picture smaller than the grid", grey(3, 2), true},
        {"a blue picture smaller than the grid", with(grey(3, 2), {0, 0, 3, 2}, Qt::blue), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The call passes no line length, so rows must follow each other with 4 bytes per pixel.
        // Format_RGB32 gives that for every width, including the picture 3 pixels wide.
        EXPECT_EQ(ColourlessPicture(row.image.constBits(), row.image.width(), row.image.height()),
            row.colourless);
    }
    // Without pixels or without a width there is nothing to judge, and the answer is false: an
    // empty picture must not be taken for a lost signal.
    EXPECT_FALSE(ColourlessPicture(nullptr, 320, 240));
    const QImage black = filled(Qt::black);
    EXPECT_FALSE(ColourlessPicture(black.constBits(), 0, 240));
}

// What a capture card shows with no input against what cameras see at night
// and on grey days. A lost signal has no colour at all: a flat black, grey or
// near-black screen, or colourless static. A scene from a colour camera keeps
// some colour for its brightness, however dark or grey it is: dark navy
// (9, 12, 29) has channels only 20 apart, yet is as blue as a bright sky. A
// black-and-white picture with detail is still monochrome video.
TEST(CamTriggersWatchdog, LostSignalAgainstDarkAndGreyScenes)
{
    // `base` with detail in its brightness: every channel moved alike by up
    // to `depth`, in a pattern of edges and a slow slope, as a scene has.
    const auto scene = [](QColor base, int depth) {
        QImage image(320, 240, QImage::Format_RGB32);
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                // Both parts swing by half of depth, so together they stay within plus or minus
                // depth; for depth 8 that is -8 to 8. One value moves all three channels, which
                // keeps their distance unless a channel is clamped: navy (9, 12, 29) goes no lower
                // than (1, 4, 21), still 20 apart.
                const int detail = ((x / 7 + y / 5) % 3 - 1) * depth / 2
                    + ((x * 3 + y * 2) % (depth + 1)) - depth / 2;
                const auto at = [&](int channel) { return std::clamp(channel + detail, 0, 255); };
                image.setPixel(x, y, qRgb(at(base.red()), at(base.green()), at(base.blue())));
            }
        return image;
    };
    const auto filled = [](QColor colour) {
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(colour);
        return image;
    };
    // Pastes the top-left piece of part, cut to the size of area, at the position of area. Here
    // part is a whole generated scene, so the pasted region keeps its own detail.
    const auto with = [](QImage image, QRect area, const QImage& part) {
        QPainter(&image).drawImage(area.topLeft(), part.copy(QRect(QPoint(), area.size())));
        return image;
    };
    // Static from a card with no input: brightness at random, channels equal
    // but for a level or two of rounding.
    QImage noise(320, 240, QImage::Format_RGB32);
    {
        // The fixed seed gives the same static on every run, so a failure can be repeated. The
        // unsigned arithmetic below wraps, which is well defined.
        uint32_t state = 12345;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                state = state * 1103515245u + 12345u;
                const int level = int((state >> 16) & 0xFF);
                // Gives -1 to 2. Green gets it added and blue gets it taken away, so these two are
                // at most 4 apart, inside the limit of 6 that counts as colourless at any
                // brightness.
                const int jitter = int((state >> 8) & 3) - 1;
                noise.setPixel(x, y,
                    qRgb(level, std::clamp(level + jitter, 0, 255),
                        std::clamp(level - jitter, 0, 255)));
            }
    }
    // The snow row shows why the share of coloured samples counts. The bright part is 12 apart
    // where a sixteenth of its luma is about 14, so it passes as colourless. The shadows are 18
    // apart against about 10, and their quarter of the picture gives about 64 coloured samples,
    // far over the 16 allowed.
    const struct {
        const char* name;
        QImage image;
        bool lost;
    } rows[] = {
        {"dark navy night scene", scene(QColor(9, 12, 29), 8), false},
        {"night street under sodium light", scene(QColor(30, 24, 14), 10), false},
        {"concrete on a grey day", scene(QColor(134, 128, 120), 40), false},
        {"snow with shadows in its lower quarter",
            with(scene(QColor(232, 236, 244), 12), {0, 180, 320, 60},
                scene(QColor(156, 164, 174), 12)),
            false},
        {"black-and-white night scene", scene(QColor(40, 40, 40), 30), true},
        {"flat black", filled(Qt::black), true},
        {"flat video black", filled(QColor(16, 16, 16)), true},
        {"flat grey", filled(QColor(128, 128, 128)), true},
        {"flat near-black with a faint blue tint", filled(QColor(12, 12, 17)), true},
        {"flat blue screen", filled(QColor(0, 0, 160)), false},
        {"colourless static", noise, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ColourlessPicture(row.image.constBits(), row.image.width(), row.image.height()),
            row.lost);
    }
}

// The reset is due only once the running time is more than the set hours: exactly 24 hours is not
// due, one millisecond more is. The 1000-hour rows stand for 3,600,000,000 ms, beyond the signed
// 32-bit maximum of 2,147,483,647; a wrapped product would make the camera due after 2 hours.
TEST(CamTriggersAutoReset, HoursInSixtyFourBitsAndAtLeastOne)
{
    constexpr uint64_t kHour = 3600000;
    struct Row {
        bool on;
        uint32_t hours;
        uint64_t running;
        bool due;
    } rows[] = {
        {false, 1, 100 * kHour, false},
        {true, 24, 24 * kHour, false},
        {true, 24, 24 * kHour + 1, true},
        // 1000 hours overflow 32 bits of milliseconds.
        {true, 1000, 1000 * kHour, false},
        {true, 1000, 1000 * kHour + 1, true},
        {true, 1000, 2 * kHour, false},
        // A stored 0 counts as 1 hour, not as "at every round".
        {true, 0, 500, false},
        {true, 0, kHour + 1, true},
    };
    for (const Row& r : rows)
        EXPECT_EQ(AutoResetDue(r.on, r.hours, r.running), r.due)
            << r.on << " " << r.hours << " " << r.running;
}

// ---------------------------------------------------------------------------
// Audio history, packing, counting and the trigger plan

TEST(CamTriggersAudio, ThreeLoudBlocksOfFiveFire)
{
    const int sense = 10000;
    // A block is loud from 32767 minus the sense upwards, here 22767. The limit itself counts as
    // loud, which the two rows around it check.
    const uint32_t loud = 32767 - sense;
    struct Row {
        const char* name;
        std::vector<uint32_t> levels;
        bool on;
        bool fires;
    } rows[] = {
        {"3 of 5", {loud, 0, loud, 0, loud}, true, true},
        {"2 of 5", {loud, 0, 0, loud, 0}, true, false},
        {"3 loud, then 3 quiet: 2 of the last 5 drop", {loud, loud, loud, 0, 0, 0}, true, false},
        {"exactly at the threshold", {loud, loud, loud}, true, true},
        {"one below", {loud - 1, loud - 1, loud - 1, loud - 1, loud - 1}, true, false},
        {"trigger off", {32767, 32767, 32767, 32767, 32767}, false, false},
    };
    for (const Row& r : rows) {
        uint32_t h = 0;
        // Each step shifts the history and puts the newest block in the lowest bit. Levels of
        // loud, quiet, loud, quiet, loud leave 10101, three bits set, so it fires. Three loud and
        // three quiet leave 11000, because the oldest loud block has dropped out of the five.
        for (uint32_t level : r.levels)
            h = AudioHistoryStep(h, level, r.on, sense);
        EXPECT_EQ(AudioHistoryFires(h), r.fires) << r.name;
        // Bits beyond the mask must be cleared at each step, or blocks older than the last five
        // would stay in the stored value.
        EXPECT_EQ(h & ~kAudioHistoryMask, 0u) << r.name;
    }
}

TEST(CamTriggersPublish, MotionQPackingSaturates)
{
    using R = zk::motion::CellRect;
    // From the highest byte down, packed holds left + right, top + bottom, twice the width and
    // twice the height. For {2, 3, 10, 7} that is 12, 10, 16 and 8. Each byte stops at 255 on its
    // own, so that a sum such as 200 + 340 = 540 does not carry into the byte above it.
    struct Row {
        R rect;
        uint32_t packed;
    } rows[] = {
        {{0, 0, 0, 0}, 0},
        {{2, 3, 10, 7}, (12u << 24) | (10u << 16) | (16u << 8) | 8u},
        // 1366 x 768 at a 4-pixel cell: 341 columns; left + right spills
        // past a byte, as does the width.
        {{200, 10, 340, 20}, (255u << 24) | (30u << 16) | (255u << 8) | 20u},
        {{0, 0, 127, 0}, (127u << 24) | (0u << 16) | (254u << 8) | 0u},
        {{0, 0, 128, 191}, (128u << 24) | (191u << 16) | (255u << 8) | 255u},
    };
    for (const Row& r : rows)
        EXPECT_EQ(PackMotionQ(r.rect), r.packed)
            << r.rect.left << "," << r.rect.top << "," << r.rect.right << "," << r.rect.bottom;
    // The blob value is half the cell size, and a cell size of 0 gives 0.
    EXPECT_EQ(MotionBlobOf(16), 8u);
    EXPECT_EQ(MotionBlobOf(4), 2u);
    EXPECT_EQ(MotionBlobOf(0), 0u);
}

// Checks two decisions in turn: whether a trigger counts at all, and what a trigger in a given
// situation does. PlanTrigger takes the first answer as the counts field, and without it only the
// snapshot is set back.
TEST(CamTriggersPublish, CountsAndActionsTable)
{
    // The arguments are the run flag, the schedule profile, whether it is triggered and whether
    // the program is paused. Each line below changes one of them from this counting case, so each
    // condition is shown to be enough to stop it.
    EXPECT_TRUE(TriggerCounts(true, 1, true, false));
    EXPECT_FALSE(TriggerCounts(true, 0, true, false)) << "profile 0";
    EXPECT_FALSE(TriggerCounts(true, 1, true, true)) << "paused";
    EXPECT_FALSE(TriggerCounts(false, 1, true, false)) << "run flag clear";
    EXPECT_FALSE(TriggerCounts(true, 1, false, false)) << "not triggered";

    using A = RestoreAction;
    struct Row {
        const char* name;
        TriggerSituation s;
        bool cut, email;
        A restore;
        bool setBack;
    };
    // Starts from a default situation that counts and applies the row's changes, so a row names
    // only what differs.
    const auto counting = [](auto change) {
        TriggerSituation s;
        s.counts = true;
        change(s);
        return s;
    };
    // The rows also fix the order of the choices. Without its own desktop window the camera gets
    // MainTimer777 even in service mode; the service flag matters only when that window exists. An
    // e-mail clip is opened only if a path is set, none is open yet and the signal is present.
    const Row rows[] = {
        {"does not count", TriggerSituation {}, false, false, A::None, true},
        {"cutmotion in mode 1", counting([](auto& s) { s.recordingMode = 1, s.cutMotion = true; }),
            true, false, A::None, false},
        {"cutmotion off", counting([](auto& s) { s.recordingMode = 1; }), false, false, A::None,
            false},
        {"cutmotion in mode 2", counting([](auto& s) { s.recordingMode = 2, s.cutMotion = true; }),
            false, false, A::None, false},
        {"e-mail clip opens", counting([](auto& s) { s.hasEmailClipPath = true; }), false, true,
            A::None, false},
        {"e-mail clip already open",
            counting([](auto& s) { s.hasEmailClipPath = true, s.emailClipOpen = true; }), false,
            false, A::None, false},
        {"e-mail clip, signal lost",
            counting([](auto& s) { s.hasEmailClipPath = true, s.signalLost = true; }), false, false,
            A::None, false},
        {"autorestore, service, desktop window",
            counting([](auto& s) { s.autoRestore = s.serviceMode = s.ownDesktopWindow = true; }),
            false, false, A::SlotBringToFront, false},
        {"autorestore, stand-alone, desktop window",
            counting([](auto& s) { s.autoRestore = s.ownDesktopWindow = true; }), false, false,
            A::CameraTimer800, false},
        {"autorestore, no desktop window",
            counting([](auto& s) { s.autoRestore = s.serviceMode = true; }), false, false,
            A::MainTimer777, false},
        {"autorestore, service, not counting",
            [] {
                // Sets every restore flag but leaves counts at its default, to show that a trigger
                // that does not count restores nothing whatever the flags say.
                TriggerSituation s;
                s.autoRestore = s.serviceMode = s.ownDesktopWindow = true;
                return s;
            }(),
            false, false, A::None, true},
    };
    for (const Row& r : rows) {
        const TriggerPlan p = PlanTrigger(r.s);
        EXPECT_EQ(p.cutClip, r.cut) << r.name;
        EXPECT_EQ(p.openEmailClip, r.email) << r.name;
        EXPECT_EQ(p.restore, r.restore) << r.name;
        EXPECT_EQ(p.snapshotSetBack, r.setBack) << r.name;
    }
}

TEST(CamTriggersPublish, ValuesWrittenOnChangeAndFailedWritesRetried)
{
    std::vector<std::pair<std::string, uint32_t>> writes;
    bool fail = false;
    // The write is recorded before the result is returned, so failed attempts appear in the list
    // too.
    ValuePublisher values([&](const char* name, uint32_t value) {
        writes.push_back({name, value});
        return !fail;
    });
    values.Set(ValuePublisher::kMotion, 1);
    values.Flush();
    // Setting the same value again and flushing twice adds no write. Set only notes the value, and
    // Flush compares it with what was last written successfully.
    values.Set(ValuePublisher::kMotion, 1);
    values.Flush();
    values.Flush();
    EXPECT_EQ(writes.size(), 1u);
    fail = true;
    values.Set(ValuePublisher::kTriggered, 1);
    values.Flush();
    fail = false;
    values.Flush();
    values.Flush();
    using W = std::vector<std::pair<std::string, uint32_t>>;
    // The failed write of bTriggered is tried again by the next Flush, hence the two entries. The
    // third Flush adds none, as the value has then gone out.
    EXPECT_EQ(writes, (W {{"bMotion", 1}, {"bTriggered", 1}, {"bTriggered", 1}}));
}

// The audio connection's thread, waiting between reads, wakes at once for a
// reconnect asked from the camera thread, and takes the request once.
TEST(CamTriggersAudioConnection, ReconnectRequestWakesItsThread)
{
    CAServer server;
    std::atomic<bool> woke {false};
    // The request below may come before this thread starts to wait or while it waits. The result
    // must be true either way, so the request has to be kept as state, not just sent as a wake-up.
    // The 60 s limit is long enough that a missed wake-up shows as a failure.
    std::thread connection([&] { woke = server.WaitForRequest(60000); });
    server.RequestReconnect();
    connection.join();
    EXPECT_TRUE(woke.load());
    // Waiting only reports the request; taking it is what clears it. That is why the first take
    // succeeds after the wait, the second fails, and the short wait that follows finds nothing.
    EXPECT_TRUE(server.TakeReconnect());
    EXPECT_FALSE(server.TakeReconnect());
    EXPECT_FALSE(server.WaitForRequest(1));
}

// ---------------------------------------------------------------------------
// "No signal"

// The frame is bottom-up: upright row y is memory row height - 1 - y.
QImage Upright(const std::vector<uint8_t>& pixels, int w, int h)
{
    // The image is laid over the caller's bytes with an explicit line length of four bytes per
    // pixel, then flipped top to bottom only.
    return QImage(pixels.data(), w, h, w * 4, QImage::Format_RGB32).mirrored(false, true);
}

TEST(CamTriggersNoSignal, GreyFillAndWhiteTextAQuarterDown)
{
    for (const QSize size : {QSize(640, 480), QSize(1920, 1080)}) {
        SCOPED_TRACE(size.width());
        const int w = size.width(), h = size.height();
        // The fill is neither the notice's grey nor white, so a pixel the notice leaves unpainted
        // above the text band lands in the last branch below and fails its row check.
        std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4, 0x99);
        DrawNoSignalNotice(pixels.data(), w, h);
        const QImage image = Upright(pixels, w, h);
        // The bounds start inverted, so the first white pixel sets all four. If whiteBottom is
        // still -1 after the scan, no text was drawn, and the test stops before it works with
        // meaningless bounds.
        int whiteTop = h, whiteBottom = -1, whiteLeft = w, whiteRight = -1;
        int others = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const QRgb p = image.pixel(x, y) & 0xFFFFFF;
                if (p == 0xFFFFFF) {
                    whiteTop = std::min(whiteTop, y), whiteBottom = std::max(whiteBottom, y);
                    whiteLeft = std::min(whiteLeft, x), whiteRight = std::max(whiteRight, x);
                } else if (p != kNoSignalGrey) {
                    // Anti-aliased edges lie between grey and white.
                    ++others;
                    EXPECT_TRUE(qRed(p) == qGreen(p) && qGreen(p) == qBlue(p) && qRed(p) > 0x40)
                        << std::hex << p;
                    EXPECT_GE(y, h / 4 - 1);
                }
            }
        }
        ASSERT_GE(whiteBottom, 0) << "no white text";
        EXPECT_GE(whiteTop, h / 4);
        // For a height of 480 the first white row must lie in 120 to 153 and the last one above
        // row 205 (120 + 68 + 17). The limits are fractions of the size, so the text has to grow
        // with the picture.
        EXPECT_LT(whiteTop, h / 4 + h / 14);
        EXPECT_LT(whiteBottom, h / 4 + h / 7 + h / 28);
        const int centre = (whiteLeft + whiteRight) / 2;
        EXPECT_NEAR(centre, w / 2, w / 40);
        EXPECT_GT(whiteRight - whiteLeft, w / 8);
        // Rows above the band and corners: the grey.
        EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, kNoSignalGrey);
        EXPECT_EQ(image.pixel(w - 1, h - 1) & 0xFFFFFF, kNoSignalGrey);
        (void)others;
    }
}

// The repeated frame is painted once while nothing draws over it.
TEST(CamTriggersNoSignal, PainterPaintsARepeatedFrameOnce)
{
    std::vector<uint8_t> pixels(size_t(64) * 48 * 4, 0x99);
    FrameView frame;
    frame.pixels = pixels.data();
    frame.width = 64;
    frame.height = 48;
    NoSignalPainter painter;
    // Marks the first byte and reports whether Paint replaced it with the grey's 0x40. That byte
    // belongs to the bottom-left corner, which the text does not reach.
    const auto paintedAfterMark = [&](bool redraw) {
        pixels[0] = 0x11;
        painter.Paint(frame, redraw);
        return pixels[0] == 0x40;
    };
    EXPECT_TRUE(paintedAfterMark(false)) << "first round";
    EXPECT_FALSE(paintedAfterMark(false)) << "the same frame again";
    EXPECT_TRUE(paintedAfterMark(true)) << "drawn over each round";
    // The round after a redraw still paints once, and only the next repeat is skipped. A painter
    // that counted the redraw as its one paint would fail here.
    EXPECT_TRUE(paintedAfterMark(false)) << "after a redraw";
    EXPECT_FALSE(paintedAfterMark(false));
    painter.Forget();
    EXPECT_TRUE(paintedAfterMark(false)) << "a new frame took its place";
    // The pixel pointer is unchanged, so the painter has to compare the size as well to notice
    // this frame.
    frame.height = 24;
    EXPECT_TRUE(paintedAfterMark(false)) << "another size";
}

// ---------------------------------------------------------------------------
// The rules applied by the loop

class CamTriggersRound : public CamThreadRound {
protected:
    CamTriggersRound()
    {
        CamTriggerHooks& t = m_hooks.triggers;
        // The hooks read the fixture's members at each call, so a test can change the network,
        // paused or audio state after the loop has been made.
        t.hasVideoConnection = [this] { return m_network; };
        t.reconnectVideo = [this] { ++m_videoReconnects; };
        t.audioConnection = [this] { return m_audioServer.get(); };
        t.log = [this](unsigned id) { m_logs.push_back(id); };
        t.writeValue = [this](const char* name, uint32_t value) {
            m_values[name].push_back(value);
            // Each write reports success, so repeated entries in m_values come from changed values
            // or a new loop, not from retries.
            return true;
        };
        t.programPaused = [this] { return m_paused; };
        t.serviceMode = [] { return false; };
        t.mainWindowTimer = [this](unsigned id, unsigned ms) { m_mainTimers.push_back({id, ms}); };
        t.invalidateStatusBar = [this] { ++m_statusBar; };
        t.snapshotSetBack = [this] { ++m_setBacks; };
        // Profile 1 lets triggers count. With profile 0 the tests that expect a cut clip or a
        // restored window would see nothing.
        StoreShared(Slot().scheduleProfile, 1u);
    }
    // Rounds without frames until the clock passes `ms` more; false when a
    // round ended the loop.
    bool Silence(CamThreadLoop& loop, uint64_t ms)
    {
        const uint64_t end = m_clock.NowMs() + ms;
        // Nothing here moves the clock, so this ends only because a round without a frame advances
        // it. The last round may go past the end, and a following call counts from where that
        // round stopped.
        while (m_clock.NowMs() < end) {
            if (!loop.Round())
                return false;
        }
        return true;
    }

    bool m_network = false;
    bool m_paused = false;
    int m_videoReconnects = 0;
    // Empty unless a test creates one. The hook then hands the loop a null pointer, which stands
    // for a camera without an audio connection.
    std::unique_ptr<CAServer> m_audioServer;
    std::vector<unsigned> m_logs;
    // Keeps all values written under a name in order, so a test can check how often a value was
    // written as well as the last one.
    std::map<std::string, std::vector<uint32_t>> m_values;
    std::vector<std::pair<unsigned, unsigned>> m_mainTimers;
    int m_statusBar = 0;
    int m_setBacks = 0;
};

// With a time-out of 2 s and 2 retries the first time-out reconnects and the second resets. The
// last frame is 200 ms old when the silence starts, so they fall about 1.8 s and 3.8 s into it,
// one in each Silence call.
TEST_F(CamTriggersRound, NetworkCameraReconnectsThenResetsAndTheSlotShowsIt)
{
    SetKey("\\Watchdog", "timeout", 2);
    SetKey("\\Watchdog", "retries", 2);
    m_network = true;
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();
    for (uint8_t v = 1; v <= 3; ++v) {
        Push(v);
        ASSERT_TRUE(loop->Round());
        m_clock.Advance(200);
    }
    ASSERT_EQ(Slot().framesProcessed, 3u);
    ASSERT_EQ(Slot().frameTimeCounter, 3u);
    const uint32_t watchdogEvents = Slot().watchdogEvents;
    // The detector is triggered before the loss, so that the check below proves the loss clears
    // it.
    Engine().motionDetector.m_bTriggered = true;

    ASSERT_TRUE(Silence(*loop, 2500));
    EXPECT_EQ(m_videoReconnects, 1);
    EXPECT_EQ(m_logs, (std::vector<unsigned> {58927}));
    EXPECT_TRUE(Engine().signalLost.load());
    EXPECT_FALSE(Engine().motionDetector.IsTriggered());
    EXPECT_EQ(Slot().framesProcessed, 0u);
    EXPECT_EQ(Slot().watchdogEvents, watchdogEvents + 1);
    EXPECT_EQ(Slot().frameTimeCounter, 0u);
    for (uint32_t t : Slot().frameTimes)
        EXPECT_EQ(t, 0u);

    // The second time-out: the camera is reset and the loop leaves.
    EXPECT_FALSE(Silence(*loop, 3000));
    // The ids tell the steps apart: 58927 for the reconnect, 58928 for the reset. The loop does
    // not reset the camera itself; it arms the camera window's timer and ends.
    EXPECT_EQ(m_logs, (std::vector<unsigned> {58927, 58928}));
    EXPECT_TRUE(Armed(CCameraWnd::kAutoResetTimerId, 250));
    EXPECT_EQ(Slot().watchdogEvents, watchdogEvents + 2);
}

TEST_F(CamTriggersRound, VideoBackClearsTheLossAndAFollowerHasNoWatchdog)
{
    SetKey("\\Watchdog", "timeout", 1);
    SetKey("\\Watchdog", "reconnect", 0);
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();
    // Covers the time-outs at 1 s and 2 s. Reconnecting is off, so both are only counted and the
    // loop goes on, though this is not a network camera and would otherwise be reset at once.
    ASSERT_TRUE(Silence(*loop, 2100));
    EXPECT_TRUE(Engine().signalLost.load());
    EXPECT_EQ(loop->Triggers().Watchdog().Timeouts(), 2u);
    Push(9);
    ASSERT_TRUE(loop->Round());
    EXPECT_FALSE(Engine().signalLost.load());
    EXPECT_FALSE(Engine().checkPending.load());
    EXPECT_EQ(loop->Triggers().Watchdog().Timeouts(), 0u);
    EXPECT_EQ(Slot().framesProcessed, 1u);
    EXPECT_TRUE(m_logs.empty()) << "reconnect 0 only counts";
}

// A camera sending pictures five times a second for 2.5 s with a watchdog
// time-out of 1 s: grey pictures are a lost signal only with "monochrome"
// set, while every picture is still taken; the first picture with colour
// ends the loss. A network camera so lost is reconnected.
TEST_F(CamTriggersRound, ColourlessPicturesAreALostSignalWhenMonochromeIsSet)
{
    const struct {
        const char* name;
        DWORD monochrome;
        bool grey;
        bool lost;
    } rows[] = {
        {"grey, monochrome set", 1, true, true},
        {"grey, monochrome not set", 0, true, false},
        {"colour, monochrome set", 1, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetKey("\\Watchdog", "timeout", 1);
        // Far more retries than the run can use up, so the loss leads to reconnects only and no
        // reset ends the loop halfway.
        SetKey("\\Watchdog", "retries", 100);
        SetKey("\\Watchdog", "monochrome", row.monochrome);
        m_network = true;
        m_videoReconnects = 0;
        m_motionCalls = 0;
        ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
        auto loop = MakeLoop();
        // Picture i is handled at i * 200 ms, the last at 2400 ms. If grey pictures do not count
        // as a signal, the time-outs fall at 1000 and 2000, which gives the two reconnects
        // expected below.
        for (int i = 0; i < 13; ++i) {
            if (row.grey)
                Push(uint8_t(90 + i));
            else
                PushPixel(200, 60, uint8_t(30 + i));
            ASSERT_TRUE(loop->Round());
            m_clock.Advance(200);
        }
        EXPECT_EQ(m_motionCalls, 13) << "every picture is analysed";
        EXPECT_EQ(Engine().signalLost.load(), row.lost);
        EXPECT_EQ(m_videoReconnects, row.lost ? 2 : 0);
        EXPECT_EQ(loop->Triggers().Watchdog().Timeouts(), row.lost ? 2u : 0u);
        if (!row.lost)
            continue;
        // The same coloured pixel as in the colour row. One such picture has to clear the loss and
        // the count, and move the time of the last signal to now.
        PushPixel(200, 60, 30);
        ASSERT_TRUE(loop->Round());
        EXPECT_FALSE(Engine().signalLost.load());
        EXPECT_EQ(loop->Triggers().Watchdog().Timeouts(), 0u);
        EXPECT_EQ(loop->LastSignalMs(), m_clock.NowMs());
    }
}

TEST_F(CamTriggersRound, StalledNetworkAudioGetsOneReconnectPerTimeout)
{
    SetKey("\\Watchdog", "timeout", 3);
    // Turns off only the video side's reconnects; the audio request below must still come.
    SetKey("\\Watchdog", "reconnect", 0);
    m_audioServer = std::make_unique<CAServer>();
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();
    ASSERT_TRUE(Silence(*loop, 3100));
    // Taking the request clears it, so the ReconnectRequested checks that follow can only see a
    // new one. The first is asked at about 3 s, none up to about 4.1 s, and the second at about 6
    // s.
    EXPECT_TRUE(m_audioServer->TakeReconnect());
    EXPECT_EQ(std::count(m_logs.begin(), m_logs.end(), 58934u), 1);
    ASSERT_TRUE(Silence(*loop, 1000));
    EXPECT_FALSE(m_audioServer->ReconnectRequested()) << "not again before one more time-out";
    EXPECT_EQ(std::count(m_logs.begin(), m_logs.end(), 58934u), 1);
    ASSERT_TRUE(Silence(*loop, 2500));
    EXPECT_TRUE(m_audioServer->ReconnectRequested());
    EXPECT_EQ(std::count(m_logs.begin(), m_logs.end(), 58934u), 2);
}

TEST_F(CamTriggersRound, WatchdogTriggerIsMarkedAndAudioTriggerClearsTheMark)
{
    SetKey("\\Watchdog", "timeout", 10);
    SetKey("\\Watchdog", "reconnect", 0);
    SetKey("\\Watchdog", "trigger", 1);
    SetKey("\\Watchdog", "triggerafter", 1);
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();
    // The time-out is at 10 s and the trigger check 5 s later. This call must stop short of 15 s,
    // and the one after it takes the clock over that mark.
    ASSERT_TRUE(Silence(*loop, 14400));
    EXPECT_FALSE(Engine().motionDetector.IsTriggered()) << "5 s after the time-out, not before";
    ASSERT_TRUE(Silence(*loop, 500));
    CMotionDetector& detector = Engine().motionDetector;
    EXPECT_TRUE(detector.IsTriggered());
    EXPECT_TRUE(detector.m_bWatchdogTrigger.load());

    // The audio trigger, block by block.
    CamTriggers triggers(*m_camera, m_hooks.triggers);
    triggers.Begin(0, false, 24, m_clock.NowMs());
    // Only the trigger itself is cleared. The watchdog mark stays set from the loop's trigger, so
    // that the audio trigger has something to clear.
    detector.m_bTriggered = false;
    m_camera->m_audioHistory = 0;
    // With a sense of 10000 a level from 22767 up is loud, so the blocks read loud, quiet, loud,
    // loud. The check at the top of the loop shows two loud blocks are not enough; the last makes
    // three and leaves 1011, newest block lowest.
    for (uint32_t level : {30000u, 0u, 30000u, 30000u}) {
        EXPECT_FALSE(detector.IsTriggered());
        triggers.AudioTrigger(level, true, 10000);
    }
    EXPECT_TRUE(detector.IsTriggered());
    EXPECT_FALSE(detector.m_bWatchdogTrigger.load());
    EXPECT_EQ(m_camera->m_audioHistory.load(), 0b1011u);
}

TEST_F(CamTriggersRound, PublishingWritesOnChangeAndCountsOnlyActiveTriggers)
{
    SetKey("\\Watchdog", "timeout", 0);
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();
    CMotionDetector& detector = Engine().motionDetector;
    const auto round = [&](uint8_t v) {
        Push(v);
        // In a lambda a failed ASSERT leaves only the lambda, not the test.
        ASSERT_TRUE(loop->Round());
        m_clock.Advance(200);
    };
    m_motion.blobs = true;
    m_motion.cellSize = 16;
    m_motion.motionRect = {1, 2, 3, 4};
    // Motion lasts three rounds and then stops for two. The first round writes all three values,
    // the second none, the third only the changed rectangle and the fourth only the end of motion.
    // The whole stretch counts as one motion trigger, and the status bar is redrawn at its start
    // and its end.
    m_motion.motion = true;
    round(1);
    round(2);
    m_motion.motionRect = {1, 2, 5, 4};
    round(3);
    m_motion.motion = false;
    round(4);
    round(5);
    EXPECT_EQ(m_values["bMotion"], (std::vector<uint32_t> {1, 0}));
    EXPECT_EQ(m_values["motion_q"],
        (std::vector<uint32_t> {PackMotionQ({1, 2, 3, 4}), PackMotionQ({1, 2, 5, 4})}));
    EXPECT_EQ(m_values["motion_blob"], (std::vector<uint32_t> {8}));
    EXPECT_EQ(Slot().motionTriggers, 1u);
    EXPECT_EQ(m_statusBar, 2);

    // Each case on a fresh loop: the values are written only when they
    // change, so each starts from nothing written.
    struct Row {
        const char* name;
        uint32_t profile;
        bool paused;
        bool run;
        uint32_t written;
    } rows[] = {
        {"counts", 1, false, true, 1},
        {"profile 0", 0, false, true, 0},
        {"paused", 1, true, true, 0},
        {"run flag clear", 1, false, false, 0},
    };
    // Whether a trigger counts is settled in the round where it starts. In the row with the run
    // flag clear, the flag is set again before the second round while the detector is still
    // triggered, yet bTriggered keeps its single 0.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        loop = MakeLoop();
        m_values.clear();
        m_setBacks = 0;
        StoreShared(Slot().scheduleProfile, r.profile);
        m_paused = r.paused;
        detector.m_bTriggered = true;
        Engine().run = r.run;
        Push(6);
        // The result is not checked here, because the row with the run flag clear may end the loop
        // in this round.
        loop->Round();
        Engine().run = true;
        round(7);
        EXPECT_EQ(m_values["bTriggered"], (std::vector<uint32_t> {r.written}));
        // The slot shows the trigger whether it counts or not. Only the published value and the
        // snapshot set back depend on counting.
        EXPECT_EQ(Slot().triggered, 1);
        EXPECT_EQ(m_setBacks, r.written ? 0 : 1);
        detector.m_bTriggered = false;
        round(8);
        EXPECT_EQ(Slot().triggered, 0);
        EXPECT_EQ(m_values["bTriggered"].back(), 0u);
    }
}

TEST_F(CamTriggersRound, CountingTriggerRestoresTheMainWindowAndCutsTheClip)
{
    SetKey("\\Watchdog", "timeout", 0);
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    int cuts = 0;
    // Put in place before the loop is made, as the fixture's constructor does not set this hook.
    m_hooks.triggers.cutClip = [&] { ++cuts; };
    SetKey("\\Clips", "movietype", 1);
    SetKey("\\Clips", "cutmotion", 1);
    auto loop = MakeLoop();
    Engine().motionDetector.m_bAutoRestore = true;
    Engine().motionDetector.m_bTriggered = true;
    Push(1);
    ASSERT_TRUE(loop->Round());
    EXPECT_EQ(cuts, 1);
    // The camera has no desktop window of its own here, so the plan picks the main window's timer
    // 777, armed once with 250 ms.
    EXPECT_EQ(m_mainTimers, (std::vector<std::pair<unsigned, unsigned>> {{777, 250}}));
}

TEST_F(CamTriggersRound, NoSignalShowsUprightOnTheDisplayAndIsNotRecorded)
{
    SetKey("\\Watchdog", "timeout", 1);
    SetKey("\\Watchdog", "reconnect", 0);
    ASSERT_TRUE(Ring().Reset(320, 240, 2000000, 0));
    ASSERT_TRUE(m_camera->CreateDisplaySurface());
    const auto surface = m_camera->Surface();
    auto loop = MakeLoop();
    Push(200);
    ASSERT_TRUE(loop->Round());
    ASSERT_EQ(surface->Image().pixel(5, 5) & 0xFFFFFF, 0xC8C8C8u);
    const int64_t read = Ring().ReadCount();
    ASSERT_TRUE(Silence(*loop, 1600));
    // The loss also sets framesProcessed back to 0, so the last check of this test would catch a
    // notice counted as a frame after it.
    ASSERT_TRUE(Engine().signalLost.load());
    const QImage shown = surface->Image();
    EXPECT_EQ(shown.pixel(5, 5) & 0xFFFFFF, kNoSignalGrey);
    // Upright: the text starts a quarter down, so the top rows are all grey
    // and some white lies in the upper half.
    bool whiteUpper = false, whiteLowest = false;
    // At a height of 240 the text band starts at row 60 and ends before row 102. Drawn upside down
    // it would fall on about rows 138 to 179, leaving no white above row 120, so the check of the
    // upper half tells the two apart.
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            const bool white = (shown.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF;
            whiteUpper |= white && y < 120;
            whiteLowest |= white && y >= 200;
            EXPECT_FALSE(white && y < 59) << x << "," << y;
        }
    }
    EXPECT_TRUE(whiteUpper);
    EXPECT_FALSE(whiteLowest);
    EXPECT_EQ(Ring().ReadCount(), read) << "the notice consumes no frame";
    // Only consumed frames reach the recorder: the notice is not one.
    EXPECT_EQ(Slot().framesProcessed, 0u);
}

} // namespace
} // namespace zk::test
