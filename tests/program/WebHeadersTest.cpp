// The real program's web server against request heads a careless or hostile
// client sends: Host values meant to split an answer or inject markup, on
// every route that writes the host back (the folder listing, the clip
// folders' redirections, the shipped page's clip list, the HLS playlist);
// versions and methods it does not speak, several byte ranges at once, the
// listing's way up, heads with a header line proxies read otherwise, paths
// below a clip and a page asked for as a clip.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/remote/LoopbackClient.h"
#include "tests/support/HostileHosts.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zk::test::web_headers_cases {
namespace {

class ProgramWebHeadersIntegration : public ProgramFixture {
protected:
    // The whole answer to `request`, read until the program closes.
    QByteArray Ask(const QByteArray& request) const
    {
        LoopbackClient client(WebPort());
        EXPECT_TRUE(client.Connected());
        client.Send(request);
        return client.Read(20000);
    }
    static void Write(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};

TEST_F(ProgramWebHeadersIntegration, HostileHostsAreRefusedOrWrittenBackEscaped)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    Write(m_root.file(QStringLiteral("New/cam/a.zkd")), "clip bytes");
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    // The shipped page lists the clip; the playlist a finished segment.
    ASSERT_TRUE(WaitUntil(
        [this] {
            return Fetch(QStringLiteral("/jpegpush.htm")).body.contains("/clips/cam/a.zkd\"");
        },
        30000));
    ASSERT_TRUE(WaitUntil(
        [this] { return Fetch(QStringLiteral("/h264/cam/x.m3u8")).body.contains(".ts\r\n"); },
        90000, 2000));

    const struct {
        QByteArray path;
        QByteArray written; // what carries the host back: a header or a body
    } routes[] = {
        {"/", "\r\nLocation: http://"},
        {"/clips", "\r\nLocation: http://"},
        {"/stored", "\r\nLocation: http://"},
        {"/clips/cam/", "<h1>http://"},
        {"/jpegpush.htm", "<option value=\"http://"},
        {"/h264/cam/x.m3u8", ".ts\r\n"},
    };
    for (const HostileHost& row : HostileHosts()) {
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(row.name) + " on " + route.path.toStdString());
            const QByteArray answer = Ask(HostileRequest(row, route.path));
            EXPECT_EQ(HostileAnswerFault(row, answer), "") << answer.left(2000).constData();
            if (!row.refused)
                EXPECT_TRUE(answer.contains(route.written)) << answer.left(2000).constData();
        }
    }
    // The page's clip list: the host as sent, encoded for the URL, escaped
    // for the page.
    const QByteArray page = Ask(HostileRequest({"markup", "ZZMARK\"><script>"}, "/jpegpush.htm"));
    EXPECT_TRUE(page.contains("<option value=\"http://ZZMARK%22%3E%3Cscript%3E/clips/cam/a.zkd\">"))
        << page.constData();
    EXPECT_TRUE(Program()->state() == QProcess::Running);

    const ProgramResult result = Terminate();
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

TEST_F(ProgramWebHeadersIntegration, VersionsMethodsRangesListingsAndPagesAsClips)
{
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    QByteArray clip(1000, '\0');
    for (int i = 0; i < clip.size(); ++i)
        clip[i] = char('a' + i % 26);
    Write(m_root.file(QStringLiteral("New/cam/a.zkd")), clip);
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    const struct {
        QByteArray request;
        QByteArray status;
        QByteArray body; // "-": not compared
    } rows[] = {
        {"GET /clips/cam/a.zkd HTTP/2.0\r\n\r\n", "505", ""},
        {"GET /clips/cam/a.zkd HTTP/1.9\r\nHost: h\r\n\r\n", "505", ""},
        {"GET /clips/cam/a.zkd HTTP/1.1 extra\r\nHost: h\r\n\r\n", "400", ""},
        {"G%45T /clips/cam/a.zkd HTTP/1.1\r\nHost: h\r\n\r\n", "400", ""},
        // Heads proxies read otherwise: no Host, blanks before a colon, a
        // folded line.
        {"GET /clips/cam/a.zkd HTTP/1.1\r\n\r\n", "400", ""},
        {"GET /clips/cam/a.zkd HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n", "400", ""},
        {"GET /clips/cam/a.zkd HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n  b\r\n\r\n", "400", ""},
        {"GET /clips/cam/a.zkd HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\tb\r\n\r\n", "400", ""},
        {"GET /clips/cam/a.zkd HTTP/1.0\r\n\r\n", "200", clip},
        // Nothing lies below a clip.
        {"GET /clips/cam/a.zkd/x HTTP/1.1\r\nHost: h\r\n\r\n", "404", ""},
        {"GET /clips/cam/a.zkd/ HTTP/1.1\r\nHost: h\r\n\r\n", "404", ""},
        {"GET /clips/cam/a.zkd HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\n\r\n", "206", clip.left(10)},
        // Both ends of the clip: the whole clip, not one range spanning them.
        {"GET /clips/cam/a.zkd HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9,-10\r\n\r\n", "200", clip},
        {"GET /clips/cam/ HTTP/1.1\r\nHost: h\r\n\r\n", "200", "-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request.left(row.request.indexOf('\r')).toStdString());
        const QByteArray answer = Ask(row.request);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + row.status + ' '))
            << answer.left(300).constData();
        if (row.body != "-")
            EXPECT_EQ(AnswerBody(answer), row.body);
    }
    // The listing's way up leads to the folder above.
    EXPECT_TRUE(Fetch(QStringLiteral("/clips/cam/"))
                    .body.contains("<a href=\"/clips/\"> Parent Folder</a>"));

    // A page asked for as a clip: not found each time, one log line.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Fetch(QStringLiteral("/file/jpegpush.htm")).status, 404);
    const QString line = QStringLiteral("A page was asked for as a clip: /file/jpegpush.htm");
    EXPECT_TRUE(WaitUntil([&] { return LogText().contains(line); }, 10000))
        << LogText().toStdString();
    EXPECT_EQ(LogText().count(line), 1) << LogText().toStdString();

    const ProgramResult result = Terminate();
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
    EXPECT_EQ(LogText().count(line), 1);
}

} // namespace
} // namespace zk::test::web_headers_cases
