// The telephone alert against sipp as the callee on loopback: the alert's step
// on a test clock (its ticks paced in real time while a call is up) over the
// real SIP exchange, and the call's RTP as a recorder receives it.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/SipLines.h"
#include "platform/telephony/CallMessagePlayer.h"
#include "platform/telephony/Telephony.h"
#include "remote/AltThread.h"
#include "remote/PhoneAlert.h"
#include "tests/peers/SipCallee.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

// Steps a phone alert on a simulated clock over a telephony object whose SIP account points at a
// sipp process, then compares three records: the alert's log and status slot, the requests sipp
// wrote down, and the RTP packets the recorder kept. A test with a callee starts it first, because
// its port goes into the account; telephony comes next, then the alerts. The fixture owns what the
// callbacks write to, so it must outlive both. Where a whole exchange is compared, sipp has exited
// first. PrintTo stands in Qt's namespace because gtest finds it through the namespace of QString.
QT_BEGIN_NAMESPACE
// Failed comparisons show the text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

using zk::test::SipCallee;
using zk::test::WaitUntil;

// Step takes 32-bit times. The longest run adds about 125,000 ms to this start, so the casts to
// uint32_t lose nothing.
constexpr uint64_t kStartMs = 10'000'000; // past every break time

// A 1-second 1 kHz tone at half scale, 8 kHz mono WAV.
QString ToneFile(const QString& folder)
{
    const QString path = folder + QStringLiteral("/tone.wav");
    if (!QFile::exists(path)) {
        // The factor min(1, t*20) fades the tone in over its first 50 ms (400 samples), which
        // makes the start of the message differ from every later stretch of it. The comma is
        // escaped because ffmpeg would otherwise read it as the end of the filter.
        QProcess::execute(QStringLiteral("ffmpeg"),
            {"-v", "error", "-y", "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t)*min(1\\,t*20):s=8000:d=1", "-ac", "1",
                path});
    }
    return path;
}

