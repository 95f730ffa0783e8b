// The alert thread's tick on a test clock: gating, the disarm delay, break
// times across the clock's wrap, the sender threads, the program run (with a
// spy script) and the instant-message thread (with a fake messenger).
#include "remote/AltThread.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "platform/process/ShellOpen.h"
#include "remote/SeaMaxDio.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SpyProgram.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using zk::test::ScopedEnv;
using zk::test::TempDataRoot;
using zk::test::WaitUntil;

const QString kRoot = QStringLiteral("Quorlan Test");
const QString kCamera = QStringLiteral("Front door");
const QString kShort = QStringLiteral("front");

// A messenger that answers from a script of statuses and records its calls.
class FakeMessenger final : public zk::InstantMessenger {
public:
    // The instant-message thread calls these methods while the test thread reads and resets the
    // fake, so each of them takes the mutex.
    int Status() override
    {
        std::lock_guard lock(mutex);
        calls.push_back("status");
        return status;
    }
    bool SignIn() override
    {
        std::lock_guard lock(mutex);
        calls.push_back("signin");
        // Signing in returns true even when it is meant to fail; the outcome shows in the next
        // Status() call. With afterSignIn left at signed out, the alert sees a session that did
        // not come up.
        status = afterSignIn;
        return true;
    }
    bool Send(const QString& contact, const QString& text, std::chrono::milliseconds) override
    {
        std::lock_guard lock(mutex);
        calls.push_back(("send " + contact + " " + text).toStdString());
        // The call is recorded before the answer, so a refused message still shows up in
        // Actions().
        return accepts;
    }
    void SignOut() override
    {
        std::lock_guard lock(mutex);
        calls.push_back("signout");
        // A sign-out sticks: the next status poll sees a signed-out session. Tests that run
        // several cases on one messenger therefore set the status again for each case.
        status = zk::kImSignedOut;
    }
    // Everything but the status polls.
    std::vector<std::string> Actions()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> actions;
        // Status polls are left out so that the expected lists name just the sign-ins, messages
        // and sign-outs, whatever number of polls a wait takes.
        for (const std::string& call : calls) {
            if (call != "status")
                actions.push_back(call);
        }
        return actions;
    }

    std::mutex mutex;
    int status = zk::kImSignedIn;
    int afterSignIn = zk::kImSignedIn;
    bool accepts = true; // what the server answers a message
    std::vector<std::string> calls;
};

// Drives AltThread without its own loop: the test calls Tick, and time moves only when the test
// advances the clock. The link's callbacks read the atomics below, so a test changes the camera's
// state between two ticks. Outputs, program runs and started senders are recorded as lines of
// "milliseconds since the start, then what happened"; instant messages are recorded by the
// messenger instead.
class AltThreadTest : public ::testing::Test {
protected:
    // The slot starts zeroed, and schedule profile 0 holds back the alerts, so a working profile
    // has to be set before anything can fire.
    AltThreadTest() { StoreShared(slot.scheduleProfile, 1u); }

