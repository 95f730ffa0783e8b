// CHttpClient against the scripted HTTP/1.1 server of tests/peers on loopback.
#include "app/HttpClient.h"

#include "app/RegistryHelpers.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <unistd.h>

#include <memory>
#include <set>
#include <vector>

using zk::test::PeerProcess;

namespace {

using Seen = zk::test::SeenRequest;
using zk::test::ScriptServer;

// Byte i of every body the server sends.
char PatternByte(std::size_t i)
{
    // 251 is prime, so the pattern does not line up with power-of-two piece sizes. Byte 4096 is
    // 80, not 0 again, and a 4096-byte piece that was lost, repeated or swapped shows up in a
    // comparison.
    return char(i % 251);
}

QByteArray Pattern(std::size_t size)
{
    // Leaving the bytes uninitialized is fine because the loop below writes each one before the
    // array is returned.
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    for (std::size_t i = 0; i < size; ++i)
        out[qsizetype(i)] = PatternByte(i);
    return out;
}

// Resident memory of this process, from the second field of statm, which counts pages: with
// 4096-byte pages the count is multiplied by 4. The result is 0 when the file cannot be read or
// has too few fields.
long ResidentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

class HttpClientIntegration : public ::testing::Test {
protected:
    // The order matters: the server must be running before its port can be passed to Connect, and
    // the client needs a session before it connects. A failed ASSERT here makes gtest skip the
    // test body.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.Start()) << server.Error().toStdString();
        ASSERT_EQ(client.OpenSession(), 0);
        ASSERT_EQ(
            client.Connect(QStringLiteral("127.0.0.1"), server.Port(), QString(), QString()), 0);
    }

    // Request into a buffer of `size` bytes; the text of the answer.
    zk::HRESULT Get(const QString& path, std::size_t size = 4096,
        const std::optional<QString>& body = std::nullopt,
        const std::optional<QString>& extra = std::nullopt)
    {
        // The fill byte and the odd length are markers. If Request left the length or the closing
        // zero unwritten, 12345 or 0x7f would still be there and the checks would fail.
        buffer.assign(size, '\x7f');
        length = 12345;
        return client.Request(path, body, buffer, length, extra);
    }

    // Members are destroyed in reverse order, so the client goes before the server it talks to,
    // and the server before the directory that holds its log.
    zk::test::TempDataRoot root;
    QTemporaryDir dir;
    ScriptServer server {dir.filePath(QStringLiteral("server.log"))};
    CHttpClient client;
    std::vector<char> buffer;
    std::size_t length = 0;
};

TEST_F(HttpClientIntegration, BodyIntoCallersBuffer)
{
    // Where the body does not fit, the expected length is bufferSize - 1, because one byte is kept
    // for the closing zero: a body of 100 in a buffer of 100 yields 99 bytes, while a body of 99
    // arrives whole. A cut answer still counts as success, with result 0.
    struct Case {
        std::size_t body;
        std::size_t bufferSize;
        std::size_t expected;
    } cases[] = {
        {0, 100, 0}, // empty body
        {99, 100, 99}, // exact fit: the data and its zero
        {100, 100, 99}, // one byte too many
        {5000, 100, 99}, // cut in the first piece
        {3 << 20, 70000, 69999}, // cut after many pieces
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Get(QStringLiteral("/body?size=%1").arg(c.body), c.bufferSize), 0);
        // Asserted rather than expected, because the length is used right below to read from the
        // buffer and to index its closing zero.
        ASSERT_EQ(length, c.expected);
        EXPECT_EQ(QByteArray(buffer.data(), qsizetype(length)), Pattern(c.expected));
        EXPECT_EQ(buffer[length], 0);
        // The client is usable after a cut transfer.
        EXPECT_EQ(Get(QStringLiteral("/echo")), 0);
        EXPECT_EQ(QByteArray(buffer.data()), QByteArray("ok"));
    }
    EXPECT_NE(client.ResponseHeaders().indexOf(QLatin1String("HTTP/1.1 200 OK\r\n")), -1);
}