// Mu-law bytes decoded by ffmpeg to 16-bit samples.
std::vector<int16_t> DecodeMulaw(const QString& folder, const QByteArray& mulaw)
{
    const QString in = folder + QStringLiteral("/payload.ulaw");
    const QString out = folder + QStringLiteral("/payload.s16");
    QFile file(in);
    file.open(QIODevice::WriteOnly);
    file.write(mulaw);
    // Closing flushes the bytes to disk; ffmpeg, a separate process, would otherwise find a short
    // or empty file.
    file.close();
    QProcess::execute(QStringLiteral("ffmpeg"),
        {"-v", "error", "-y", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", in, "-f", "s16le", out});
    QFile pcm(out);
    pcm.open(QIODevice::ReadOnly);
    const QByteArray bytes = pcm.readAll();
    // Two bytes make a sample, and an odd last byte is dropped. The copy below takes its length
    // from the vector, so it cannot run past either buffer. Empty input gives an empty vector.
    std::vector<int16_t> samples(size_t(bytes.size() / 2));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

// Shared state for the call tests. The telephony reply callback and the alert's log hook both
// capture this object, so alerts and telephony have to be gone before its members are.
class TelephonyPeerTest : public ::testing::Test {
protected:
    void StartCallee(const QString& scenario, int calls = 1, std::vector<std::pair<QString, QString>> keys = {})
    {
        callee.reset();
        // The counter gives each callee a folder of its own, such as auth-1 and auth-2.
        // SipCallee::Start takes a non-empty rtp.jsonl as the sign that the recorder runs, so a
        // log left by an earlier callee would pass for a running one.
        const QString folder = QStringLiteral("%1/%2-%3").arg(dir.path(), scenario).arg(++m_callees);
        callee = std::make_unique<SipCallee>(folder, scenario, calls, std::move(keys));
        ASSERT_TRUE(callee->Start()) << callee->Error().toStdString();
    }
    void MakeTelephony(uint16_t port, const QString& password = QStringLiteral("s3cret"))
    {
        zk::SipAccount account {QStringLiteral("Desk"), QStringLiteral("127.0.0.1:%1").arg(port),
            QStringLiteral("zk.test"), QStringLiteral("alarm"), password};
        // Keeps just the result of each reply, in order of arrival: 0 for a call that went
        // through, a LINEERR value for one that failed.
        telephony = std::make_shared<zk::Telephony>(std::vector {account}, [this](uint32_t, int32_t result) {
            std::lock_guard lock(mutex);
            replies.push_back(result);
        });
        zk::Telephony::Timers timers;
        // SIP's timer B limits the wait for a first answer to an INVITE and is normally 32 s. At 4
        // s it stays below the 5000 ms that the test without a callee allows.
        timers.timerBMs = 4000;
        timers.hangUpMs = 2000;
        telephony->SetTimers(timers);
    }
    // Without a camera the alert reports into the fixture's slot. A caller's own CameraStatus is
    // held by pointer, so it must be declared before the alert and outlive it.
    std::unique_ptr<PhoneAlert> MakeAlert(PhoneSettings s, CameraStatus* camera = nullptr)
    {
        PhoneAlert::Hooks hooks;
        hooks.slot = camera ? camera : &slot;
        hooks.log = [this](const QString& text, int level) {
            std::lock_guard lock(mutex);
            logs << QStringLiteral("%1 %2").arg(level).arg(text);
        };
        return std::make_unique<PhoneAlert>(MakeTelephonyPhoneLine(telephony), std::move(s), hooks);
    }
    static PhoneSettings Settings()
    {
        PhoneSettings s;
        s.durationS = 3;
        // The count includes the first call: 1 means a failed call gives up straight away, 2 means
        // one retry after the wait.
        s.retries = 1;
        s.number = QStringLiteral("555-0100");
        return s;
    }
    // Steps `alert` for `ticks` ticks; while a call is up each tick takes a
    // tick of real time, so the call's time limit meets the real exchange.
    // Records the test-clock times at which calls were placed.
    void Run(PhoneAlert& alert, int ticks, const std::function<bool()>& stop = {})
    {
        // The stop condition is tested before each tick, the first included. A condition of just
        // !CallUp() would therefore end the run before anything was placed, which is why callers
        // starting from an idle alert also ask for a non-empty placed list.
        for (int i = 0; i < ticks && !(stop && stop()); ++i) {
            const auto start = std::chrono::steady_clock::now();
            // A placing is seen as the change from no call before the step to a call after it, so
            // a call that lasts many ticks is recorded once.
            const bool wasUp = alert.CallUp();
            alert.Step(uint32_t(now), triggered, watchdog);
            if (!wasUp && alert.CallUp())
                placed.push_back(now - kStartMs);
            // The deadline counts from the start of the tick, so the time spent in Step is part of
            // the 100 ms. Ticks without a call do not sleep, which lets a 30-second retry wait
            // pass almost at once.
            if (alert.CallUp())
                std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
            // After the loop the clock stands one tick past the last step; tests that want the
            // time of that step subtract 100.
            now += 100;
        }
    }
    // sipp has taken its calls and found each as its scenario says.
    void CalleeDone()
    {
        // The exit code means something only after sipp has ended, hence the wait. A fatal failure
        // leaves just this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
        // as well.
        ASSERT_TRUE(WaitUntil([&] { return !callee->Running(); }, 10000)) << Methods().toStdString();
        EXPECT_EQ(callee->ExitCode(), 0) << callee->Error().toStdString();
    }
    QStringList Logs()
    {
        // Returns a copy made under the lock, so the caller can examine it while a callback
        // appends.
        std::lock_guard lock(mutex);
        return logs;
    }
    std::vector<int32_t> Replies()
    {
        std::lock_guard lock(mutex);
        return replies;
    }
    QStringList Invites() const
    {
        // Unlike Methods, this keeps retransmissions as separate entries.
        return callee->RequestLines().filter(QStringLiteral("INVITE "));
    }
    // The methods sipp received, a retransmission counted once.
    QString Methods() const
    {
        QStringList methods;
        for (const QString& line : callee->RequestLines()) {
            const QString method = line.section(u' ', 0, 0);
            // Only neighbours are compared: INVITE INVITE ACK becomes INVITE ACK, while the second
            // call in INVITE ACK INVITE ACK is kept.
            if (methods.isEmpty() || methods.last() != method)
                methods << method;
        }
        return methods.join(u' ');
    }

    // Releases the fixture's hold on telephony while the mutex and the reply list still exist,
    // since a late reply writes to both.
    void TearDown() override { telephony.reset(); }

    QTemporaryDir dir;
    CameraStatus slot {};
    uint64_t now = kStartMs;
    bool triggered = true;
    bool watchdog = false;
    // Times relative to kStartMs, so a call placed on the first tick is recorded as 0.
    std::vector<uint64_t> placed;
    // Guards logs and replies, the two lists that callbacks fill; the clock and placed are changed
    // by the test thread alone.
    std::mutex mutex;
    QStringList logs;
    std::vector<int32_t> replies;
    int m_callees = 0;
    std::unique_ptr<SipCallee> callee;
    std::shared_ptr<zk::Telephony> telephony; // its calls' replies reach the members above
};

TEST_F(TelephonyPeerTest, AnsweredCallPlaysTheMessageAsRtpAndHangsUpAtItsDuration)
{
    StartCallee(QStringLiteral("answer"));
    MakeTelephony(callee->Port());
    PhoneSettings s = Settings();
    s.audio = true;
    s.soundPath = ToneFile(dir.path());
    auto alert = MakeAlert(s);

    Run(*alert, 1);
    ASSERT_TRUE(alert->CallUp());
    EXPECT_EQ(LoadShared(slot.alertActivity[kAlertPhoneActive]), 1);
    EXPECT_EQ(LoadShared(slot.callsMade), 1u);
    Run(*alert, 40, [&] { return !alert->CallUp(); });
    EXPECT_FALSE(alert->CallUp());
    // At 2400 ms the rounded duration is (2400 + 500) / 1000 = 2, at 2500 ms it is 3, the limit
    // from Settings. The 100 taken off is the tick Run adds after its last step.
    EXPECT_EQ(now - kStartMs - 100, 2500u) << "dropped when (now - placed + 500) / 1000 reached 3";
    EXPECT_EQ(LoadShared(slot.alertActivity[kAlertPhoneActive]), 0);
    EXPECT_EQ(alert->AttemptsLeft(), 0);
    EXPECT_EQ(alert->WaitTicks(), 0);
    EXPECT_TRUE(Logs().isEmpty()) << Logs().join(u'|').toStdString();

    ASSERT_NO_FATAL_FAILURE(CalleeDone());
    EXPECT_EQ(Methods(), QStringLiteral("INVITE ACK BYE"));
    const QString invite = callee->Received().value(0);
    EXPECT_TRUE(invite.startsWith(QLatin1String("INVITE sip:5550100@zk.test SIP/2.0"))) << invite.toStdString();
    EXPECT_TRUE(invite.contains(QLatin1String("m=audio "))) << invite.toStdString();
    // The line must end right after the 0: payload type 0 (PCMU) is the sole format offered. Both
    // line endings are accepted.
    EXPECT_TRUE(invite.contains(QLatin1String(" RTP/AVP 0\r\n")) || invite.contains(QLatin1String(" RTP/AVP 0\n")));
    EXPECT_FALSE(invite.contains(QLatin1String("s3cret")));

    // The recorder: PCMU, 160 bytes, sequence +1, timestamp +160, one SSRC.
    ASSERT_TRUE(WaitUntil([&] { return callee->Packets().size() > 100; }, 5000));
    const std::vector<zk::test::RtpPacket> packets = callee->Packets();
    // 50 packets a second while the call is answered.
    ASSERT_GT(packets.size(), 2u);
    const double seconds = double(packets.back().arrivalNs - packets.front().arrivalNs) / 1e9;
    // The span from first to last arrival covers one interval fewer than there are packets: 126
    // packets over 2.5 s are 125 intervals, or 50 a second.
    EXPECT_NEAR(double(packets.size() - 1) / seconds, 50.0, 5.0);
    EXPECT_NEAR(double(packets.size()), 125.0, 12.5) << "answered at once, dropped at 2.5 s";
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].version, 2);
        EXPECT_EQ(packets[i].payloadType, 0);
        EXPECT_EQ(packets[i].length, 160);
        EXPECT_EQ(packets[i].ssrc, packets[0].ssrc);
        if (i > 0) {
            // Sequence numbers wrap at 16 bits and the subtraction is done in int: from 65535 to 0
            // it gives -65535, which the cast turns back into 1. The 32-bit timestamps wrap by
            // themselves.
            EXPECT_EQ(uint16_t(packets[i].sequence - packets[i - 1].sequence), 1);
            EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 160u);
        }
        // Stops at the first bad packet, as one lost packet could otherwise fill the output with
        // failures.
        if (HasFailure())
            break;
    }

    // The callee hears the message from its start, and again after its end.
    QByteArray message;
    ASSERT_EQ(zk::DecodeToMulaw(s.soundPath, &message), zk::S_OK);
    const QByteArray heard = callee->Payloads();
    ASSERT_GE(heard.size(), 160);
    // 160 mu-law bytes are one packet, 20 ms at 8 kHz. Equality shows that the callee hears the
    // message from its first byte and not from somewhere in the middle.
    EXPECT_EQ(heard.left(160), message.left(160));
    const std::vector<int16_t> samples = DecodeMulaw(dir.path(), heard);
    int peak = 0;
    for (int16_t v : samples)
        peak = std::max(peak, std::abs(int(v)));
    int messagePeak = 0;
    for (int16_t v : DecodeMulaw(dir.path(), message))
        messagePeak = std::max(messagePeak, std::abs(int(v)));
    // Half of the 16-bit full scale of 32768 is 16384; the 5 percent leaves room for the rounding
    // of mu-law.
    EXPECT_NEAR(messagePeak, 16384, 16384 * 0.05) << "the tone at half scale, through mu-law";
    EXPECT_NEAR(peak, messagePeak, messagePeak * 0.02);
    // The message fades in, so its first packet is found only where a round
    // starts: two rounds within 2.5 s.
    EXPECT_GE(heard.count(message.left(160)), 2) << "a 1-second message repeats";
    // 1 kHz: two zero crossings per millisecond within the first round.
    int crossings = 0;
    // 4000 samples are half a second, or 500 cycles of the tone with two sign changes each, so
    // about 1000. A zero sample counts as positive.
    for (size_t i = 1; i < std::min<size_t>(samples.size(), 4000); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    EXPECT_NEAR(crossings, 1000, 20);
}

