// CHttpClient::GetImage of a 50 KB JPEG from the scripted loopback server, in
// requests per second, against a bare libcurl easy-handle loop with the same
// options on the same server in the same process; target at least 0.9x.
// CMd5::DigestBuffer on 64 MiB, in MB/s, against QCryptographicHash MD5 on
// the same buffer; target at least 0.8x. Each figure is the best of --rounds
// runs, the two sides taking turns. Prints the figures and ratios; exits 1
// when a target is missed.
//
//   http_bench [--requests N] [--rounds N]

#include "BenchSupport.h"

#include "app/HttpClient.h"
#include "app/Md5.h"
#include "tests/support/TestPaths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

using zk::bench::Clock;
using zk::bench::Seconds;
// Decimal kilobytes: 50 * 1000 is 50,000 bytes. The request path asks the server for this size and
// both loops compare each body with it.
constexpr int kImageBytes = 50 * 1000;

// Write callback of the bare loop; user is the string given as CURLOPT_WRITEDATA. libcurl ends the
// transfer with an error if the returned number differs from the bytes it passed in.
size_t Append(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Header callback that keeps nothing. It still has to report the full length, or libcurl would
// abort the transfer.
size_t Ignore(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// The loop a caller would write on libcurl alone, with the client's options.
double BareCurlRate(const std::string& url, int requests)
{
    // One handle serves all the requests of a round, so libcurl can keep the connection open
    // between them.
    CURL* easy = curl_easy_init();
    // A name with nothing after the colon tells libcurl not to send that header itself. The list
    // isn't copied, so it is freed only after the last request.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Accept: image/jpeg");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Together with the next option: a transfer slower than 1 byte/s for 10 s fails instead of
    // hanging the run.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Ignore);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    std::string body;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < requests; ++i) {
        // Append only adds to the end: without this the second body would measure 100,000 bytes
        // and fail the size check.
        body.clear();
        // A failed or short reply would make the rate look better, so it ends the program, with 2
        // to keep it apart from a missed target.
        if (curl_easy_perform(easy) != CURLE_OK || body.size() != kImageBytes) {
            std::fprintf(stderr, "bare curl request %d failed\n", i);
            std::exit(2);
        }
    }
    // Taken before the handle is freed, so the clean-up isn't timed.
    const double rate = requests / Seconds(begin);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return rate;
}

// Keeps one client for all requests of the round, as the bare loop keeps one handle. Session and
// connection calls come before the clock starts.
double ClientRate(uint16_t port, const QString& path, int requests)
{
    CHttpClient client;
    if (client.OpenSession() != 0
        || client.Connect(QStringLiteral("127.0.0.1"), port, QString(), QString()) != 0)
        std::exit(2);
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < requests; ++i) {
        // A reply without a value becomes an empty array, so its size of 0 fails the same test as
        // a short body.
        if (client.GetImage(path).value_or(QByteArray()).size() != kImageBytes) {
            std::fprintf(stderr, "GetImage %d failed\n", i);
            std::exit(2);
        }
    }
    return requests / Seconds(begin);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int requests = 1000;
    int rounds = zk::bench::Scaled(5, 1);
    // Options are read in pairs. A last name without a value is ignored, and an unknown name is
    // skipped with its value. A count of 0 or a word becomes 1, so there is at least one request
    // and one round to divide by.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0)
            requests = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // The scripted server of the tests, on a free loopback port.
    QTemporaryDir dir;
    const uint16_t port = zk::bench::FreePort();
    QProcess server;
    server.start(zk::test::PeerPython(),
        {zk::test::SourcePath(QStringLiteral("tests/peers/http_script_server.py")),
            QStringLiteral("--port"), QString::number(port), QStringLiteral("--log"),
            dir.filePath(QStringLiteral("server.log"))});
    // start() returns before the script listens; a request sent at once could be refused and end
    // the run.
    zk::bench::WaitForListener(port);

    const QString path = QStringLiteral("/jpeg?size=%1").arg(kImageBytes);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path.toStdString();
    double client = 0, bare = 0;
    // Other load can only slow a round down, so the highest rate is the least disturbed one.
    for (int r = 0; r < rounds; ++r) {
        bare = std::max(bare, BareCurlRate(url, requests));
        client = std::max(client, ClientRate(port, path, requests));
    }
    server.kill();
    server.waitForFinished(3000);

    std::vector<char> buffer(64 << 20);
    // The fixed seed gives the same bytes in every run.
    std::mt19937 random(1111);
    for (char& c : buffer)
        c = char(random());
    double md5 = 0, qt = 0;
    for (int r = 0; r < rounds; ++r) {
        Clock::time_point begin = Clock::now();
        CMd5 digest;
        const QString ours = digest.DigestBuffer(buffer.data(), buffer.size());
        // 64 MiB is 64 * 1.048576 = 67.1 decimal MB, so a digest taking 0.1 s counts as 671 MB/s.
        md5 = std::max(md5, 64.0 * 1.048576 / Seconds(begin));
        begin = Clock::now();
        const QByteArray theirs = QCryptographicHash::hash(
            QByteArrayView(buffer.data(), qsizetype(buffer.size())), QCryptographicHash::Md5);
        qt = std::max(qt, 64.0 * 1.048576 / Seconds(begin));
        // Compared as text after both clocks have stopped. toHex() gives lower-case digits, so
        // upper-case ones from CMd5 would count as a difference.
        if (ours.toLatin1() != theirs.toHex()) {
            std::fprintf(stderr, "digests differ\n");
            return 2;
        }
    }

    // Both are rates, so higher is better: 1900 against 2000 requests/s gives 0.95 and meets the
    // target.
    const double httpRatio = client / bare;
    const double md5Ratio = md5 / qt;
    std::printf("%-40s %10.0f requests/s\n", "CHttpClient::GetImage 50 KB", client);
    std::printf("%-40s %10.0f requests/s\n", "bare libcurl easy loop", bare);
    std::printf("%-40s %10.2fx (target 0.90x)\n", "ratio", httpRatio);
    std::printf("%-40s %10.0f MB/s\n", "CMd5::DigestBuffer 64 MiB", md5);
    std::printf("%-40s %10.0f MB/s\n", "QCryptographicHash MD5", qt);
    std::printf("%-40s %10.2fx (target 0.80x)\n", "ratio", md5Ratio);
    // Both targets must hold: 0.95 with 0.78 is a miss.
    return zk::bench::TargetsMet(httpRatio >= 0.9 && md5Ratio >= 0.8);
}