TEST_F(HttpClientIntegration, StatusesAndRedirects)
{
    const QString here = QStringLiteral("http://127.0.0.1:%1").arg(server.Port());
    // The rows cover three outcomes. 301, 302 and 303 are followed to a final "ok"; a redirect
    // without a location, or to ftp, ends in E_FAIL; other statuses, 307 among them, come back as
    // the result itself. A null finalPath means the last path is not checked.
    struct Case {
        QString path;
        zk::HRESULT result;
        const char* finalPath; // the last path the server saw
    } cases[] = {
        {QStringLiteral("/redirect?code=301&to=/echo"), 0, "/echo"},
        {QStringLiteral("/redirect?code=302&to=/echo%3Fa%3D1"), 0, "/echo?a=1"},
        {QStringLiteral("/redirect?code=303&to=") + QUrl::toPercentEncoding(here + "/echo"), 0,
            "/echo"},
        {QStringLiteral("/redirect?code=302&name=location&to=echo"), 0, "/echo"},
        {QStringLiteral("/noloc?code=302"), zk::E_FAIL, "/noloc?code=302"},
        {QStringLiteral("/redirect?code=302&to=ftp%3A%2F%2F127.0.0.1%2Fx"), zk::E_FAIL, nullptr},
        {QStringLiteral("/redirect?code=307&to=/echo"), 307, nullptr},
        {QStringLiteral("/status?code=401"), 401, "/status?code=401"},
        {QStringLiteral("/status?code=500"), 500, nullptr},
        {QStringLiteral("/missing"), 404, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(Get(c.path), c.result);
        if (c.result == 0) {
            EXPECT_EQ(QByteArray(buffer.data()), QByteArray("ok"));
        }
        if (c.finalPath) {
            EXPECT_EQ(server.Requests().back().path, QLatin1String(c.finalPath));
        }
    }
}

// RequestStatus ends each answer at its headers: a body that streams on or
// stops is not waited for, redirects are followed, and the client goes on.
TEST_F(HttpClientIntegration, RequestStatusReadsTheHeadOnly)
{
    ASSERT_TRUE(client.SetTimeout(HttpTimeout::Receive, 2000));
    ASSERT_TRUE(client.SetTimeout(HttpTimeout::Send, 2000));
    struct Case {
        const char* path;
        zk::HRESULT result;
        const char* header; // a text of the final answer's headers
    } cases[] = {
        {"/endless", 0, "Content-Type: image/jpeg"},
        {"/stall", 0, "Content-Length: 5000"},
        {"/body?size=3000000", 0, "Content-Length: 3000000"},
        {"/redirect?code=302&to=/endless", 0, "Content-Type: image/jpeg"},
        {"/status?code=401", 401, "HTTP/1.1 401 "},
        {"/missing", 404, "HTTP/1.1 404 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(client.RequestStatus(QString::fromLatin1(c.path)), c.result);
        // Well within the receive time-out that a waited-for body would reach.
        EXPECT_LT(timer.elapsed(), 1500);
        EXPECT_NE(client.ResponseHeaders().indexOf(QLatin1String(c.header)), -1)
            << client.ResponseHeaders().toStdString();
        // An ordinary request after each abandoned body shows that its leftover bytes are not
        // taken for the next answer.
        EXPECT_EQ(Get(QStringLiteral("/echo")), 0);
        EXPECT_EQ(QByteArray(buffer.data()), QByteArray("ok"));
    }
    // No head at all is still an error.
    EXPECT_EQ(client.RequestStatus(QStringLiteral("/hang")), ERROR_INTERNET_TIMEOUT);
}

TEST_F(HttpClientIntegration, RedirectLoopStopsAfterFive)
{
    EXPECT_EQ(Get(QStringLiteral("/loop")), zk::E_FAIL);
    // The first request is counted along with the followed redirects, hence the 1 + in front of
    // the limit.
    EXPECT_EQ(server.Requests().size(), std::size_t(1 + kMaxHttpRedirects));
}

TEST_F(HttpClientIntegration, CredentialsGoOnlyToTheGivenHost)
{
    // A second server on another loopback address makes the redirect leave the given host while
    // still staying on this machine.
    ScriptServer other(dir.filePath(QStringLiteral("other.log")), {QStringLiteral("127.0.0.2")});
    ASSERT_TRUE(other.Start()) << other.Error().toStdString();
    ASSERT_EQ(client.Connect(QStringLiteral("127.0.0.1"), server.Port(), QStringLiteral("user"),
                  QString::fromUtf8("pässword")),
        0);
    const QString away = QStringLiteral("http://127.0.0.2:%1/echo").arg(other.Port());
    // The first pass relies on the user and password given to Connect, the second on an
    // Authorization header passed by the caller. Neither kind may follow the redirect to the other
    // host.
    for (const auto& extra : {std::optional<QString>(),
             std::optional<QString>(QStringLiteral("Authorization: Basic b3duOm93bg=="))}) {
        EXPECT_EQ(Get(QStringLiteral("/redirect?to=") + QUrl::toPercentEncoding(away), 4096,
                      std::nullopt, extra),
            0);
        EXPECT_EQ(QByteArray(buffer.data()), QByteArray("ok"));
    }
    const auto seen = other.Requests();
    // One request for each pass. The assertion also keeps the loop below from passing without
    // having looked at anything.
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.server, QLatin1String("127.0.0.2"));
        EXPECT_TRUE(s.Values(QStringLiteral("Authorization")).empty());
    }
    // The host that was given got them, and the redirect came back to it.
    EXPECT_EQ(server.Requests().front().Values(QStringLiteral("Authorization")),
        std::vector<QString> {QStringLiteral("Basic dXNlcjpww6Rzc3dvcmQ=")});
    // Asking the given host directly again shows that the credentials were held back for the other
    // host only and not dropped from the connection. The count of 1 rules out a doubled header.
    EXPECT_EQ(Get(QStringLiteral("/echo")), 0);
    EXPECT_EQ(server.Requests().back().Values(QStringLiteral("Authorization")).size(), 1u);
}

