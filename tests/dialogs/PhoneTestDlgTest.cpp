// The phone test dialog on the offscreen platform, watching a call placed as
// the phone alert dialog places it, with sipp as the callee: the states of a
// call that rings, is answered and hung up by the callee, a busy callee, and
// a call request that fails.
#include "dialogs/CPhoneTestDlg.h"

#include "platform/telephony/Telephony.h"
#include "tests/peers/SipCallee.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in QString's own
// namespace; the macros open that namespace when Qt is built inside one. With it, a failed
// comparison prints quoted text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

using zk::test::Pump;
using zk::test::SipCallee;

// Each test hands Watch a port and a stop condition, then compares the log lines that come back.
// The telephony callback and the dialog share lastReply, which is atomic so that either side may
// touch it from its own thread.
class PhoneTestDlgGui : public ::testing::Test {
protected:
    // Opens the line, clears the last reply and places the call, as the
    // phone alert dialog's Test does, then runs the dialog until `done`.
    QStringList Watch(uint16_t port, const std::function<bool(const QStringList&)>& done)
    {
        zk::SipAccount account {QStringLiteral("Desk"), QStringLiteral("127.0.0.1:%1").arg(port),
            QStringLiteral("zk.test"), QStringLiteral("alarm"), QString()};
        zk::Telephony telephony({account}, [this](uint32_t, int32_t result) { lastReply.store(result); });
        uint32_t line = 0;
        EXPECT_EQ(telephony.LineOpen(0, &line), 0);
        // Wiped between opening the line and placing the call, so that a result stored earlier
        // cannot pass for the reply to this request.
        lastReply.store(0);
        std::atomic<uint32_t> call {0};
        const int32_t request = telephony.LineMakeCall(line, &call, QStringLiteral("555 0100"));
        EXPECT_GT(request, 0);
        CPhoneTestDlg::Services services;
        services.lastReply = [this] { return lastReply.load(); };
        services.callStatus = [&](uint32_t handle, zk::LineCallStatus* status) {
            return telephony.LineGetCallStatus(handle, status);
        };
        // Declared outside the inner scope because the lines outlive the dialog. The scope ends
        // the dialog before the call is dropped and the line closed, so the teardown cannot add to
        // the log.
        QStringList lines;
        {
            CPhoneTestDlg dialog(call, request, nullptr, nullptr, services);
            auto read = [&] { return dialog.LogText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); };
            // EXPECT rather than ASSERT: Watch returns a value, which ASSERT does not allow, and
            // after a timeout the call must still be dropped and the line closed.
            EXPECT_TRUE(Pump(15000, [&] { return done(read()); })) << read().join(u'|').toStdString();
            Pump(600); // the state lasts: no line more
            lines = read();
            for (QString& l : lines)
                l = l.trimmed();
            // Sampled after the extra wait and while the dialog still exists; the member carries
            // the answer out to the test.
            stillPolling = dialog.Polling();
        }
        telephony.LineDrop(call.load());
        telephony.LineClose(line);
        return lines;
    }

    QTemporaryDir dir;
    std::atomic<int32_t> lastReply {0};
    bool stillPolling = false;
};

TEST_F(PhoneTestDlgGui, AnsweredCallHungUpByTheCalleeLogsEachStateOnce)
{
    SipCallee callee(dir.path() + QStringLiteral("/hangup"), QStringLiteral("hangup"));
    ASSERT_TRUE(callee.Start()) << callee.Error().toStdString();
    // Matching just the start of the line ends the wait on whatever disconnect mode comes, so a
    // wrong mode fails in the comparison below instead of running into the timeout.
    const QStringList lines = Watch(callee.Port(), [](const QStringList& l) {
        return !l.isEmpty() && l.last().startsWith(QLatin1String("Disconnected"));
    });
    // Comparing the whole joined log also catches a repeated, missing or misplaced state.
    EXPECT_EQ(lines.join(u'|'), QStringLiteral("Dialing...|Ringing|Connected|Disconnected (1)"));
}

TEST_F(PhoneTestDlgGui, BusyCalleeEndsWithTheBusyMode)
{
    SipCallee callee(dir.path() + QStringLiteral("/busy"), QStringLiteral("busy"));
    ASSERT_TRUE(callee.Start()) << callee.Error().toStdString();
    const QStringList lines = Watch(callee.Port(), [](const QStringList& l) {
        return !l.isEmpty() && l.last().startsWith(QLatin1String("Disconnected"));
    });
    EXPECT_EQ(lines.join(u'|'), QStringLiteral("Dialing...|Ringing|Disconnected (busy)"));
}

TEST_F(PhoneTestDlgGui, FailedRequestShowsTheReplyAndStopsPolling)
{
    // No callee is started here; the port comes straight from FreeLoopbackPort.
    const QStringList lines = Watch(zk::test::FreeLoopbackPort(), [](const QStringList& l) {
        return !l.isEmpty() && l.last().startsWith(QLatin1String("LINE_REPLY"));
    });
    // Fatal, since last() on an empty list is invalid.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), QStringLiteral("LINE_REPLY==80000048"));
    EXPECT_LE(lines.size(), 2) << "at most the dialling state before the reply";
    EXPECT_FALSE(stillPolling);
}

TEST(PhoneTestDlgLines, StateTable)
{
    // Covers the fallbacks too: a mode without wording appears as a decimal number, as in
    // "Disconnected (128)", and state 0x2 as eight padded hex digits, "Status: 00000002".
    struct Case {
        uint32_t state;
        uint32_t mode;
        const char* line;
    } cases[] = {
        {zk::LINECALLSTATE_IDLE, 0, "Idle"},
        {zk::LINECALLSTATE_DIALTONE, 0, "Dialtone"},
        {zk::LINECALLSTATE_BUSY, 0, "Busy"},
        {zk::LINECALLSTATE_PROCEEDING, 0, "Proceeding..."},
        {zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_NOANSWER, "Disconnected (no answer)"},
        {zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_BADADDRESS, "Disconnected (128)"},
        {0x2, 0, "Status: 00000002"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CPhoneTestDlg::StateLine({c.state, c.mode}), QString::fromUtf8(c.line));
}

} // namespace
