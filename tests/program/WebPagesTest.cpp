// The real program's web server answering from its data root: the shipped
// default pages installed at start beside a page the user edited, the
// redirections by client class, a template, the clip folder's listing and
// files, and the command routes refusing what they must.
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>

namespace zk::test::web_pages_cases {
namespace {

class ProgramWebPagesIntegration : public ProgramFixture {
protected:
    // The whole answer, head included.
    QByteArray Ask(const QString& path, const QStringList& extra = {}) const
    {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
            QStringList {QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                QStringLiteral("20")}
                + extra + QStringList {Url(path)});
        curl.waitForFinished(30000);
        return curl.readAllStandardOutput();
    }
    static void Write(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};

TEST_F(ProgramWebPagesIntegration, ShippedPagesListingsAndCommandRoutes)
{
    Write(m_root.file(QStringLiteral("www/cell.htm")), "mine on %%SERVER%%");
    Write(m_root.file(QStringLiteral("New/cam/a.zkd")), "clip bytes");
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    // The folder's default page by client class.
    QByteArray answer = Ask(QStringLiteral("/"));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 302 ")) << answer.constData();
    EXPECT_TRUE(
        answer.contains("\r\nLocation: " + Url(QStringLiteral("/jpegpush.htm")).toUtf8() + "\r\n"))
        << answer.constData();
    answer = Ask(QStringLiteral("/"),
        {QStringLiteral("-A"), QStringLiteral("Mozilla/5.0 (iPhone; CPU iPhone OS 16_0) Mobile")});
    EXPECT_TRUE(
        answer.contains("\r\nLocation: " + Url(QStringLiteral("/iphone.htm")).toUtf8() + "\r\n"));
    answer = Ask(QStringLiteral("/"),
        {QStringLiteral("-A"), QStringLiteral("Mozilla/5.0 (Linux; Android 13) Mobile")});
    EXPECT_TRUE(
        answer.contains("\r\nLocation: " + Url(QStringLiteral("/cell.htm")).toUtf8() + "\r\n"));

    // The shipped pages are templates; the user's own page was kept.
    HttpAnswer page = Fetch(QStringLiteral("/jpegpush.htm"));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("<select id=\"camera\">"));
    EXPECT_TRUE(page.body.contains("src=\"/nothumb.jpg\""));
    EXPECT_FALSE(page.body.contains("%%"));
    EXPECT_EQ(Fetch(QStringLiteral("/cell.htm")).body, "mine on 127.0.0.1");
    page = Fetch(QStringLiteral("/nothumb.jpg"));
    ASSERT_EQ(page.status, 200);
    QImage picture;
    EXPECT_TRUE(picture.loadFromData(page.body, "JPG"));

    // The clip folder: its listing; a path below a clip names nothing.
    page = Fetch(QStringLiteral("/clips/cam/"));
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("<a href=\"/clips/cam/a.zkd\">a.zkd</a>"))
        << page.body.constData();
    EXPECT_EQ(Fetch(QStringLiteral("/clips/cam/a.zkd")).body, "clip bytes");
    EXPECT_EQ(Fetch(QStringLiteral("/clips/cam/a.zkd/extra")).status, 404);
    EXPECT_EQ(Fetch(QStringLiteral("/clips/%252e%252e/registry.db")).status, 400);
    EXPECT_EQ(Fetch(QStringLiteral("/clips/cam/nothing/more")).status, 404);

    // No such camera; no admin without a login.
    EXPECT_EQ(Fetch(QStringLiteral("/cam/nosuch/pos=1")).status, 503);
    EXPECT_EQ(Ask(QStringLiteral("/admin?signal")), QByteArray());

    const ProgramResult result = Terminate();
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::web_pages_cases