TEST_F(HttpClientIntegration, RequestHeaders)
{
    ASSERT_EQ(client.Connect(QStringLiteral("127.0.0.1"), server.Port(), QStringLiteral("user"),
                  QString::fromUtf8("pässword")),
        0);
    // Each row compares the complete list of values the server saw under one name, so a header
    // sent twice fails just like a missing one. An empty list means that no such header may
    // arrive.
    struct Case {
        const char* what;
        std::optional<QString> extra;
        const char* name;
        std::vector<QString> expected;
    } cases[] = {
        // Python: base64.b64encode("user:pässword".encode()).
        {"Basic credentials in UTF-8", std::nullopt, "Authorization",
            {QStringLiteral("Basic dXNlcjpww6Rzc3dvcmQ=")}},
        {"caller's own Authorization not doubled", QStringLiteral("Authorization: Basic eDp5"),
            "Authorization", {QStringLiteral("Basic eDp5")}},
        {"extra header replaces curl's", QStringLiteral("accept: text/html\r\nX-One: 1"), "Accept",
            {QStringLiteral("text/html")}},
        {"second extra header", QStringLiteral("accept: text/html\r\nX-One: 1\r\n"), "X-One",
            {QStringLiteral("1")}},
        {"no header from a line without a name", QStringLiteral(": x\r\nbroken line"),
            "broken line", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Get(QStringLiteral("/echo"), 4096, std::nullopt, c.extra), 0);
        EXPECT_EQ(server.Requests().back().Values(QLatin1String(c.name)), c.expected);
    }
}

TEST_F(HttpClientIntegration, PostSendsUtf8Form)
{
    const QString body = QString::fromUtf8("name=Jörg&city=Zürich ✓");
    EXPECT_EQ(Get(QStringLiteral("/echo"), 4096, body, QStringLiteral("X-Extra: 1")), 0);
    Seen s = server.Requests().back();
    EXPECT_EQ(s.method, QLatin1String("POST"));
    EXPECT_EQ(s.body, body.toUtf8());
    // The length counts UTF-8 bytes, not characters: the text has 23 characters, but ö and ü take
    // two bytes each and the check mark three, which makes 27.
    EXPECT_EQ(s.Values(QStringLiteral("Content-Length")),
        std::vector<QString> {QString::number(body.toUtf8().size())});
    EXPECT_EQ(s.Values(QStringLiteral("Content-Type")),
        std::vector<QString> {QStringLiteral("application/x-www-form-urlencoded")});
    // An Expect: 100-continue header would ask the server for an interim answer before the body is
    // sent, so the client must not add one.
    EXPECT_TRUE(s.Values(QStringLiteral("Expect")).empty());

    // A caller's Content-Type replaces the form type; an empty body is a GET.
    EXPECT_EQ(
        Get(QStringLiteral("/echo"), 4096, body, QStringLiteral("Content-Type: text/plain")), 0);
    EXPECT_EQ(server.Requests().back().Values(QStringLiteral("Content-Type")),
        std::vector<QString> {QStringLiteral("text/plain")});
    // QString() makes an optional that holds an empty text, which is not the same as nullopt. Both
    // have to lead to a GET.
    EXPECT_EQ(Get(QStringLiteral("/echo"), 4096, QString()), 0);
    EXPECT_EQ(server.Requests().back().method, QLatin1String("GET"));
}