TEST_F(TelephonyPeerTest, WithoutTheMessageNoRtpIsSent)
{
    StartCallee(QStringLiteral("answer"));
    MakeTelephony(callee->Port());
    auto alert = MakeAlert(Settings());
    Run(*alert, 40, [&] { return !placed.empty() && !alert->CallUp(); });
    ASSERT_NO_FATAL_FAILURE(CalleeDone());
    EXPECT_EQ(Methods(), QStringLiteral("INVITE ACK BYE"));
    EXPECT_TRUE(Invites().value(0).startsWith(QLatin1String("INVITE sip:5550100@zk.test")));
    // The recorder's log is never empty once the callee has started, but Packets skips lines
    // without a sequence number, so an empty list does mean that no RTP was recorded.
    EXPECT_TRUE(callee->Packets().empty());
}

TEST_F(TelephonyPeerTest, BusyEndsTheCallAtOnceAndRetriesThirtySecondsLater)
{
    StartCallee(QStringLiteral("busy"), 2);
    MakeTelephony(callee->Port());
    PhoneSettings s = Settings();
    s.retries = 2;
    auto alert = MakeAlert(s);
    Run(*alert, 30, [&] { return !placed.empty() && !alert->CallUp(); });
    EXPECT_LT(now - kStartMs, 2500u) << "486 ends the call before its duration";
    EXPECT_EQ(Logs().join(u'|'), QStringLiteral("1 Phone call: busy (486)... retry in 30 seconds."));
    const uint64_t ended = now - kStartMs;
    Run(*alert, 400, [&] { return placed.size() == 2 && !alert->CallUp(); });
    ASSERT_EQ(placed.size(), 2u);
    // The variable ended is the first tick not yet stepped. The 300 waiting ticks run from there
    // to ended + 29900, and the next call goes out at ended + 30000.
    EXPECT_EQ(placed[1] - ended, 300u * 100u) << "300 ticks of waiting, then the next INVITE";
    EXPECT_EQ(Logs().value(1), QStringLiteral("2 Phone call: busy (486)... giving up."));
    ASSERT_NO_FATAL_FAILURE(CalleeDone());
    EXPECT_EQ(Methods(), QStringLiteral("INVITE ACK INVITE ACK"));
}

