// The real program asked for many large pictures at once: the shipped
// 120 x 90 "nothumb.jpg" through "/file/" at 4096 x 4096 and quality 100, 40
// requests together from anonymous clients of one address. The program
// makes them one at a time for that client; a request that waits too long
// is answered 503 with Retry-After and asked again. Every one is answered
// with the picture in the end, the program lives on, and its memory grows by
// a bounded amount rather than by one scaled frame per request in flight.
#include "tests/program/ProgramHarness.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/WaitUntil.h"

#include <QFile>

#include <turbojpeg.h>

#include <thread>
#include <vector>

namespace zk::test::upscaled_picture_cases {
namespace {

constexpr int kRequests = 40;
const QByteArray kPath = "/file/nothumb.jpg?w=4096&h=4096&q=100";

// A line of the program's /proc status in bytes ("VmRSS", "VmHWM").
double StatusBytes(qint64 pid, const QByteArray& name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toDouble() * 1024;
    }
    return 0;
}

struct Picture {
    int status = 0;
    int width = 0;
    int height = 0;
    bool retryAfter = false; // the answer said when to ask again
};

// One GET of kPath: the status and the size the JPEG's header gives.
Picture Ask(uint16_t port)
{
    Picture picture;
    RawHttpClient client(port, 0, 120000);
    client.Get(kPath);
    const QByteArray head = client.Head();
    if (!head.startsWith("HTTP/1.1 "))
        return picture;
    picture.status = head.mid(9, 3).toInt();
    picture.retryAfter = head.contains("\r\nRetry-After: ");
    const QByteArray body = client.All();
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0, colours = 0;
    if (tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(body.constData()),
            static_cast<unsigned long>(body.size()), &picture.width, &picture.height, &subsampling,
            &colours)
        != 0)
        picture.width = picture.height = 0;
    tjDestroy(decoder);
    return picture;
}

// Asks until the answer is not a 503 that says when to ask again (at most
// `tries` times); `busy` counts the 503s.
Picture AskUntilServed(uint16_t port, int tries, int& busy)
{
    Picture picture;
    for (int i = 0; i < tries; ++i) {
        picture = Ask(port);
        if (picture.status != 503 || !picture.retryAfter)
            break;
        ++busy;
    }
    return picture;
}

class ProgramUpscaledPictureIntegration : public ProgramFixture { };

TEST_F(ProgramUpscaledPictureIntegration, FortyAtOnceAreAllAnsweredWithinABoundOfMemory)
{
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 60000));
    const qint64 pid = Program()->processId();
    // One picture first, so that what any first picture sets up is counted
    // before the burst.
    const Picture first = Ask(WebPort());
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(std::pair(first.width, first.height), std::pair(4096, 4096));
    const double before = StatusBytes(pid, "VmRSS");
    ASSERT_GT(before, 0);

    std::vector<Picture> pictures(kRequests);
    std::vector<int> busy(kRequests, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([this, &pictures, &busy, i] {
            pictures[size_t(i)] = AskUntilServed(WebPort(), 100, busy[size_t(i)]);
        });
    }
    for (std::thread& client : clients)
        client.join();
    const double growth = StatusBytes(pid, "VmHWM") - before;

    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(pictures[size_t(i)].status, 200) << i;
        EXPECT_EQ(
            std::pair(pictures[size_t(i)].width, pictures[size_t(i)].height), std::pair(4096, 4096))
            << i;
    }
    // Each request served on its own would hold a 64 MB scaled frame and
    // more at once: 2.7 GB for the burst under the sanitizer (2.1 GB in a
    // Release build). A few at a time come to about 0.5 GB under the
    // sanitizer, its quarantine of freed memory included.
    EXPECT_LT(growth, 1.0e9) << "grew by " << growth / 1e6 << " MB from " << before / 1e6 << " MB";
    ASSERT_EQ(Program()->state(), QProcess::Running);
    EXPECT_EQ(Fetch(QStringLiteral("/nothumb.jpg")).status, 200);
    const ProgramResult result = Terminate();
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::upscaled_picture_cases