    // The callbacks capture this fixture, so an AltThread built from the link must end before the
    // fixture does; the tests keep it as a local variable.
    AltThreadLink Link()
    {
        AltThreadLink link;
        link.clock = &clock;
        link.root = kRoot;
        link.name = kCamera;
        link.shortName = kShort;
        link.slot = &slot;
        link.live = [this] { return live.load(); };
        link.running = [this] { return running.load(); };
        link.paused = [this] { return paused.load(); };
        link.noAlerts = [this] { return noAlerts.load(); };
        link.watchdogTrigger = [this] { return watchdog.load(); };
        link.repaint = [] {};
        link.pulseOutput = [this](int output) { Event("dio " + std::to_string(output)); };
        link.shellOpen = [this](const QString& file, const QStringList& arguments, const QString&,
                             zk::WindowShow show) {
            // Arguments are joined with commas after a blank. Without arguments the blank stays,
            // which is why expected lines end in one ("0 run /opt/alarm ") and why a window choice
            // follows two blanks ("0 run /opt/alarm  show 3").
            Event(("run " + file + " " + arguments.join(u',')).toStdString()
                + (show == zk::WindowShow::Normal ? "" : " show " + std::to_string(int(show))));
            return zk::kShellOpenStarted;
        };
        // Reads the member at the time of the call, so a test can swap the messenger between
        // alerts or set it to null to stand for no account.
        link.messenger = [this] { return messenger; };
        // The event and the end time are recorded when the sender is made, not when its thread
        // gets to run. The event's time thus doesn't depend on scheduling, and AfterTick can tell
        // from senderEnd when the sender is due to finish.
        link.makeSender = [this](AlertSender kind) -> zk::WorkerThread::Body {
            const int k = int(kind);
            Event(kind == AlertSender::Email ? "email" : "sms");
            senderEnd[k] = clock.NowMs() + senderRunMs;
            return [this, k] {
                // The count is kept per kind: an e-mail and an SMS sender may run side by side,
                // but a second one of the same kind makes it 2 and sets the flag.
                if (++senderActive[k] > 1)
                    overlapped = true;
                // The end is a time on the test clock, while the sleep is real. The body ends only
                // after the test has advanced the clock far enough.
                while (clock.NowMs() < senderEnd[k])
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --senderActive[k];
                return 0u;
            };
        };
        link.log = [this](const QString& text, int level) {
            logs.push_back(QStringLiteral("%1 %2").arg(level).arg(text).toStdString());
        };
        return link;
    }
    // Switches on the digital output, program run, instant message, e-mail and SMS. Sound stays at
    // its default, and the contact has the form of a name with the address in brackets.
    static AlertSettings AllOn()
    {
        AlertSettings s;
        s.dio = s.run = s.im = s.email = s.sms = true;
        s.dioNumber = 2;
        s.runPath = QStringLiteral("/opt/alarm");
        s.imText = QStringLiteral("Motion!");
        s.imContact = QStringLiteral("Guard (rx@localhost)");
        return s;
    }
    void Event(const std::string& what)
    {
        std::lock_guard lock(m_eventMutex);
        // Times count from m_startMs, so expectations start at 0 even when the clock is already
        // far on.
        events.push_back(std::to_string(clock.NowMs() - m_startMs) + " " + what);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(m_eventMutex);
        return events;
    }
    // One tick at the current time, then time moves on by a tick; a sender
    // whose time is up has finished before the next tick, and the
    // instant-message thread has finished or waits on the clock again.
    void Tick(AltThread& alt)
    {
        // The thread gets the 32-bit reading, which wraps; the fixture itself reckons with the
        // 64-bit one.
        alt.Tick(clock.NowMs32());
        AfterTick(alt);
    }
    // The order matters. The instant-message thread must be at rest before the clock moves, or it
    // could take its next deadline from the later time. After the step, senders that are due are
    // waited for, then the instant-message thread again, as the step may have woken it.
    void AfterTick(AltThread& alt)
    {
        ImSettled(alt);
        clock.Advance(AltThread::kTickMs);
        for (AlertSender kind : {AlertSender::Sms, AlertSender::Email}) {
            // A sender of 200 ms made at 0 is due once the second tick has moved the clock to 200.
            // Waiting here makes sure that the tick at 200 finds it finished, so reaping falls on
            // a fixed tick.
            if (alt.SenderExists(kind) && clock.NowMs() >= senderEnd[int(kind)]) {
                ASSERT_TRUE(WaitUntil([&] { return alt.SenderFinished(kind); }, 5000));
            }
        }
        ImSettled(alt);
    }
    void ImSettled(AltThread& alt)
    {
        if (!alt.SenderExists(AlertSender::Im))
            return;
        ASSERT_TRUE(WaitUntil(
            [&] {
                // A sleeper alone is not enough: one whose deadline has been reached is about to
                // wake and still act. Only a deadline later than now means that the thread stays
                // put until the next step.
                return alt.SenderFinished(AlertSender::Im)
                    || (clock.Sleepers() > 0 && clock.EarliestDeadlineMs() > clock.NowMs());
            },
            5000, 1));
    }
    // As Tick, but a tick that does not return within a real second fails:
    // the thread is then given up on so that it ends.
    bool TickReturns(AltThread& alt)
    {
        // The tick runs on a thread of its own because a blocked one would hang the test. It gets
        // one real second to return before it counts as stuck.
        std::atomic<bool> done {false};
        std::thread tick([&] {
            alt.Tick(clock.NowMs32());
            done = true;
        });
        const bool returned = WaitUntil([&] { return done.load(); }, 1000, 1);
        // Once cleared, live stays false for the rest of the test.
        live = live && returned;
        // A stuck tick may be waiting on the test clock, so time is moved on until it comes back;
        // the thread can then be joined.
        while (!done) {
            clock.Advance(AltThread::kTickMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        tick.join();
        // After a stuck tick the clock has already been moved by an unknown amount, so the usual
        // step is skipped.
        if (returned)
            AfterTick(alt);
        return returned;
    }
    // Reaps a finished instant-message thread without a new alert.
    void Settle(AltThread& alt)
    {
        // The trigger goes first; otherwise the same tick that reaps the finished message could
        // start another one.
        SetTriggered(false);
        Tick(alt);
    }
    void StartAt(uint64_t ms)
    {
        // The time given must not lie before the present one, as the difference is unsigned.
        // StartAt(clock.NowMs()) moves nothing and just makes now the zero of the event times.
        clock.Advance(ms - clock.NowMs());
        m_startMs = ms;
    }
    void SetTriggered(bool on) { StoreShared(slot.triggered, uint8_t(on ? 1 : 0)); }
    uint8_t ImLamp() const { return LoadShared(slot.alertActivity[kAlertImActive]); }

    // Stored Windows paths resolve below this folder: the settings test expects a stored
    // Sounds\bell.wav to come back as Sounds/bell.wav in here.
    TempDataRoot dataRoot;
    zk::TestClock clock {0};
    CameraStatus slot {};
    std::atomic<bool> live {true};
    std::atomic<bool> running {true};
    std::atomic<bool> paused {false};
    std::atomic<bool> noAlerts {false};
    std::atomic<bool> watchdog {false};
    std::shared_ptr<FakeMessenger> messenger = std::make_shared<FakeMessenger>();
    // Read when a sender is made, so a test has to set it before the alert fires.
    uint64_t senderRunMs = 200;
    // Indexed by the AlertSender value of e-mail and SMS. Atomic because the sender threads read
    // the end time while the test thread may be writing it.
    std::array<std::atomic<uint64_t>, 2> senderEnd {};
    std::array<std::atomic<int>, 2> senderActive {};
    std::atomic<bool> overlapped {false};
    std::vector<std::string> events;
    std::vector<std::string> logs;

private:
    std::mutex m_eventMutex;
    uint64_t m_startMs = 0;
};

using Lines = std::vector<std::string>;

TEST_F(AltThreadTest, GatingDecidesWhetherTheFirstTickFires)
{
    // One tick fires the alerts in this order. The instant message is missing here because it is
    // checked through the messenger's own list.
    const Lines all = {"0 dio 2", "0 sms", "0 email", "0 run /opt/alarm front,MOTION"};
    const Lines watchdogAll = {"0 dio 2", "0 sms", "0 email", "0 run /opt/alarm front,WATCHDOG"};
    // The last two rows differ only in the watchdog: with noAlerts set a motion trigger is held
    // back, but a watchdog trigger goes through and turns &TYPE into WATCHDOG.
    struct Case {
        const char* what;
        bool paused, running, triggered, noAlerts, watchdog;
        uint32_t profile;
        Lines expected;
    } cases[] = {
        {"triggered at tick 0", false, true, true, false, false, 1, all},
        {"paused", true, true, true, false, false, 1, {}},
        {"profile 0", false, true, true, false, false, 0, {}},
        {"not running", false, false, true, false, false, 1, {}},
        {"not triggered", false, true, false, false, false, 1, {}},
        {"noalerts and motion", false, true, true, true, false, 3, {}},
        {"noalerts and watchdog", false, true, true, true, true, 3, watchdogAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share the slot, the messenger and the clock, so whatever an earlier case left
        // behind is reset first.
        events.clear();
        messenger->calls.clear();
        messenger->status = zk::kImSignedIn;
        paused = c.paused;
        running = c.running;
        noAlerts = c.noAlerts;
        watchdog = c.watchdog;
        SetTriggered(c.triggered);
        StoreShared(slot.scheduleProfile, c.profile);
        {
            AlertSettings s = AllOn();
            s.run = true;
            AltThread alt(Link(), s);
            // Stored after the thread was built and still found in the first case's run, which
            // shows that the parameters are read when the program is started, not on construction.
            SetRegString(kRoot, QStringLiteral("Cameras\\Front door\\Alerts"),
                QStringLiteral("&CAM &TYPE"), QStringLiteral("run_params"));
            StartAt(clock.NowMs());
            Tick(alt);
            EXPECT_EQ(Events(), c.expected);
            EXPECT_EQ(messenger->Actions(),
                c.expected.empty() ? Lines {} : (Lines {"send rx@localhost Motion!", "signout"}));
            // KeepRunning stays true while a sender is left, so ticking goes on until the 200 ms
            // senders have been reaped and the lamp is out.
            running = false;
            while (alt.KeepRunning())
                Tick(alt);
            EXPECT_EQ(ImLamp(), 0);
        }
    }
}

TEST_F(AltThreadTest, DelayFiresOnceAfterItsTimeAndPausingCancelsIt)
{
    AlertSettings s = AllOn();
    // The trigger lasts from 0 to 1000 ms, the alerts come at 5000 ms, and 80 ticks watch until
    // 8000 ms that they don't come again.
    s.delayS = 5;
    {
        AltThread alt(Link(), s);
        std::string lamp;
        SetTriggered(true);
        for (int tick = 0; tick < 80; ++tick) {
            if (tick == 10)
                SetTriggered(false); // a trigger of one second
            Tick(alt);
            // The first 50 ticks, 0 to 4900 ms, are the waiting time. The tick at 5000 ms sends
            // the message and is left out of the pattern.
            if (tick < 50)
                lamp += char('0' + ImLamp());
        }
        // Blinking at the tick rate during the five seconds.
        std::string blink;
        for (int i = 0; i < 50; ++i)
            blink += i % 2 == 0 ? '1' : '0';
        EXPECT_EQ(lamp, blink);
        EXPECT_EQ(
            Events(), (Lines {"5000 dio 2", "5000 sms", "5000 email", "5000 run /opt/alarm "}));
        EXPECT_EQ(messenger->Actions(), (Lines {"send rx@localhost Motion!", "signout"}));
        EXPECT_EQ(ImLamp(), 0);
    }
    events.clear();
    messenger->calls.clear();
    {
        AltThread alt(Link(), s);
        StartAt(clock.NowMs());
        SetTriggered(true);
        for (int tick = 0; tick < 80; ++tick) {
            if (tick == 10)
                SetTriggered(false);
            // The pause covers the ticks from 2000 to 2400 ms, in the middle of the delay. The
            // trigger ended at 1000 ms, so nothing starts a new delay once the pause is over.
            paused = tick >= 20 && tick < 25;
            Tick(alt);
            // Tick 20 is an even one, on which the lamp would be lit while blinking; finding it
            // dark shows that the pause has ended the delay.
            if (tick == 20) {
                EXPECT_EQ(ImLamp(), 0);
            }
        }
        EXPECT_EQ(Events(), Lines {});
        EXPECT_TRUE(messenger->Actions().empty());
    }
}

TEST_F(AltThreadTest, EmailBreakSpacesSendersThatNeverOverlap)
{
    // Each case watches 1300 ticks, or 130 s, with the default break of 60 s. A 1.5 s sender
    // allows starts at 0, 60 and 120 s. A 70 s sender is reaped by the tick at 70000 ms, and the
    // next one starts a tick later, at 70100 ms.
    struct Case {
        uint64_t runMs;
        Lines expected;
    } cases[] = {
        {1500, {"0 email", "60000 email", "120000 email"}},
        // A sender still running when the break has passed holds the next
        // one back until it has been reaped.
        {70000, {"0 email", "70100 email"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runMs);
        events.clear();
        senderRunMs = c.runMs;
        AlertSettings s;
        s.email = true;
        AltThread alt(Link(), s);
        StartAt(clock.NowMs());
        SetTriggered(true);
        for (int tick = 0; tick < 1300; ++tick)
            Tick(alt);
        EXPECT_EQ(Events(), c.expected);
        EXPECT_FALSE(overlapped);
        SetTriggered(false);
        running = false;
        // The second 70 s sender ends at 140100 ms, past the 130 s watched, so the thread is
        // ticked on until that one has been reaped too.
        while (alt.KeepRunning())
            Tick(alt);
        running = true;
    }
}

TEST_F(AltThreadTest, ThreadOutlivesTheCameraUntilItsSenderEnds)
{
    senderRunMs = 1000;
    AlertSettings s;
    s.sms = true;
    AltThread alt(Link(), s);
    SetTriggered(true);
    Tick(alt);
    running = false;
    // Starts at 1 for the tick already made at 0 ms; the eleventh tick is then the one at 1000 ms.
    // The bound of 100 keeps a thread that doesn't end from hanging the test.
    int ticks = 1;
    while (alt.KeepRunning() && ticks < 100) {
        Tick(alt);
        ++ticks;
    }
    EXPECT_EQ(ticks, 11); // reaped by the tick at 1000 ms
    EXPECT_FALSE(alt.SenderExists(AlertSender::Sms));
    EXPECT_EQ(LoadShared(slot.alertActivity[kAlertSmsActive]), 0);
}

TEST_F(AltThreadTest, BreaksHoldAcrossTheClockWrap)
{
    AlertSettings s;
    s.run = true;
    s.runPath = QStringLiteral("/opt/alarm");
    s.runBreakTime = 1; // 6 s
    // The 32-bit clock wraps 3 s into the test, so the second run falls on a reading of 3000.
    // Unsigned subtraction still gives the break: 3000 - (2^32 - 3000) is 6000 modulo 2^32. The
    // thread is built after the jump so that it starts out near the wrap.
    StartAt((uint64_t(1) << 32) - 3000);
    AltThread alt(Link(), s);
    SetTriggered(true);
    for (int tick = 0; tick < 130; ++tick)
        Tick(alt);
    EXPECT_EQ(
        Events(), (Lines {"0 run /opt/alarm ", "6000 run /opt/alarm ", "12000 run /opt/alarm "}));
}

// Without the digital I/O library the output alert does nothing and the
// other alerts go on.
TEST_F(AltThreadTest, NoDigitalIoDeviceLeavesTheOtherAlerts)
{
    // Declared before the thread, whose link refers to it, so that it is destroyed after the
    // thread.
    CSeaMaxDio dio(clock, QByteArrayLiteral("/nonexistent/libSeaMAX.so"));
    ASSERT_FALSE(dio.Open());
    AlertSettings s;
    s.dio = s.run = true;
    s.runPath = QStringLiteral("/opt/alarm");
    AltThreadLink link = Link();
    // Replaces the recording callback, so no "dio" line can appear among the events. The missing
    // library shows neither there nor in the log.
    link.pulseOutput = [&dio](int output) { dio.PulseOutput(output); };
    AltThread alt(std::move(link), s);
    SetTriggered(true);
    Tick(alt);
    EXPECT_EQ(Events(), (Lines {"0 run /opt/alarm "}));
    EXPECT_TRUE(logs.empty());
}

TEST_F(AltThreadTest, MissingSoundIsLoggedOnce)
{
    AlertSettings s;
    s.sound = true;
    // Without a break between sounds the missing file could bring an error on each of the five
    // ticks, yet one log line is expected. A sound that did not start is not counted in
    // soundsPlayed either.
    s.soundBreak = false;
    s.soundPath = dataRoot.file(QStringLiteral("no-such.wav"));
    AltThread alt(Link(), s);
    SetTriggered(true);
    for (int tick = 0; tick < 5; ++tick)
        Tick(alt);
    EXPECT_EQ(logs, Lines {"1 Alert sound error: -2147024894"});
    EXPECT_EQ(LoadShared(slot.soundsPlayed), 0u);
}

TEST_F(AltThreadTest, InstantMessageSignInRules)
{
    // The status is what the alert finds first, afterSignIn what it finds once it has signed in.
    // No row expects a "signout" without a message before it: a failed sign-in leaves just
    // "signin", and without permission to sign in there are no actions at all.
    struct Case {
        const char* what;
        int status;
        int afterSignIn;
        bool autoOn, autoOff;
        QString contact;
        Lines expected;
    } cases[] = {
        {"signed in, name and address", zk::kImSignedIn, 0, true, true,
            QStringLiteral("Guard (rx@localhost)"), {"send rx@localhost Motion!", "signout"}},
        {"plain address, session kept", zk::kImSignedIn, 0, true, false,
            QStringLiteral("rx@localhost"), {"send rx@localhost Motion!"}},
        {"signed out, sign-in allowed", zk::kImSignedOut, zk::kImSignedIn, true, true,
            QStringLiteral("rx@h"), {"signin", "send rx@h Motion!", "signout"}},
        {"signed out, no sign-in", zk::kImSignedOut, zk::kImSignedIn, false, true,
            QStringLiteral("rx@h"), {}},
        {"sign-in fails", zk::kImSignedOut, zk::kImSignedOut, true, true, QStringLiteral("rx@h"),
            {"signin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        messenger->calls.clear();
        // Needed for each case, since a sign-out or sign-in in the one before has changed the
        // fake's status.
        messenger->status = c.status;
        messenger->afterSignIn = c.afterSignIn;
        AlertSettings s;
        s.im = true;
        s.imAutoOn = c.autoOn;
        s.imAutoOff = c.autoOff;
        s.imText = QStringLiteral("Motion!");
        s.imContact = c.contact;
        AltThread alt(Link(), s);
        SetTriggered(true);
        Tick(alt);
        Settle(alt);
        EXPECT_EQ(messenger->Actions(), c.expected);
        EXPECT_EQ(ImLamp(), 0);
    }
}

// A message that cannot go out is logged with its reason once, however many
// alerts follow, until one goes out; a later failure is logged again.
TEST_F(AltThreadTest, AnInstantMessageNotSentIsLoggedOnceWithWhy)
{
    const QString head = QStringLiteral("1 Instant message not sent: ");
    struct Case {
        const char* what;
        bool messenger;
        int status;
        int afterSignIn;
        bool autoOn;
        bool accepts;
        const char* why;
    } cases[] = {
        {"no account", false, zk::kImSignedIn, 0, true, true,
            "No instant-message account is set up. Set it with zkconfig under 'server\\im' "
            "(user, password, server)."},
        {"sign-in fails", true, zk::kImSignedOut, zk::kImSignedOut, true, true,
            "Could not sign in to the instant-message server."},
        {"no automatic sign-in", true, zk::kImSignedOut, 0, false, true,
            "The messenger is signed out and the alert does not sign in by itself."},
        {"message refused", true, zk::kImSignedIn, 0, true, false,
            "The server did not take the message to \"rx@h\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        // A null messenger stands for an account that has not been set up. The other rows get a
        // fresh fake, and the last of these is used again after the loop.
        messenger = c.messenger ? std::make_shared<FakeMessenger>() : nullptr;
        if (messenger) {
            messenger->status = c.status;
            messenger->afterSignIn = c.afterSignIn;
            messenger->accepts = c.accepts;
        }
        AlertSettings s;
        s.im = true;
        // Without a break every triggered tick raises an alert, so three ticks give three failures
        // for the same reason, and still one log line.
        s.imBreak = false;
        s.imAutoOn = c.autoOn;
        s.imAutoOff = false;
        s.imText = QStringLiteral("Motion!");
        s.imContact = QStringLiteral("rx@h");
        AltThread alt(Link(), s);
        SetTriggered(true);
        for (int alert = 0; alert < 3; ++alert)
            Tick(alt);
        Settle(alt);
        EXPECT_EQ(logs, Lines {(head + QLatin1String(c.why)).toStdString()});
        EXPECT_EQ(ImLamp(), 0);
    }
    // Refused, sent, refused again: told twice.
    ASSERT_TRUE(messenger);
    AlertSettings s;
    s.im = true;
    s.imBreak = false;
    // The session left signed in by the last row is kept, so accepts alone decides whether a
    // message goes out.
    s.imAutoOff = false;
    s.imContact = QStringLiteral("rx@h");
    AltThread alt(Link(), s);
    logs.clear();
    SetTriggered(true);
    // The first refusal is logged, the second is not, the sent message ends the silence, and the
    // last refusal is logged again: two lines in all.
    for (bool accepts : {false, false, true, false}) {
        messenger->accepts = accepts;
        Tick(alt);
    }
    Settle(alt);
    EXPECT_EQ(logs.size(), 2u);
}

TEST_F(AltThreadTest, InstantMessageGivesUpAfterItsBound)
{
    // A messenger that stays at connecting makes the message thread wait on the clock until its
    // bound is reached.
    messenger->status = zk::kImConnecting;
    AlertSettings s;
    s.im = true;
    s.imContact = QStringLiteral("rx@h");
    AltThreadLink link = Link();
    link.imBoundMs = 1000;
    AltThread alt(std::move(link), s);
    SetTriggered(true);
    // Ticks the thread directly, not through the helper, because the test itself moves the clock
    // while the message waits.
    alt.Tick(clock.NowMs32());
    EXPECT_EQ(ImLamp(), 1);
    for (int i = 0; i < 10; ++i) {
        // Time may move only when the message thread sleeps on the clock; a step made earlier
        // would be missed by the wait. Ten steps of 100 ms add up to the bound of 1000 ms.
        ASSERT_TRUE(clock.WaitForSleepers(1));
        clock.Advance(100);
    }
    ASSERT_TRUE(WaitUntil([&] { return alt.SenderFinished(AlertSender::Im); }, 5000));
    // The finished message is reaped here, which puts the lamp out. The tick doesn't move the
    // clock, so it still reads 1000.
    alt.Tick(clock.NowMs32());
    EXPECT_EQ(clock.NowMs(), 1000u);
    EXPECT_TRUE(messenger->Actions().empty());
    EXPECT_EQ(ImLamp(), 0);
    EXPECT_EQ(logs,
        Lines {
            "1 Instant message not sent: The instant-message server did not answer within 1 s."});
}

// A thread the camera's stop gave up on leaves its wait and touches nothing
// more: no message, the lamp left as it was, and the loop ends.
TEST_F(AltThreadTest, AThreadGivenUpOnStopsWaiting)
{
    messenger->status = zk::kImConnecting;
    AlertSettings s;
    s.im = true;
    s.imContact = QStringLiteral("rx@h");
    AltThread alt(Link(), s);
    SetTriggered(true);
    alt.Tick(clock.NowMs32());
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Cleared while the message thread sleeps; the single step of 100 ms then wakes it to find
    // that it has been given up on, long before its bound.
    live = false;
    clock.Advance(100);
    ASSERT_TRUE(WaitUntil([&] { return alt.SenderFinished(AlertSender::Im); }, 5000));
    alt.Tick(clock.NowMs32());
    EXPECT_EQ(clock.NowMs(), 100u);
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(messenger->Actions().empty());
    // Here the lamp stays lit, unlike after an ordinary reaping: the slot is no longer the
    // thread's to write.
    EXPECT_EQ(ImLamp(), 1);
    // The camera is still marked as running, so it is live alone that ends the loop.
    EXPECT_FALSE(alt.KeepRunning());
}

// A server that never answers holds only the instant message: the program
// run keeps its 6 s break while each message waits out its 30 s bound, the
// lamp is lit only while a message is under way, and the failure is logged
// once for the two messages in 100 s.
TEST_F(AltThreadTest, AHungMessengerHoldsOnlyTheInstantMessage)
{
    messenger->status = zk::kImConnecting;
    AlertSettings s;
    s.run = true;
    s.runBreakTime = 1;
    s.runPath = QStringLiteral("/opt/alarm");
    s.im = true;
    s.imContact = QStringLiteral("rx@h");
    AltThread alt(Link(), s);
    SetTriggered(true);
    StartAt(clock.NowMs());
    std::string lamp; // one mark a second
    // 1000 ticks are 100 s. TickReturns is used in place of Tick so that a tick held up by the
    // messenger fails the test and doesn't hang it.
    for (int tick = 0; tick < 1000; ++tick) {
        ASSERT_TRUE(TickReturns(alt)) << "the tick at " << tick * 100 << " ms waited";
        if (tick % 10 == 0)
            lamp += char('0' + ImLamp());
    }
    Lines runs;
    for (const std::string& event : Events())
        runs.push_back(event.substr(0, event.find(' ')));
    Lines every6s;
    // Runs every 6 s from 0 to 96 s make 17; the next would come at 102 s, after the end.
    for (int run = 0; run < 17; ++run)
        every6s.push_back(std::to_string(run * 6000));
    EXPECT_EQ(runs, every6s);
    // The first message waits from 0 to 30 s. The 60 s break counts from its start, so the second
    // waits from 60 to 90 s, and the last 10 s are dark.
    EXPECT_EQ(lamp,
        std::string(30, '1') + std::string(30, '0') + std::string(30, '1') + std::string(10, '0'));
    EXPECT_EQ(logs,
        Lines {
            "1 Instant message not sent: The instant-message server did not answer within 30 s."});
    EXPECT_TRUE(messenger->Actions().empty());
}

TEST_F(AltThreadTest, RunParametersSplitAtBlanksOutsideQuotes)
{
    // Single and double quotes both group and are dropped, and text touching a quoted part joins
    // it: "c d"e becomes one argument, c de. An empty pair gives an empty argument, and a quote
    // left open, as in it's, runs to the end. Backslashes and semicolons are plain characters.
    struct Case {
        const char* text;
        QStringList expected;
    } cases[] = {
        {"", {}},
        {"  a  b ", {"a", "b"}},
        {"'a b' \"c d\"e ''", {"a b", "c de", ""}},
        {"it's", {"its"}},
        {"C:\\dir\\file x;y", {"C:\\dir\\file", "x;y"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitRunParameters(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST_F(AltThreadTest, SettingsDefaultsAndStoredValues)
{
    const QString key = QStringLiteral("Cameras\\Front door\\Alerts");
    // Nothing has been stored yet, so this reads the defaults: every alert off, its options on.
    // The default sound lies below the program folder passed as the last argument.
    AlertSettings d = ReadAlertSettings(kRoot, kCamera, QStringLiteral("/opt/zk"));
    EXPECT_FALSE(d.run || d.im || d.dio || d.sms || d.email || d.sound || d.phone);
    EXPECT_TRUE(d.soundLoop && d.soundBreak && d.imAutoOn && d.imAutoOff && d.runBreak);
    EXPECT_EQ(d.soundLoopTime, 20u);
    EXPECT_EQ(d.emailBreakTime, 10u);
    EXPECT_EQ(d.soundPath, QStringLiteral("/opt/zk/Sounds/alarm.wav"));

    SetRegDword(kRoot, key, QStringLiteral("email"), 1);
    SetRegDword(kRoot, key, QStringLiteral("email_breaktime"), 3);
    SetRegDword(kRoot, key, QStringLiteral("delay"), 5);
    // Mind the argument order: SetRegString takes the value before the name, while SetRegDword
    // above takes the name first.
    SetRegString(
        kRoot, key, QStringLiteral("C:\\ZorvKelm\\Sounds\\bell.wav"), QStringLiteral("sound_path"));
    AlertSettings s = ReadAlertSettings(kRoot, kCamera, QStringLiteral("/opt/zk"));
    EXPECT_TRUE(s.email);
    EXPECT_EQ(s.emailBreakTime, 3u);
    EXPECT_EQ(s.delayS, 5u);
    EXPECT_EQ(s.soundPath, dataRoot.file(QStringLiteral("Sounds/bell.wav")));
}

// The stored window choice reaches the launcher; codes out of range start
// the program normally.
TEST_F(AltThreadTest, RunWindowChoiceReachesTheLauncher)
{
    const QString key = QStringLiteral("Cameras\\Front door\\Alerts");
    EXPECT_EQ(ReadAlertSettings(kRoot, kCamera, QStringLiteral("/opt/zk")).runWindow, 1u);
    SetRegDword(kRoot, key, QStringLiteral("run_window"), 3);
    EXPECT_EQ(ReadAlertSettings(kRoot, kCamera, QStringLiteral("/opt/zk")).runWindow, 3u);
    struct Case {
        uint32_t stored;
        const char* event;
    };
    // Codes 0, 2 and 3 reach the launcher as they are. Code 1 is the normal window, which the
    // recorder writes without a "show" part, and the out-of-range 7 gives the same line.
    const Case cases[] = {
        {0, "0 run /opt/alarm  show 0"},
        {1, "0 run /opt/alarm "},
        {2, "0 run /opt/alarm  show 2"},
        {3, "0 run /opt/alarm  show 3"},
        {7, "0 run /opt/alarm "},
    };
    for (const Case& c : cases) {
        events.clear();
        AlertSettings s;
        s.run = true;
        s.runPath = QStringLiteral("/opt/alarm");
        s.runWindow = c.stored;
        AltThread alt(Link(), s);
        StartAt(clock.NowMs());
        SetTriggered(true);
        Tick(alt);
        EXPECT_EQ(Events(), (Lines {c.event})) << c.stored;
    }
}

// The program run with the real launcher and a spy script that records its
// folder and arguments.
class AltThreadRunProgram : public AltThreadTest {
protected:
    void SetUp() override
    {
        m_bin = dataRoot.file(QStringLiteral("scripts"));
        QDir().mkpath(m_bin);
        m_out = dataRoot.file(QStringLiteral("spy.out"));
        // The spy is also written under the name xdg-open, so that opening a document is recorded
        // and starts no desktop program.
        for (const QString& name : {QStringLiteral("spy.sh"), QStringLiteral("xdg-open")})
            ASSERT_TRUE(zk::test::WriteSpyProgram(m_bin + u'/' + name));
        QFile document(m_bin + QStringLiteral("/notes.txt"));
        ASSERT_TRUE(document.open(QIODevice::WriteOnly));
    }
    std::string Run(const QString& runPath, const QString& params, bool expectRecord = true)
    {
        // Without this the wait below would be satisfied at once by the record of the previous
        // case.
        QFile::remove(m_out);
        SetRegString(kRoot, QStringLiteral("Cameras\\Front door\\Alerts"), params,
            QStringLiteral("run_params"));
        AlertSettings s;
        s.run = true;
        s.runPath = runPath;
        AltThreadLink link = Link();
        link.shellOpen = [](const QString& file, const QStringList& arguments,
                             const QString& folder, zk::WindowShow show) {
            return zk::ShellOpen(file, arguments, folder, show);
        };
        AltThread alt(std::move(link), s);
        SetTriggered(true);
        Tick(alt);
        // The program runs on its own after the tick, so its record is waited for, up to 3 s. An
        // empty string means that no record came or, with expectRecord false, that none was looked
        // for.
        if (!expectRecord || !WaitUntil([this] { return QFile::exists(m_out); }, 3000))
            return {};
        return zk::test::ReadSpyRecord(m_out);
    }

    QString m_bin;
    QString m_out;
};

TEST_F(AltThreadRunProgram, ArgumentsFolderAndErrors)
{
    const ScopedEnv out("ZK_SPY_OUT", m_out);
    // The scripts folder comes first, so both the bare name spy.sh and xdg-open are found there.
    const ScopedEnv path("PATH", m_bin + QStringLiteral(":/usr/bin:/bin"));
    const std::string here = QDir::currentPath().toStdString();
    const std::string bin = m_bin.toStdString();
    // A record is the working folder followed by the arguments, separated by bars. A program given
    // with a folder runs in that folder, one given by name alone in the current one. For the
    // document the parameters are dropped, and xdg-open gets just its path.
    struct Case {
        const char* what;
        QString runPath;
        QString params;
        std::string expected;
    } cases[] = {
        {"replacements stay inside their arguments", m_bin + QStringLiteral("/spy.sh"),
            QStringLiteral("&CAM &TYPE 'a b' x&CAM"), bin + "|front|MOTION|a b|xfront"},
        {"a stored Windows path", QStringLiteral("C:\\ZorvKelm\\scripts\\spy.sh"),
            QStringLiteral("1"), bin + "|1"},
        {"no folder: looked up in PATH", QStringLiteral("spy.sh"), QString(), here},
        {"no shell", m_bin + QStringLiteral("/spy.sh"), QStringLiteral("x; touch /tmp/zk_alert_p"),
            bin + "|x;|touch|/tmp/zk_alert_p"},
        {"a document goes to xdg-open", m_bin + QStringLiteral("/notes.txt"),
            QStringLiteral("dropped"), bin + "|" + bin + "/notes.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(c.runPath, c.params), c.expected);
    }
    // A shell would have taken the semicolon as the end of a command and created this file.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/zk_alert_p")));
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(LoadShared(slot.programsRun), 5u);

    // A program that cannot be started is logged and still counted, taking programsRun from 5 to
    // 6.
    Run(m_bin + QStringLiteral("/missing.sh"), QString(), false);
    EXPECT_EQ(logs, Lines {"1 Run alert error: 2"});
    EXPECT_EQ(LoadShared(slot.programsRun), 6u);
}

} // namespace