TEST_F(TelephonyPeerTest, UnansweredCallsAreCancelledRetriedAndReArmedByTheBreak)
{
    StartCallee(QStringLiteral("ring"), 3);
    MakeTelephony(callee->Port());
    PhoneSettings s = Settings();
    s.retries = 3;
    auto alert = MakeAlert(s);
    // The third call is placed at tick 652 and dropped 25 ticks later, so 700 ticks are enough.
    Run(*alert, 700, [&] { return placed.size() == 3 && !alert->CallUp(); });
    // Each call ends at 2.5 s (rounded duration), then 300 ticks pass.
    EXPECT_EQ(placed, (std::vector<uint64_t> {0, 32600, 65200}));
    EXPECT_EQ(Logs().join(u'|'),
        QStringLiteral("1 Phone call: no answer... retry in 30 seconds.|1 Phone call: no answer... retry in 30 "
                       "seconds.|2 Phone call: no answer... giving up."));
    EXPECT_EQ(alert->AttemptsLeft(), 0);
    ASSERT_NO_FATAL_FAILURE(CalleeDone());
    // Each call's own order is sipp's to check (its exit code); the test
    // clock places a call while the last one's CANCEL may still be on its way.
    const QStringList lines = callee->RequestLines();
    for (const char* method : {"INVITE ", "CANCEL ", "ACK "})
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^") + QLatin1String(method))).size(), 3) << method;
    // Still triggered once the break (60 s) has passed since the last
    // placing: the attempts are armed again.
    while (now - kStartMs < 65200 + 60000) {
        // These steps bypass Run and its pacing, and each one must leave the line idle until
        // 125,200 ms on the test clock.
        alert->Step(uint32_t(now), true, false);
        now += 100;
        ASSERT_FALSE(alert->CallUp());
    }
    EXPECT_EQ(alert->AttemptsLeft(), 0);
    // The first of these ticks falls exactly on the end of the break. sipp has already exited, so
    // what counts here is that the call is placed, not how it ends.
    Run(*alert, 2);
    EXPECT_EQ(placed.size(), 4u);
    EXPECT_EQ(placed.back(), 65200u + 60000u);
}

