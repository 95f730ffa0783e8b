// The e-mail test dialog on the offscreen platform against aiosmtpd: the log
// lines of a send in order, an error without "Completed", Close while the
// server stalls the message, a mail layer that cannot be made, and TLS that
// cannot be set up.
#include "dialogs/CEmailTestDlg.h"

#include "tests/peers/MailServerPeer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <optional>

namespace {

using zk::test::MailServerPeer;
using zk::test::ScopedEnv;
using zk::test::WaitUntil;

// Each test starts its own server, builds a request against it and pumps the event loop by hand
// until the dialog has finished. Members are destroyed in reverse order of declaration: the
// certificate override goes first, then the server, then the data root.
class EmailTestDlgGui : public ::testing::Test {
protected:
    void StartServer(const QString& mode, const QString& user = {})
    {
        // An override from an earlier start is dropped before the server that supplied its file is
        // replaced. The new one is set only after Start() has succeeded, because the assertion
        // returns from here first.
        m_trust.reset();
        server.emplace(mode, user, QStringLiteral("s3cret"));
        ASSERT_TRUE(server->Start()) << server->Error().toStdString();
        m_trust.emplace("SSL_CERT_FILE", server->CaFile());
    }
    // Reads the port from the running server, so StartServer must have been called before. Tests
    // change single fields of the returned copy.
    CEmailTestDlg::Request Request(bool secure)
    {
        CEmailTestDlg::Request r;
        r.server = QStringLiteral("127.0.0.1");
        r.port = server->Port();
        r.secure = secure;
        r.sender = QStringLiteral("Desk <desk@x.example>");
        r.recipients = QStringLiteral("desk@x.example");
        r.subject = QStringLiteral("Zorv Kelm alert");
        r.body = QStringLiteral("This is only a test message.");
        r.limits = zk::SmtpLimits {5000, 4000, 20000};
        return r;
    }
    static QStringList Lines(const CEmailTestDlg& dialog)
    {
        // Blank lines are skipped so that they cannot shift the positions the tests index.
        return dialog.LogText().split(QStringLiteral("\n"), Qt::SkipEmptyParts);
    }
    // Pumps events inside the wait condition, since this thread would otherwise deliver none to
    // the dialog. True means only that the dialog is no longer busy; whether the send worked is a
    // separate check.
    static bool Settled(const CEmailTestDlg& dialog)
    {
        return WaitUntil(
            [&] {
                QApplication::processEvents();
                return !dialog.Busy();
            },
            60000);
    }

    zk::test::TempDataRoot dataRoot;
    std::optional<MailServerPeer> server;
    std::optional<ScopedEnv> m_trust;
};

TEST_F(EmailTestDlgGui, LogsEachStepOfASendInOrder)
{
    StartServer(QStringLiteral("authtls"), QStringLiteral("desk"));
    CEmailTestDlg::Request r = Request(true);
    r.login = QStringLiteral("desk");
    r.password = QStringLiteral("s3cret");
    CEmailTestDlg dialog(r);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("219"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Email/SMS Alert Test"));
    EXPECT_NE(dialog.findChild<QPlainTextEdit*>(QStringLiteral("1063")), nullptr);
    ASSERT_TRUE(Settled(dialog));
    const QStringList lines = Lines(dialog);
    // Indexes 0 to 3 and the last line are read below. With exactly five lines, lines[3] and the
    // one before the last are the same "Sending" line.
    ASSERT_GE(lines.size(), 5) << dialog.LogText().toStdString();
    EXPECT_EQ(lines[0].trimmed(), QStringLiteral("Proceeding"));
    EXPECT_EQ(lines[1].trimmed(), QStringLiteral("Connected"));
    EXPECT_EQ(lines[2].trimmed(), QStringLiteral("Authenticated"));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Sending "))) << lines[3].toStdString();
    // The back-reference demands equal numbers: "Sending 512/512 ..." matches, "Sending 256/512
    // ..." does not.
    EXPECT_TRUE(lines[lines.size() - 2].contains(
        QRegularExpression(QStringLiteral("^Sending (\\d+)/\\1 \\.\\.\\."))))
        << dialog.LogText().toStdString();
    EXPECT_EQ(lines.last().trimmed(), QStringLiteral("Completed"));
    const auto mails = server->Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].auth);
    // The blank between the name and "<" stays part of the name.
    EXPECT_EQ(mails[0].parsed[QStringLiteral("from_name")].toString(), QStringLiteral("Desk "));
}

TEST_F(EmailTestDlgGui, AnErrorLeavesCompletedOut)
{
    StartServer(QStringLiteral("authtls"), QStringLiteral("desk"));
    CEmailTestDlg::Request r = Request(true);
    r.login = QStringLiteral("desk");
    r.password = QStringLiteral("wrong");
    CEmailTestDlg dialog(r);
    ASSERT_TRUE(Settled(dialog));
    EXPECT_TRUE(dialog.Failed());
    QApplication::processEvents(); // the completed event that follows the error
    EXPECT_FALSE(dialog.LogText().contains(QStringLiteral("Completed")))
        << dialog.LogText().toStdString();
    // The password itself is the word searched for, so the log must not echo it.
    EXPECT_FALSE(dialog.LogText().contains(QStringLiteral("wrong")));
    EXPECT_TRUE(server->Messages().empty());
}

TEST_F(EmailTestDlgGui, CloseWhileTheServerStallsReturnsWithinItsBound)
{
    StartServer(QStringLiteral("stall"));
    CEmailTestDlg::Request r = Request(false);
    r.limits = zk::SmtpLimits {5000, 60000, 120000};
    auto dialog = std::make_unique<CEmailTestDlg>(r);
    // Closing starts only once the message is under way, not while the connection is still being
    // made.
    ASSERT_TRUE(WaitUntil(
        [&] {
            QApplication::processEvents();
            return dialog->LogText().contains(QStringLiteral("Sending"));
        },
        30000));
    QElapsedTimer closing;
    closing.start();
    dialog->reject();
    // Destroying the dialog is timed too, so a wait in its destructor counts towards the bound.
    dialog.reset();
    EXPECT_LT(closing.elapsed(), 4000);
}

TEST_F(EmailTestDlgGui, NoMailLayerShowsTheMessageWithAnEmptyLog)
{
    StartServer(QStringLiteral("plain"));
    QStringList shown;
    // The factory returns null in place of a job, and the last argument collects the message text.
    // Both are checked without pumping events, so the constructor itself has to report the
    // failure.
    CEmailTestDlg dialog(
        Request(false), nullptr, [] { return std::unique_ptr<zk::SmtpJob>(); },
        [&](const QString& text) { shown.append(text); });
    EXPECT_EQ(shown, QStringList({QStringLiteral("SMTP component is not properly installed")}));
    EXPECT_TRUE(dialog.LogText().isEmpty());
    dialog.reject();
}

TEST_F(EmailTestDlgGui, UnreadableCertificateFileStopsBeforeSending)
{
    StartServer(QStringLiteral("starttls"));
    m_trust.reset();
    ScopedEnv unreadable("SSL_CERT_FILE", dataRoot.file(QStringLiteral("missing-ca.pem")));
    CEmailTestDlg dialog(Request(true));
    // A fixed number of event rounds, not a wait on Busy(): the failure has to be logged within
    // them.
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents();
    EXPECT_EQ(Lines(dialog).last().trimmed(), QStringLiteral("Initialize SSL/TLS Plus failed"));
    EXPECT_TRUE(server->Messages().empty());
}

} // namespace