TEST_F(HttpClientIntegration, GetImage)
{
    // A missing expected value means no image at all, while 0 means an image that arrived and is
    // empty. The last row depends on that difference.
    struct Case {
        const char* path;
        std::optional<std::size_t> expected;
    } cases[] = {
        {"/jpeg?size=50000", 50000},
        {"/body?size=3000&nolength=1", 3000}, // no length: the whole body
        {"/short?announce=5000&send=3000", std::nullopt},
        {"/endless", std::nullopt}, // stops at the cap
        {"/huge", std::nullopt}, // announced beyond the cap
        {"/status?code=404", std::nullopt},
        {"/jpeg?size=0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto image = client.GetImage(QLatin1String(c.path));
        // Has to stop the test on a mismatch, because *c.expected below may only be read when both
        // sides hold a value.
        ASSERT_EQ(image.has_value(), c.expected.has_value());
        if (image) {
            EXPECT_EQ(*image, Pattern(*c.expected));
        }
    }
    EXPECT_EQ(server.Requests().front().Values(QStringLiteral("Accept")),
        std::vector<QString> {QStringLiteral("image/jpeg")});
}

TEST_F(HttpClientIntegration, ThousandImagesOnOneConnection)
{
    // A failed transfer turns into an empty array through value_or, so it fails the size
    // comparison, and the message then names the round.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(
            client.GetImage(QStringLiteral("/jpeg?size=2000")).value_or(QByteArray()).size(), 2000)
            << i;
    // Collects the distinct connection numbers from the server's log. A single one left over after
    // a thousand requests means that the connection was reused throughout.
    std::set<int> connections;
    for (const Seen& s : server.Requests())
        connections.insert(s.conn);
    EXPECT_EQ(connections.size(), 1u);
}

