// The update check's dialog with its timers called directly: what it shows
// and how it ends for each answer, with fakes for the boxes and for the
// check, and once against the scripted HTTP server of tests/peers.
#include "ui/UpdateCheckDlg.h"

#include "ui/BackgroundUpdateCheck.h"

#include "app/RegistryHelpers.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace zk::test {
namespace {

// Drives the update dialog and the background check through injected check functions, then reads
// back the texts, the dialog's result and the timers armed on the frame. Run takes the dialog
// through its steps in a fixed order: initialise, check timer, wait for the answer, answer timer.
// A yes to the offer ends with result 2 and frame timer 2 armed; the other endings tested give 1.
// The frame and both text lists live as long as the fixture, so a test that calls Run repeatedly
// must clear what it compares again.
class UpdateCheckDlgGui : public ::testing::Test {
protected:
    // Runs the dialog's steps for `check`; the dialog's result.
    int Run(std::function<UpdateOffer()> check, bool downloadRunning = false)
    {
        // Declared before the dialog and therefore destroyed after it. The lambdas capture the
        // fixture, which outlives both.
        CUpdateCheckDlg::Services services;
        services.check = std::move(check);
        services.show = [this](const QString& text) { shown.push_back(text); };
        // answerYes is read when the question comes up, so a test has to set it before calling
        // Run.
        services.askYesNo = [this](const QString& text) {
            asked.push_back(text);
            return answerYes;
        };
        CUpdateCheckDlg dlg(downloadRunning, frame.Handle(), nullptr, services);
        dlg.OnInitDialog();
        // With a download running the result stands right after OnInitDialog, and neither timer is
        // called.
        if (downloadRunning)
            return dlg.result();
        EXPECT_EQ(dlg.Handle().ArmedInterval(CUpdateCheckDlg::kCheckTimerId), 100u);
        dlg.OnTimer(CUpdateCheckDlg::kCheckTimerId);
        // The check timer must fire once only: its first tick has to disarm it.
        EXPECT_FALSE(dlg.Handle().ArmedInterval(CUpdateCheckDlg::kCheckTimerId));
        // The answer need not be there when OnTimer returns, so it is polled for, up to 30
        // seconds, before the answer timer is called by hand.
        EXPECT_TRUE(WaitUntil([&] { return dlg.HasAnswer(); }, 30000));
        dlg.OnTimer(CUpdateCheckDlg::kAnswerTimerId);
        return dlg.result();
    }