TEST_F(TelephonyPeerTest, BreakZeroReArmsEverySixSecondsWhileTriggered)
{
    StartCallee(QStringLiteral("busy"), 3);
    MakeTelephony(callee->Port());
    PhoneSettings s = Settings();
    s.breakOn = false;
    // With breakOn false this value has no effect: the calls come 6000 ms apart whatever it asks
    // for.
    s.breakTime = 50;
    s.retries = 1;
    auto alert = MakeAlert(s);
    Run(*alert, 200, [&] { return placed.size() == 3 && !alert->CallUp(); });
    EXPECT_EQ(placed, (std::vector<uint64_t> {0, 6000, 12000}));
}

TEST_F(TelephonyPeerTest, NumbersAreDialableTextAndTheWatchdogDialsTheSecondNumber)
{
    StartCallee(QStringLiteral("busy"), 3);
    MakeTelephony(callee->Port());
    // Spaces, brackets and dashes are dropped, a leading plus and the star stay, and # is escaped
    // as %23. The second number is dialled only when the watchdog flag is set, and an empty one
    // falls back to the first. A semicolon or a line break has a meaning of its own in SIP, so
    // such numbers are refused whole.
    struct Case {
        const char* number;
        const char* number2;
        bool watchdog;
        const char* uri; // none: nothing is sent, the attempts end
    } cases[] = {
        {"+1 (425) 555-0100", "", false, "sip:+14255550100@zk.test"},
        {"555-0100", "*99#", true, "sip:*99%23@zk.test"},
        {"555-0100", "", true, "sip:5550100@zk.test"},
        {"555;x", "", false, nullptr},
        {"555\r\n0100", "", false, nullptr},
    };
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        PhoneSettings s = Settings();
        s.number = QString::fromUtf8(c.number);
        s.number2 = QString::fromUtf8(c.number2);
        auto alert = MakeAlert(s);
        logs.clear();
        placed.clear();
        watchdog = c.watchdog;
        Run(*alert, 30, [&] { return !placed.empty() && !alert->CallUp(); });
        EXPECT_LE(Logs().size(), 1) << "one log line per failed placing, not one per tick";
        if (c.uri) {
            ++sent;
            // One callee serves all the cases and its log keeps growing, so the wait is for the
            // running total of INVITEs, and the newest is the one compared.
            ASSERT_TRUE(WaitUntil([&] { return Invites().size() == sent; }, 20000));
            EXPECT_TRUE(Invites().last().startsWith(QStringLiteral("INVITE %1 SIP/2.0").arg(c.uri)))
                << Invites().last().toStdString();
        } else {
            // As nothing is placed, the stop condition stays false and all 30 ticks run; the
            // single log line thus also shows that a refused number is not tried again each tick.
            EXPECT_TRUE(placed.empty());
            EXPECT_EQ(Logs().join(u'|'), QStringLiteral("2 Phone call: not placed... giving up."));
            EXPECT_EQ(alert->AttemptsLeft(), 0);
            EXPECT_EQ(LoadShared(slot.callsMade), uint32_t(sent));
        }
    }
    EXPECT_EQ(Invites().size(), 3);
}