TEST_F(HttpClientIntegration, OpenRequest)
{
    std::unique_ptr<CHttpFile> file;
    // 0x194 is 404, here with the top bit set. OpenRequest reports a status in this form, while
    // Request returns the plain 404 for the same path.
    EXPECT_EQ(client.OpenRequest(QStringLiteral("/missing"), std::nullopt, file),
        zk::HRESULT(0x80000194u));
    EXPECT_EQ(file, nullptr);

    EXPECT_EQ(client.OpenRequest(QStringLiteral("/echo"), QStringLiteral("a=1"), file), 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(server.Requests().back().method, QLatin1String("POST"));
    // Pins the path as the server receives it for this POST: a bare question mark follows the path
    // that was passed in.
    EXPECT_EQ(server.Requests().back().path, QLatin1String("/echo?"));
    char small[16];
    std::size_t got = 0;
    EXPECT_EQ(file->Read(small, got), 0);
    EXPECT_EQ(QByteArray(small, qsizetype(got)), QByteArray("ok"));
    // The end of the body is a successful read of zero bytes, not an error code. The reading loops
    // below rely on this to stop.
    EXPECT_EQ(file->Read(small, got), 0);
    EXPECT_EQ(got, 0u);
    file.reset();

    // 50 MB in 16 KiB reads: every byte checked, memory flat.
    constexpr std::size_t kSize = 50'000'000;
    ASSERT_EQ(
        client.OpenRequest(QStringLiteral("/body?size=%1").arg(kSize), std::nullopt, file), 0);
    EXPECT_NE(file->RawHeaders().indexOf("Content-Length: 50000000\r\n"), -1);
    // Taken after the headers are in and before the body is read. Holding the whole body would add
    // about 48,800 KiB, far above the 16,384 KiB allowed at the end.
    const long before = ResidentKiB();
    std::vector<char> piece(16384);
    std::size_t total = 0;
    bool same = true;
    for (;;) {
        ASSERT_EQ(file->Read(piece, got), 0) << total;
        if (got == 0)
            break;
        // A read may deliver less than the piece size, so the position in the pattern is the
        // running total plus i. One flag collects the result, which avoids 50 million separate
        // expectations.
        for (std::size_t i = 0; i < got; ++i)
            same = same && piece[i] == PatternByte(total + i);
        total += got;
    }
    EXPECT_EQ(total, kSize);
    EXPECT_TRUE(same);
    EXPECT_LT(ResidentKiB() - before, 16 * 1024);
    file.reset();

    // The client goes on after the file.
    EXPECT_EQ(Get(QStringLiteral("/echo")), 0);
}

TEST_F(HttpClientIntegration, OpenFileWaitsForItsReader)
{
    // A body fast enough to fill the reader's buffer (the transfer pauses),
    // and one that trickles in (it never does).
    const struct {
        const char* path;
        std::size_t size;
    } rows[] = {{"/body?size=2000000", 2000000}, {"/trickle?size=20000&piece=1000&delay=20", 20000}};
    // The bounds are 1000 ms and the reader below sleeps for 1500 ms, so its pause alone would
    // exceed them if it were counted as lack of progress.
    ASSERT_TRUE(client.SetTimeout(HttpTimeout::Receive, 1000));
    ASSERT_TRUE(client.SetTimeout(HttpTimeout::Send, 1000));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::unique_ptr<CHttpFile> file;
        ASSERT_EQ(client.OpenRequest(QString::fromLatin1(row.path), std::nullopt, file), 0);
        std::vector<char> piece(65536);
        std::size_t got = 0, total = 0;
        // One read before the pause makes sure that the reader has already begun on the body when
        // it stops asking for more.
        ASSERT_EQ(file->Read(piece, got), 0);
        total += got;
        // A reader slower than the no-progress bound is no stall of the server.
        ::usleep(1500 * 1000);
        // Runs until a read succeeds with zero bytes. That last round adds nothing to the total,
        // so the sum can be compared with the full size.
        do {
            ASSERT_EQ(file->Read(piece, got), 0) << total;
            total += got;
        } while (got);
        EXPECT_EQ(total, row.size);
    }
}