    TempDataRoot root;
    zk::TimerTarget frame;
    std::vector<QString> shown;
    std::vector<QString> asked;
    bool answerYes = false;
};

TEST_F(UpdateCheckDlgGui, EachAnswer)
{
    // A null shown means that no message box may appear; asked and armed stand for the question
    // and for frame timer 2.
    struct Case {
        UpdateOutcome outcome;
        bool yes;
        int result;
        const char* shown;
        bool asked;
        bool armed;
    } cases[] = {
        {UpdateOutcome::Trouble, false, 1,
            "Trouble connecting.\nPlease check your Internet connection and try again.", false,
            false},
        {UpdateOutcome::NoSource, false, 1,
            "No update source is configured.\nSet the Options value \"updatehost\" to check for "
            "updates.",
            false, false},
        {UpdateOutcome::Silent, false, 1, nullptr, false, false},
        {UpdateOutcome::UpToDate, false, 1, "Your software is up-to-date.", false, false},
        {UpdateOutcome::Newer, false, 1, nullptr, true, false},
        {UpdateOutcome::Newer, true, 2, nullptr, true, true},
    };
    for (const Case& c : cases) {
        // The last digit tells the two Newer rows apart in a failure message, as they differ only
        // in yes.
        SCOPED_TRACE(int(c.outcome) * 10 + c.yes);
        shown.clear();
        asked.clear();
        // The frame is shared by all rows, so a timer armed by an earlier Run would otherwise
        // count for this one.
        frame.KillTimer(2);
        answerYes = c.yes;
        // The fake offers 26002, which the question spells as 2.60.02. The notes hold markup that
        // must reach the question unchanged.
        const int result = Run([&] {
            return UpdateOffer {c.outcome, 26002, QStringLiteral("<b>x</b>")};
        });
        EXPECT_EQ(result, c.result);
        if (c.shown)
            EXPECT_EQ(shown, std::vector<QString> {QString::fromUtf8(c.shown)});
        else
            EXPECT_TRUE(shown.empty());
        if (c.asked) {
            EXPECT_EQ(asked,
                std::vector<QString> {
                    QStringLiteral("Version 2.60.02 is now available.\n\nRELEASE NOTES:\n"
                                   "<b>x</b>\n\nDownload now?")});
        } else {
            EXPECT_TRUE(asked.empty());
        }
        // ArmedInterval gives nullopt for an idle timer, so this checks both that a yes arms the
        // timer at 100 and that the other answers leave it alone.
        EXPECT_EQ(
            frame.Handle().ArmedInterval(2), c.armed ? std::optional<unsigned>(100) : std::nullopt);
    }
}

TEST_F(UpdateCheckDlgGui, DownloadRunningSaysSoAndCloses)
{
    // Set only by the check function, so it shows that a running download ends the dialog without
    // a check.
    bool checked = false;
    EXPECT_EQ(Run(
                  [&] {
                      checked = true;
                      return UpdateOffer {};
                  },
                  true),
        1);
    EXPECT_EQ(
        shown, std::vector<QString> {QStringLiteral("The update is already being downloaded")});
    EXPECT_FALSE(checked);
}

TEST_F(UpdateCheckDlgGui, AgainstTheUpdateHost)
{
    QTemporaryDir dir;
    const QString answer = dir.filePath(QStringLiteral("answer"));
    ScriptServer server(dir.filePath(QStringLiteral("log")), {}, answer);
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    // CheckForUpdate is given a version and a port only; the host comes from this Options value,
    // which must be set before the first Run.
    ASSERT_TRUE(SetRegString(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("127.0.0.1"),
        QStringLiteral("updatehost")));
    {
        // The inner scope closes the file, so its content is written out before Run lets the
        // server be asked.
        QFile f(answer);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Version=26002\r\nNotes\r\n");
    }
    answerYes = true;
    const uint16_t port = server.Port();
    // 26001 is one below the 26002 on offer, so the question comes up, and the yes set above gives
    // 2.
    EXPECT_EQ(Run([port] { return CheckForUpdate(26001, port); }), 2);
    // The notes keep their own line end: "Notes\r\n" from the answer file is followed by the
    // "\n\n" that precedes the closing question.
    EXPECT_EQ(asked,
        std::vector<QString> {
            QStringLiteral("Version 2.60.02 is now available.\n\nRELEASE NOTES:\nNotes\r\n\n\n"
                           "Download now?")});
    EXPECT_EQ(frame.Handle().ArmedInterval(2), std::optional<unsigned>(100));
    // No host answers: the trouble text.
    shown.clear();
    const uint16_t closed = FreeLoopbackPort();
    EXPECT_EQ(Run([closed] { return CheckForUpdate(26001, closed); }), 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("Trouble connecting.")));
    // No host set: nothing is asked, and the text says why.
    shown.clear();
    // The server still listens on port, so the text below comes from the changed setting and not
    // from a failed connection.
    ASSERT_TRUE(SetRegString(
        kRegistryRoot, QStringLiteral("Options"), QString(), QStringLiteral("updatehost")));
    EXPECT_EQ(Run([port] { return CheckForUpdate(26001, port); }), 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("No update source is configured.")));
}

TEST(BackgroundUpdateCheck, ArmsTheFrameOnlyForANewerVersion)
{
    // The daily flag picks the frame's timer for a newer version: 124 with it, 123 without. The
    // other outcomes arm neither.
    struct Case {
        bool daily;
        UpdateOutcome outcome;
        std::optional<unsigned> timer; // armed
    } cases[] = {
        {false, UpdateOutcome::Newer, 123},
        {true, UpdateOutcome::Newer, 124},
        {false, UpdateOutcome::UpToDate, std::nullopt},
        {true, UpdateOutcome::Trouble, std::nullopt},
        {true, UpdateOutcome::NoSource, std::nullopt},
        {true, UpdateOutcome::Silent, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.outcome) * 10 + c.daily);
        // A new frame for each row, so no timer is left over from the row before.
        zk::TimerTarget frame;
        CBackgroundUpdateCheck check([&] {
            return UpdateOffer {c.outcome, 26002, QStringLiteral("Notes")};
        });
        check.Start(c.daily, frame.Handle());
        // The timers and the notice are read only after Wait, when the check has come to its end.
        check.Wait();
        // Both ids are read in each row: for 123 the first must be armed at 100 and the second
        // idle, and for nullopt both must be idle.
        for (unsigned id : {123u, 124u}) {
            EXPECT_EQ(frame.Handle().ArmedInterval(id),
                c.timer == id ? std::optional<unsigned>(100) : std::nullopt);
        }
        if (c.timer) {
            // Only the text before the first line break is compared; the notes behind it are left
            // out.
            EXPECT_EQ(check.NoticeText().section(u'\n', 0, 0),
                QStringLiteral("Version 2.60.02 is now available."));
        } else {
            EXPECT_TRUE(check.NoticeText().isEmpty());
        }
    }
}

} // namespace
} // namespace zk::test