TEST_F(TelephonyPeerTest, DigestChallengeIsAnsweredAndAWrongPasswordIsAnUnansweredAttempt)
{
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right);
        StartCallee(QStringLiteral("auth"), 1,
            {{QStringLiteral("auth_user"), QStringLiteral("alarm")},
                {QStringLiteral("auth_password"), QStringLiteral("s3cret")}});
        MakeTelephony(callee->Port(), right ? QStringLiteral("s3cret") : QStringLiteral("wrong"));
        logs.clear();
        replies.clear();
        placed.clear();
        now = kStartMs;
        PhoneSettings s = Settings();
        auto alert = MakeAlert(s);
        Run(*alert, 40, [&] { return !placed.empty() && !alert->CallUp(); });
        ASSERT_NO_FATAL_FAILURE(CalleeDone());
        const QStringList received = callee->Received();
        // Adds the whole SIP exchange to the output when sipp's exit code was wrong, since the
        // code alone does not tell which step failed.
        if (HasFailure())
            ADD_FAILURE() << received.join(QStringLiteral("\n=====\n")).toStdString();
        ASSERT_GE(received.size(), 3);
        // Index 2 is the second INVITE, after the first one and the ACK for its challenge. Digest
        // sends a hash, so the password itself must not turn up in any message.
        EXPECT_TRUE(received[2].contains(QLatin1String("Authorization: Digest username=\"alarm\"")));
        EXPECT_FALSE(received.join(u'\n').contains(QLatin1String(right ? "s3cret" : "wrong")));
        if (right) {
            EXPECT_EQ(Methods(), QStringLiteral("INVITE ACK INVITE ACK BYE"));
            EXPECT_TRUE(Logs().isEmpty()) << Logs().join(u'|').toStdString();
            EXPECT_EQ(Replies(), std::vector<int32_t> {0});
        } else {
            EXPECT_EQ(Methods(), QStringLiteral("INVITE ACK INVITE ACK"));
            // The duration alone would end the call at 2500 ms; ending before 2000 shows that the
            // refusal did it.
            EXPECT_LT(now - kStartMs, 2000u);
            ASSERT_EQ(Logs().size(), 1);
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^2 Phone call: unavailable \\(40[17]\\)\\.\\.\\. giving up\\.$"))
                            .match(Logs()[0])
                            .hasMatch())
                << Logs()[0].toStdString();
            EXPECT_EQ(Replies(), std::vector<int32_t> {zk::LINEERR_OPERATIONFAILED});
        }
        // The alert goes before the telephony its line was made from, and both go before the next
        // round replaces the callee.
        alert.reset();
        telephony.reset();
    }
}

TEST_F(TelephonyPeerTest, NoCalleeEndsTheCallAsAnUnansweredAttemptBeforeItsDuration)
{
    MakeTelephony(zk::test::FreeLoopbackPort());
    PhoneSettings s = Settings();
    // A 30-second limit keeps the duration out of play, so a call that is over within 5 s can only
    // have failed.
    s.durationS = 30;
    s.retries = 2;
    auto alert = MakeAlert(s);
    Run(*alert, 300, [&] { return !placed.empty() && !alert->CallUp(); });
    EXPECT_LT(now - kStartMs, 5000u);
    ASSERT_EQ(Logs().size(), 1);
    EXPECT_TRUE(Logs()[0].endsWith(QLatin1String("... retry in 30 seconds."))) << Logs()[0].toStdString();
    EXPECT_EQ(Replies(), std::vector<int32_t> {zk::LINEERR_OPERATIONFAILED});
}