TEST_F(HttpClientIntegration, OpenFileGivesUpOnABodyThatStops)
{
    std::unique_ptr<CHttpFile> file;
    ASSERT_TRUE(client.SetTimeout(HttpTimeout::Receive, 1000));
    ASSERT_TRUE(client.SetTimeout(HttpTimeout::Send, 1000));
    ASSERT_EQ(client.OpenRequest(QStringLiteral("/stall"), std::nullopt, file), 0);
    std::vector<char> piece(65536);
    std::size_t got = 0, total = 0;
    QElapsedTimer timer;
    timer.start();
    zk::LONG rc = 0;
    // The loop ends on an error or on a normal end of the body, and rc tells them apart: 0 would
    // mean a normal end. Here the 1000 bytes that did arrive are handed out first, and then a
    // later read reports the time-out.
    while ((rc = file->Read(piece, got)) == 0 && got)
        total += got;
    EXPECT_EQ(rc, ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(total, 1000u);
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST_F(HttpClientIntegration, TransferErrors)
{
    ASSERT_TRUE(client.SetTimeout(HttpTimeout::Receive, 1000));
    ASSERT_TRUE(client.SetTimeout(HttpTimeout::Send, 1000));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(Get(QStringLiteral("/hang")), ERROR_INTERNET_TIMEOUT);
    EXPECT_LT(timer.elapsed(), 5000);
    // GetImage has no error code to return, so the time-out shows only as an absent image.
    EXPECT_EQ(client.GetImage(QStringLiteral("/hang")), std::nullopt);

    std::unique_ptr<CHttpFile> file;
    // The time-out comes back with its top bit set, as the 404 does in the OpenRequest test, and
    // not as the plain code that Request gives.
    EXPECT_EQ(client.OpenRequest(QStringLiteral("/hang"), std::nullopt, file),
        zk::TopBitError(ERROR_INTERNET_TIMEOUT));

    // A body cut short keeps what arrived.
    EXPECT_EQ(Get(QStringLiteral("/short?announce=5000&send=3000"), 8000),
        ERROR_INTERNET_CONNECTION_ABORTED);
    // The buffer of 8000 bytes could hold the announced 5000, so the length of 3000 comes from the
    // broken transfer and not from a full buffer. The closing zero is written in the error case as
    // well.
    EXPECT_EQ(length, 3000u);
    EXPECT_EQ(buffer[3000], 0);

    // Headers past their cap.
    EXPECT_EQ(Get(QStringLiteral("/headers?count=2000")), ERROR_HTTP_INVALID_SERVER_RESPONSE);
    // A hundred headers stay under the cap. They are numbered from 0, so finding X-Filler-99 shows
    // that the last one was kept too.
    EXPECT_EQ(Get(QStringLiteral("/headers?count=100")), 0);
    EXPECT_NE(client.ResponseHeaders().indexOf(QLatin1String("X-Filler-99: ")), -1);

    // Nothing listens.
    ASSERT_EQ(client.Connect(
                  QStringLiteral("127.0.0.1"), zk::test::FreeLoopbackPort(), QString(), QString()),
        0);
    // Connect above returned 0 although nothing listens on that port, so the failure comes to
    // light only with the first request.
    EXPECT_EQ(Get(QStringLiteral("/echo")), ERROR_INTERNET_CANNOT_CONNECT);
}

TEST_F(HttpClientIntegration, ConnectionStates)
{
    CHttpClient fresh;
    // Ids go up by one from client to client. This holds because the fixture's client was built
    // just before `fresh`, with no other client in between.
    EXPECT_EQ(fresh.SequenceId() + 0, client.SequenceId() + 1);
    // No session.
    EXPECT_EQ(
        fresh.Request(QStringLiteral("/echo"), std::nullopt, buffer, length), zk::E_UNEXPECTED);
    ASSERT_EQ(fresh.OpenSession(), 0);
    // Never given a host: the default host, empty here.
    buffer.resize(64);
    // A session alone is enough for Request to try a connection of its own to the default host.
    // With that host empty, the attempt ends as a name that cannot be resolved.
    EXPECT_EQ(fresh.Request(QStringLiteral("/echo"), std::nullopt, buffer, length),
        ERROR_INTERNET_NAME_NOT_RESOLVED);

    // The default host from the settings, with an explicit port.
    ASSERT_TRUE(SetRegString(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("127.0.0.1"),
        QStringLiteral("updatehost")));
    // nullopt as the host selects the default from the settings. An empty text does not: further
    // down it is refused as a name that cannot be resolved.
    EXPECT_EQ(fresh.Connect(std::nullopt, server.Port(), QString(), QString()), 0);
    EXPECT_EQ(fresh.Request(QStringLiteral("/echo"), std::nullopt, buffer, length), 0);

    // After CloseConnection or a failed Connect, no implicit connection.
    EXPECT_EQ(fresh.CloseConnection(), 0);
    // The session is still open here, yet Request no longer connects by itself as it did before
    // the first Connect.
    EXPECT_EQ(
        fresh.Request(QStringLiteral("/echo"), std::nullopt, buffer, length), zk::E_UNEXPECTED);
    EXPECT_EQ(fresh.GetImage(QStringLiteral("/jpeg?size=10")), std::nullopt);
    EXPECT_EQ(fresh.Connect(QString(), server.Port(), QString(), QString()),
        ERROR_INTERNET_NAME_NOT_RESOLVED);
    EXPECT_EQ(
        fresh.Request(QStringLiteral("/echo"), std::nullopt, buffer, length), zk::E_UNEXPECTED);
    // The slash cannot be part of a host name, so this is reported as an invalid URL and not as a
    // failed lookup.
    EXPECT_EQ(fresh.Connect(QStringLiteral("a/b"), server.Port(), QString(), QString()),
        ERROR_INTERNET_INVALID_URL);
    EXPECT_EQ(fresh.Close(), 0);
    // Close ends the session as well, and setting a time-out then reports failure.
    EXPECT_FALSE(fresh.SetTimeout(HttpTimeout::Connect, 10));
}

} // namespace