TEST_F(TelephonyPeerTest, ASecondCameraWaitsForTheLineAndTheThreadEndHangsUp)
{
    StartCallee(QStringLiteral("answer"));
    MakeTelephony(callee->Port());
    CameraStatus other {};
    PhoneSettings s = Settings();
    s.durationS = 30;
    auto first = MakeAlert(s);
    auto second = MakeAlert(s, &other);
    Run(*first, 1);
    ASSERT_TRUE(first->CallUp());
    ASSERT_TRUE(WaitUntil([&] {
        // The clock is not advanced here: the alert is stepped at the same time again and again
        // while the real exchange proceeds, so none of the call's duration is used up.
        first->Step(uint32_t(now), true, false);
        return first->StateCode() == 4;
    }, 5000));
    for (int i = 0; i < 5; ++i) {
        second->Step(uint32_t(now), true, false);
        EXPECT_FALSE(second->CallUp());
        EXPECT_EQ(second->AttemptsLeft(), 1) << "the open fails and is tried again next tick";
    }
    first->End();
    EXPECT_EQ(LoadShared(slot.alertActivity[kAlertPhoneActive]), 0);
    ASSERT_NO_FATAL_FAILURE(CalleeDone());
    EXPECT_EQ(Methods(), QStringLiteral("INVITE ACK BYE"));
    // The callee took its one call and has exited. This second call reaches nobody, and only the
    // freed line is being checked.
    second->Step(uint32_t(now), true, false);
    EXPECT_TRUE(second->CallUp()) << "the line is free again";
    second->End();
}

TEST_F(TelephonyPeerTest, TheStopCancelsEveryRingingCallAndPlacesNoNewOne)
{
    StartCallee(QStringLiteral("ring"), 2);
    const QString proxy = QStringLiteral("127.0.0.1:%1").arg(callee->Port());
    const QString idle = QStringLiteral("127.0.0.1:%1").arg(zk::test::FreeLoopbackPort());
    std::vector<zk::SipAccount> accounts {{QStringLiteral("Desk"), proxy, QStringLiteral("zk.test"), {}, {}},
        {QStringLiteral("Hall"), proxy, QStringLiteral("zk.test"), {}, {}},
        {QStringLiteral("Yard"), idle, QStringLiteral("zk.test"), {}, {}}};
    // Two lines share the callee and the third points at a port without one. No reply callback is
    // given, so replies stays empty in this test.
    telephony = std::make_shared<zk::Telephony>(std::move(accounts), nullptr);
    CameraStatus other {};
    PhoneSettings s = Settings();
    s.durationS = 30;
    auto first = MakeAlert(s);
    s.device = 1;
    auto second = MakeAlert(s, &other);
    ASSERT_TRUE(WaitUntil([&] {
        first->Step(uint32_t(now), true, false);
        second->Step(uint32_t(now), true, false);
        return first->StateCode() == 3 && second->StateCode() == 3;
    }, 5000)) << "both ring";
    uint32_t spare = 0;
    // Opened before the stop, so that the refused call below is due to the stop and not to a
    // missing line. Closing it still works, and the reopening that follows fails although the line
    // is free.
    ASSERT_EQ(telephony->LineOpen(2, &spare), 0);

    telephony->Stop();
    EXPECT_TRUE(telephony->Stopping());
    std::atomic<uint32_t> call {0};
    EXPECT_EQ(telephony->LineMakeCall(spare, &call, QStringLiteral("100")), zk::LINEERR_OPERATIONFAILED);
    uint32_t line = 0;
    EXPECT_EQ(telephony->LineClose(spare), 0);
    EXPECT_EQ(telephony->LineOpen(2, &line), zk::LINEERR_OPERATIONFAILED);
    EXPECT_TRUE(telephony->WaitCallsEnded(3000)) << "the CANCELs went out and were answered";
    // The alerts see their calls end and try again: the lines stay shut.
    for (int i = 0; i < PhoneAlert::kRetryWaitTicks + 5; ++i) {
        // Stepping past the full retry wait gives each alert the chance to place a call again; the
        // INVITE count of 2 below shows that none went out.
        first->Step(uint32_t(now), true, false);
        second->Step(uint32_t(now), true, false);
        now += 100;
    }
    EXPECT_FALSE(first->CallUp());
    EXPECT_FALSE(second->CallUp());
    ASSERT_NO_FATAL_FAILURE(CalleeDone());
    const QStringList lines = callee->RequestLines();
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^INVITE "))).size(), 2);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^CANCEL "))).size(), 2);
}

TEST_F(TelephonyPeerTest, ACallDroppedBeforeItsFirstAnswerIsCancelledOnceItRings)
{
    StartCallee(QStringLiteral("slowring"));
    MakeTelephony(callee->Port());
    uint32_t line = 0;
    ASSERT_EQ(telephony->LineOpen(0, &line), 0);
    std::atomic<uint32_t> call {0};
    // A positive return only says that the request was accepted. The call handle is filled in
    // later, so it is polled until it is no longer 0, and only then can LineDrop name the call.
    ASSERT_GT(telephony->LineMakeCall(line, &call, QStringLiteral("100")), 0);
    ASSERT_TRUE(WaitUntil([&] { return call.load() != 0; }, 5000)) << "the INVITE went out";
    // SIP allows a CANCEL only after a provisional answer to the INVITE. A drop this early must be
    // remembered and sent once the callee rings; the final ACK answers the refusal that ends the
    // cancelled INVITE.
    EXPECT_GT(telephony->LineDrop(call.load()), 0);
    EXPECT_TRUE(telephony->WaitCallsEnded(5000));
    ASSERT_NO_FATAL_FAILURE(CalleeDone());
    EXPECT_EQ(Methods(), QStringLiteral("INVITE CANCEL ACK"));
    EXPECT_EQ(telephony->LineClose(line), 0);
}

TEST_F(TelephonyPeerTest, WithoutLinesTheOpenFailsSilentlyEveryTick)
{
    telephony = std::make_shared<zk::Telephony>(std::vector<zk::SipAccount> {}, nullptr);
    EXPECT_EQ(telephony->LineCount(), 0u);
    auto alert = MakeAlert(Settings());
    Run(*alert, 20);
    EXPECT_FALSE(alert->CallUp());
    // A line that cannot be opened costs no attempt and writes no log entry, so the alert can go
    // on trying on each tick.
    EXPECT_EQ(alert->AttemptsLeft(), 1);
    EXPECT_TRUE(Logs().isEmpty());
}

TEST(SipLines, AccountsAreTheKeysInNameOrderWithTheirPasswordsDecoded)
{
    zk::test::TempDataRoot dataRoot;
    const QString root = QStringLiteral("Quorlan Test");
    EXPECT_TRUE(ReadSipAccounts(root).empty()) << "no keys, no lines";
    // The keys are written out of order on purpose of the check below, which expects them sorted
    // by name. No domain is written, and it has to come back empty.
    for (const char* name : {"office", "Annex", "desk"}) {
        const QString key = QStringLiteral("server\\sip\\") + QLatin1String(name);
        ASSERT_TRUE(SetRegString(root, key, QStringLiteral("pbx.example:5070"), QStringLiteral("proxy")));
        ASSERT_TRUE(SetRegString(root, key, QStringLiteral("alarm"), QStringLiteral("user")));
        ASSERT_TRUE(SetRegString(root, key, Base64Encode(u"s3cret"), QStringLiteral("password")));
    }
    const std::vector<zk::SipAccount> accounts = ReadSipAccounts(root);
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0].name, QStringLiteral("Annex"));
    EXPECT_EQ(accounts[1].name, QStringLiteral("desk"));
    EXPECT_EQ(accounts[2].name, QStringLiteral("office"));
    EXPECT_EQ(accounts[0].proxy, QStringLiteral("pbx.example:5070"));
    EXPECT_EQ(accounts[0].password, QStringLiteral("s3cret"));
    EXPECT_TRUE(accounts[0].domain.isEmpty());

    zk::Telephony telephony(accounts, nullptr);
    EXPECT_EQ(telephony.LineCount(), 3u);
    QString name;
    bool canCall = false;
    EXPECT_TRUE(telephony.LineDevCaps(1, &name, &canCall));
    EXPECT_EQ(name, QStringLiteral("desk"));
    EXPECT_TRUE(canCall);
    // Three lines have the indexes 0 to 2, so 3 is the first one out of range, here and for
    // LineOpen below.
    EXPECT_FALSE(telephony.LineDevCaps(3, &name, &canCall));
    // One open at a time per line.
    uint32_t first = 0;
    uint32_t second = 0;
    EXPECT_EQ(telephony.LineOpen(1, &first), 0);
    EXPECT_EQ(telephony.LineOpen(1, &second), zk::LINEERR_ALLOCATED);
    EXPECT_EQ(telephony.LineOpen(3, &second), zk::LINEERR_BADDEVICEID);
    EXPECT_EQ(telephony.LineClose(first), 0);
    // Closing the first handle frees the line, so the same index that was refused as allocated
    // opens again.
    EXPECT_EQ(telephony.LineOpen(1, &second), 0);
}

} // namespace
