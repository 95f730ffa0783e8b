// The webcast: address rules, sizes and limits by tables, the keep-alive
// thread's transitions over a fake control, then the encoding served to
// ffprobe and ffmpeg on loopback, with limits, rules, slow clients and the
// push transfer against a receiver in the test.

#include "camera/Webcast.h"
#include "camera/WebcastRules.h"
#include "platform/errors/Errors.h"
#include "platform/net/AsyncSocket.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace zk;
using namespace zk::webcast;

namespace {

uint32_t Ip(int a, int b, int c, int d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// ---- rules ----

TEST(WebcastRules, AddressListsAdmitAndRefuse)
{
    struct Case {
        const char* list;
        uint32_t address;
        bool admitted;
    };
    const Case cases[] = {
        {"192.168.1.*;-192.168.1.7", Ip(192, 168, 1, 5), true},
        {"192.168.1.*;-192.168.1.7", Ip(192, 168, 1, 7), false},
        {"192.168.1.*;-192.168.1.7", Ip(192, 168, 2, 5), false},
        {"192.168.1.*,-192.168.1.7", Ip(192, 168, 1, 7), false},
        {"192.168.1.* -192.168.1.7", Ip(192, 168, 1, 7), false},
        {"+10.0.0.1", Ip(10, 0, 0, 1), true},
        {"+10.0.0.1", Ip(10, 0, 0, 2), false},
        {"-10.*.*.*", Ip(192, 168, 0, 1), true}, // excludes only: the rest is admitted
        {"-10.*.*.*", Ip(10, 1, 2, 3), false},
        {"10 0 0 1", Ip(10, 0, 0, 1), true}, // blanks between octets
        {"", Ip(1, 2, 3, 4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(Admitted(ParseAddressRules(QString::fromLatin1(c.list)), c.address), c.admitted);
    }
}

TEST(WebcastRules, ABadEntryEndsTheListAndIsNamed)
{
    QString bad;
    const auto rules = ParseAddressRules(QStringLiteral("-192.168.1.7;10.0.x.1;-10.0.0.9"), &bad);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_FALSE(rules[0].include);
    EXPECT_EQ(bad, QStringLiteral("10.0.x.1"));
    // The exclusion after the bad entry is gone.
    EXPECT_TRUE(Admitted(rules, Ip(10, 0, 0, 9)));

    uint32_t address = 0;
    uint32_t mask = 0;
    ASSERT_TRUE(ParseIpMask(QStringLiteral("192.168.1.*"), address, mask));
    EXPECT_EQ(address, Ip(192, 168, 1, 0)); // the first octet in the lowest byte
    EXPECT_EQ(mask, 0x00FFFFFFu);
    EXPECT_FALSE(ParseIpMask(QStringLiteral("1.2.3.256"), address, mask));
    EXPECT_FALSE(ParseIpMask(QStringLiteral("1.2.a.4"), address, mask));
    EXPECT_FALSE(ParseIpMask(QStringLiteral("1.2.3"), address, mask));
}

TEST(WebcastRules, SizesStreamsAndLimits)
{
    struct SizeCase {
        int x, y;
        QSize frame, expected;
    };
    const SizeCase sizes[] = {
        {0, 0, {640, 480}, {640, 480}},
        {0, 0, {640, 240}, {640, 480}},
        {0, 0, {320, 240}, {320, 240}},
        {75, 240, {352, 288}, {352, 288}},
        {320, 75, {352, 288}, {352, 288}},
        {320, 240, {640, 480}, {320, 240}},
        {76, 76, {640, 240}, {76, 76}},
    };
    for (const SizeCase& c : sizes)
        EXPECT_EQ(StreamSize(c.x, c.y, c.frame), c.expected) << c.x << "x" << c.y;

    struct Select {
        uint32_t value;
        bool video, audio;
    };
    for (const Select& c : {Select {0, false, true}, Select {1, true, false}, Select {2, true, true},
             Select {3, true, true}}) {
        EXPECT_EQ(SelectStreams(c.value).video, c.video) << c.value;
        EXPECT_EQ(SelectStreams(c.value).audio, c.audio) << c.value;
    }
    EXPECT_EQ(ClientLimit(0), 0);
    EXPECT_EQ(ClientLimit(3), 3);
    EXPECT_EQ(ClientLimit(50), 50);
    EXPECT_EQ(ClientLimit(51), 5);

    const std::string head = ChunkHead('D', 0x01020304, 3200, 0);
    ASSERT_EQ(head.size(), 12u);
    EXPECT_EQ(head.substr(0, 2), "$D");
    EXPECT_EQ(uint8_t(head[2]) | uint8_t(head[3]) << 8, 3208);
    EXPECT_EQ(uint8_t(head[4]), 0x04);
    EXPECT_EQ(uint8_t(head[10]) | uint8_t(head[11]) << 8, 3208);
}

// An ASF data packet as the muxer writes it: error correction data, several
// payloads (stream byte, object number, four-byte offset, eight bytes of
// replicated data, two-byte length), no padding field.
struct Payload {
    uint8_t stream; // with 0x80 for a key frame
    char fill;
    size_t bytes;
};
std::string DataPacket(const std::vector<Payload>& payloads)
{
    std::string p("\x82\x00\x00", 3);
    p += char(0x01); // several payloads, no length, sequence or padding fields
    p += char(0x5D);
    p += std::string(6, '\x01'); // send time and duration
    p += char(0x80 | payloads.size());
    uint8_t object = 1;
    for (const Payload& l : payloads) {
        p += char(l.stream);
        p += char(object++);
        p += std::string(4, '\0'); // offset 0: a new object
        p += char(8);
        p += std::string(8, '\x10');
        p += char(l.bytes & 0xFF);
        p += char(l.bytes >> 8);
        p += std::string(l.bytes, l.fill);
    }
    return p;
}

TEST(WebcastRules, JoinPacketsStartAtTheirKeyFrame)
{
    // A picture that needs the one before, sound, then a key frame.
    const std::string packet = DataPacket({{1, 'p', 20}, {0x82, 'a', 30}, {0x81, 'k', 40}});
    std::string join;
    ASSERT_TRUE(KeyFrameStartsIn(packet, 1, &join));
    ASSERT_EQ(join.size(), packet.size());
    EXPECT_EQ(join.find('p'), std::string::npos);
    EXPECT_EQ(std::count(join.begin(), join.end(), 'a'), 30);
    EXPECT_EQ(std::count(join.begin(), join.end(), 'k'), 40);
    EXPECT_EQ(uint8_t(join[3]), 0x11); // now with a two-byte padding length
    EXPECT_EQ(uint8_t(join[5]) | uint8_t(join[6]) << 8, int(packet.size()) - 14 - 2 * 17 - 70);
    EXPECT_EQ(uint8_t(join[13]), 0x82); // two payloads left
    // The joining packet starts at its key frame as it is.
    std::string again;
    ASSERT_TRUE(KeyFrameStartsIn(join, 1, &again));
    EXPECT_EQ(again, join);

    struct Case {
        std::vector<Payload> payloads;
        int stream;
        bool start, unchanged;
    };
    const Case cases[] = {
        {{{0x81, 'k', 40}, {1, 'p', 20}}, 1, true, true}, // the key frame first
        {{{0x82, 'a', 30}, {0x81, 'k', 40}}, 1, true, true}, // only sound before it
        {{{1, 'p', 20}, {0x82, 'a', 30}}, 1, false, false}, // no key frame
        {{{0x81, 'k', 40}}, 2, false, false}, // another stream's
    };
    for (const Case& c : cases) {
        const std::string bytes = DataPacket(c.payloads);
        std::string out;
        EXPECT_EQ(KeyFrameStartsIn(bytes, c.stream, &out), c.start) << c.payloads.size();
        EXPECT_EQ(out == bytes, c.unchanged);
    }
    // Cut short: nothing parses.
    EXPECT_FALSE(KeyFrameStartsIn(std::string_view(packet).substr(0, 40), 1));
}

// ---- the keep-alive thread ----

class FakeControl : public IWebcastControl {
public:
    int32_t StartResult() override { return result; }
    int32_t Start() override
    {
        ++starts;
        return nextStart;
    }
    void SetStartResult(int32_t r) override { result = r; }
    bool HasNetworkSink() override { return networkSink; }
    std::vector<uint32_t> Clients() override { return clients; }
    void SetClientCount(uint32_t count) override { this->count = count; }
    void RegisterClient(uint32_t address) override { registered.push_back(address); }
    bool Writing() override { return writing; }
    void BeginWriting() override
    {
        ++begins;
        writing = true;
    }
    void RestartWriting() override { ++restarts; }

    int32_t result = 0;
    int32_t nextStart = 0;
    int starts = 0, begins = 0, restarts = 0;
    bool networkSink = true;
    bool writing = false;
    std::vector<uint32_t> clients;
    uint32_t count = 99;
    std::vector<uint32_t> registered;
};

TEST(WebcastKeeper, FailedStartsRetryAtOnceThenEveryFortyPasses)
{
    FakeControl control;
    WebcastKeeper keeper;
    control.result = E_FAIL;
    control.nextStart = E_FAIL;
    keeper.Pass(control);
    EXPECT_EQ(control.starts, 1); // the next pass after a failure
    for (int pass = 1; pass < WebcastKeeper::kRetryPasses; ++pass)
        keeper.Pass(control);
    EXPECT_EQ(control.starts, 1);
    keeper.Pass(control);
    EXPECT_EQ(control.starts, 2); // 40 passes (60 s) later
    control.nextStart = S_OK;
    for (int pass = 0; pass < WebcastKeeper::kRetryPasses; ++pass)
        keeper.Pass(control);
    EXPECT_EQ(control.starts, 3);
    EXPECT_EQ(control.result, S_OK);
    // A publishing point's error later: a new start at the next pass.
    control.result = E_FAIL;
    keeper.Pass(control);
    EXPECT_EQ(control.starts, 4);
}

TEST(WebcastKeeper, ClientsAreCountedRegisteredAndTheLastLeavingRestartsWriting)
{
    FakeControl control;
    WebcastKeeper keeper;
    control.writing = false;
    keeper.Pass(control);
    EXPECT_EQ(control.count, 0u);
    EXPECT_EQ(control.begins, 0);
    control.clients = {Ip(127, 0, 0, 2), Ip(127, 0, 0, 3)};
    keeper.Pass(control);
    EXPECT_EQ(control.count, 2u);
    EXPECT_EQ(control.registered, control.clients);
    EXPECT_EQ(control.begins, 1); // none to some: writing begins
    control.clients.pop_back();
    keeper.Pass(control);
    EXPECT_EQ(control.restarts, 0);
    control.clients.clear();
    keeper.Pass(control);
    EXPECT_EQ(control.count, 0u);
    EXPECT_EQ(control.restarts, 1); // some to none
    keeper.Pass(control);
    EXPECT_EQ(control.restarts, 1);

    // Push: no network sink, nothing counted or registered.
    FakeControl push;
    push.networkSink = false;
    push.clients = {Ip(1, 2, 3, 4)};
    keeper = {};
    keeper.Pass(push);
    EXPECT_EQ(push.count, 99u);
    EXPECT_TRUE(push.registered.empty());
}

// ---- the encoding served on loopback ----

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 15;
constexpr int kRate = 8000;

QByteArray RunTool(const QString& program, const QStringList& args, QByteArray* errors = nullptr,
    int* exitCode = nullptr)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(90000);
    if (errors)
        *errors = process.readAllStandardError();
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

// A test producer: frames with a counter band and a 1 kHz tone, stamped at
// 15 fps of stream time, handed in `speed` times faster than real time.
class Producer {
public:
    Producer(WebcastWriter& writer, int speed)
        : m_writer(writer)
        , m_speed(speed)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~Producer() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int64_t StreamMs() const { return m_streamMs.load(); }

private:
    void Run()
    {
        std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
        std::vector<int16_t> tone(kRate / 10);
        int64_t samples = 0;
        auto start = std::chrono::steady_clock::now();
        for (int n = 0; !m_stop.load(); ++n) {
            const int64_t ms = int64_t(n) * 1000 / kFps;
            // Audio up to the frame's time, in 100 ms blocks.
            while (samples * 1000 / kRate <= ms) {
                for (size_t i = 0; i < tone.size(); ++i)
                    tone[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(samples + int64_t(i)) / kRate));
                m_writer.WriteAudio(reinterpret_cast<const uint8_t*>(tone.data()),
                    uint32_t(tone.size() * 2), samples * 1000 / kRate * 10000);
                samples += int64_t(tone.size());
            }
            for (int y = 0; y < kHeight; ++y) {
                uint8_t* row = frame.data() + size_t(y) * kWidth * 4;
                const uint8_t value = uint8_t((y + n * 4) & 0xFF);
                std::memset(row, value, size_t(kWidth) * 4);
                // The counter: 16 bits as black and white blocks.
                if (y < 32)
                    for (int bit = 0; bit < 16; ++bit)
                        std::memset(row + bit * 40 * 4, (n >> bit) & 1 ? 255 : 0, 40 * 4);
            }
            m_writer.WriteVideo(frame.data(), uint32_t(frame.size()), ms * 10000);
            m_streamMs = ms;
            std::this_thread::sleep_until(
                start + std::chrono::microseconds((n + 1) * 1000000 / kFps / m_speed));
        }
    }

    WebcastWriter& m_writer;
    int m_speed;
    std::atomic<bool> m_stop {false};
    std::atomic<int64_t> m_streamMs {0};
    std::thread m_thread;
};

WriterConfig Config(bool video = true, bool audio = true)
{
    WriterConfig c;
    c.video = video;
    c.source = {kWidth, kHeight};
    c.size = {kWidth, kHeight};
    c.framesPerSecond = kFps;
    c.profile.keyFrameSeconds = 1;
    c.audio = audio;
    c.sampleRate = kRate;
    c.channels = 1;
    c.bitsPerSample = 16;
    return c;
}

int Connect(const char* from = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    return fd;
}

bool ConnectTo(int fd, int port)
{
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
}

// Reads what arrives within `ms` (or until the peer closes; `closed` tells).
std::string ReadFor(int fd, int ms, bool* closed = nullptr, size_t max = 1 << 20)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (closed)
        *closed = false;
    while (got.size() < max) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            break;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        got.append(buffer, size_t(n));
    }
    return got;
}

std::string Get(int fd)
{
    static const char kRequest[] = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
    ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    return ReadFor(fd, 3000, nullptr, 8192);
}

class WebcastServing : public ::testing::Test {
protected:
    void Serve(int limit = 3, std::vector<AddressRule> rules = {}, bool limitAddresses = false,
        WriterConfig config = Config())
    {
        m_stream = std::make_shared<WebcastStream>();
        m_writer = std::make_unique<WebcastWriter>(config, m_stream);
        ASSERT_TRUE(m_writer->Begin());
        m_server
            = std::make_unique<WebcastServer>(m_stream, limit, std::move(rules), limitAddresses);
        ASSERT_EQ(m_server->Open(m_port), 0);
        ASSERT_GT(m_port, 0); // port 0: the system's pick, written back
    }
    void TearDown() override
    {
        m_producer.reset();
        if (m_server)
            m_server->Close();
        if (m_writer)
            m_writer->End();
    }
    QString Url(const char* scheme = "http") const
    {
        return QStringLiteral("%1://127.0.0.1:%2/").arg(QLatin1String(scheme)).arg(m_port);
    }

    std::shared_ptr<WebcastStream> m_stream;
    std::unique_ptr<WebcastWriter> m_writer;
    std::unique_ptr<WebcastServer> m_server;
    std::unique_ptr<Producer> m_producer;
    int m_port = 0;
};

QJsonArray ProbeStreams(const QString& url)
{
    const QByteArray out = RunTool(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"),
            QStringLiteral("-show_streams"), QStringLiteral("-of"), QStringLiteral("json"), url});
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
    return doc.value(QStringLiteral("streams")).toArray();
}

TEST_F(WebcastServing, PlayersProbeAndDecodeTheStream)
{
    Serve();
    m_producer = std::make_unique<Producer>(*m_writer, 2);
    for (const char* scheme : {"http", "mmsh"}) {
        SCOPED_TRACE(scheme);
        const QJsonArray streams = ProbeStreams(Url(scheme));
        ASSERT_EQ(streams.size(), 2);
        const QJsonObject video = streams[0].toObject();
        EXPECT_EQ(video.value(QStringLiteral("codec_name")).toString(), QStringLiteral("wmv2"));
        EXPECT_EQ(video.value(QStringLiteral("width")).toInt(), kWidth);
        EXPECT_EQ(video.value(QStringLiteral("height")).toInt(), kHeight);
        EXPECT_EQ(streams[1].toObject().value(QStringLiteral("codec_name")).toString(),
            QStringLiteral("wmav2"));
    }

    // Ten seconds of stream decode cleanly, a client joining later too.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QByteArray errors;
        int exitCode = -1;
        const QByteArray out = RunTool(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-read_intervals"),
                QStringLiteral("%+10"), QStringLiteral("-count_frames"), QStringLiteral("-select_streams"),
                QStringLiteral("v"), QStringLiteral("-show_entries"),
                QStringLiteral("stream=nb_read_frames"), QStringLiteral("-of"),
                QStringLiteral("csv=p=0"), Url()},
            &errors, &exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
        EXPECT_GE(out.trimmed().toInt(), 10 * kFps * 9 / 10) << out.toStdString();
    }
}


bool IsBusy(const std::string& answer)
{
    return answer.rfind("HTTP/1.0 503 Service Unavailable", 0) == 0;
}

bool IsStream(const std::string& answer)
{
    return answer.rfind("HTTP/1.0 200 OK", 0) == 0
        && answer.find("Content-Type: video/x-ms-asf") != std::string::npos;
}

TEST_F(WebcastServing, TheClientLimitAndAddressRulesHold)
{
    Serve(3);
    m_producer = std::make_unique<Producer>(*m_writer, 1);
    int fds[4];
    for (int i = 0; i < 3; ++i) {
        fds[i] = Connect();
        ASSERT_TRUE(ConnectTo(fds[i], m_port));
        EXPECT_TRUE(IsStream(Get(fds[i]))) << i;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return m_server->Clients().size() == 3; }, 10000));
    fds[3] = Connect();
    ASSERT_TRUE(ConnectTo(fds[3], m_port));
    EXPECT_TRUE(IsBusy(Get(fds[3])));
    // One leaves: the next is served.
    ::close(fds[0]);
    ::close(fds[3]);
    ASSERT_TRUE(test::WaitUntil([&] { return m_server->Clients().size() == 2; }, 10000));
    fds[0] = Connect();
    ASSERT_TRUE(ConnectTo(fds[0], m_port));
    EXPECT_TRUE(IsStream(Get(fds[0])));
    for (int i = 0; i < 3; ++i)
        ::close(fds[i]);
    m_producer.reset();
    m_server->Close();
    m_writer->End();

    // "cxns" 0: nobody.
    Serve(0);
    int fd = Connect();
    ASSERT_TRUE(ConnectTo(fd, m_port));
    EXPECT_TRUE(IsBusy(Get(fd)));
    ::close(fd);
    m_server->Close();
    m_writer->End();

    // The rules: the subnet but one host.
    Serve(5, ParseAddressRules(QStringLiteral("127.0.0.*;-127.0.0.3")), true);
    int admitted = Connect("127.0.0.2");
    int refused = Connect("127.0.0.3");
    ASSERT_TRUE(ConnectTo(admitted, m_port));
    ASSERT_TRUE(ConnectTo(refused, m_port));
    EXPECT_TRUE(IsStream(Get(admitted)));
    bool closed = false;
    EXPECT_EQ(ReadFor(refused, 3000, &closed), "");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(test::WaitUntil([&] { return m_server->Clients().size() == 1; }, 10000));
    EXPECT_EQ(m_server->Clients()[0], Ip(127, 0, 0, 2));
    ::close(admitted);
    ::close(refused);
}

TEST_F(WebcastServing, ASlowClientIsClosedAndTheOthersKeepUp)
{
    Serve();
    m_producer = std::make_unique<Producer>(*m_writer, 4);
    const int slow = Connect();
    const int small = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(ConnectTo(slow, m_port));
    ASSERT_TRUE(IsStream(Get(slow)));
    const int reader = Connect();
    ASSERT_TRUE(ConnectTo(reader, m_port));
    ASSERT_TRUE(IsStream(Get(reader)));
    // The reader takes everything while the slow client reads nothing.
    const int64_t startMs = m_producer->StreamMs();
    size_t bytes = 0;
    bool closed = false;
    while (m_server->SlowClientsClosed() == 0 && m_producer->StreamMs() - startMs < 40000 && !closed)
        bytes += ReadFor(reader, 100, &closed).size();
    EXPECT_EQ(m_server->SlowClientsClosed(), 1u);
    EXPECT_FALSE(closed);
    // More than 5 s of stream went by before the slow client was closed.
    EXPECT_GT(m_producer->StreamMs() - startMs, WebcastServer::kMaxLagMs);
    ASSERT_TRUE(test::WaitUntil([&] { return m_server->Clients().size() == 1; }, 10000));
    // The reader still gets the stream.
    EXPECT_GT(ReadFor(reader, 2000, &closed).size(), 0u);
    EXPECT_FALSE(closed);
    EXPECT_GT(bytes, 0u);
    ::close(slow);
    ::close(reader);
}

TEST_F(WebcastServing, ARestartEndsClientsAndTheNextGetsAFreshHeader)
{
    Serve();
    m_producer = std::make_unique<Producer>(*m_writer, 2);
    const int first = Connect();
    ASSERT_TRUE(ConnectTo(first, m_port));
    const std::string before = Get(first);
    ASSERT_TRUE(IsStream(before));
    const auto headerBefore = m_stream->Header();
    m_writer->End();
    ASSERT_TRUE(m_writer->Begin());
    bool closed = false;
    ReadFor(first, 5000, &closed, 64 << 20);
    EXPECT_TRUE(closed);
    ::close(first);
    const int next = Connect();
    ASSERT_TRUE(ConnectTo(next, m_port));
    const std::string after = Get(next);
    ASSERT_TRUE(IsStream(after));
    EXPECT_NE(m_stream->Header(), headerBefore);
    // The answer carries the new header, starting with the ASF header object.
    static const uint8_t kAsfHeader[] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
    const size_t body = after.find("\r\n\r\n") + 4;
    ASSERT_GT(after.size(), body + 8);
    EXPECT_EQ(std::memcmp(after.data() + body, kAsfHeader, 8), 0);
    ::close(next);
}

// The encoding's own figures over 30 s of a detailed moving picture (ffmpeg's
// test source), handed in as fast as the writer takes them: a key frame every
// "wm_keyframes" seconds and the mean rate near "wm_vbitrate".
TEST(WebcastEncoding, KeyFramesAndBitRateFollowTheProfile)
{
    constexpr int kSeconds = 31;
    constexpr int kBitRate = 400000;
    constexpr int kKeySeconds = 2;
    WriterConfig config = Config(true, false);
    config.profile.videoBitRate = kBitRate;
    config.profile.keyFrameSeconds = kKeySeconds;
    auto stream = std::make_shared<WebcastStream>();
    WebcastWriter writer(config, stream);
    ASSERT_TRUE(writer.Begin());

    QProcess source;
    source.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=s=%1x%2:r=%3").arg(kWidth).arg(kHeight).arg(kFps),
            QStringLiteral("-frames:v"), QString::number(kSeconds * kFps), QStringLiteral("-f"),
            QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("bgra"),
            QStringLiteral("-")});
    ASSERT_TRUE(source.waitForStarted(10000));
    const qint64 frameBytes = qint64(kWidth) * kHeight * 4;
    std::string file = *stream->Header();
    uint64_t next = 0;
    auto collect = [&] {
        uint64_t oldest = 0;
        for (const auto& packet : stream->From(next, 1000, &oldest)) {
            ASSERT_EQ(packet.sequence, next); // nothing fell out of the window
            file += *packet.bytes;
            next = packet.sequence + 1;
        }
    };
    for (int n = 0; n < kSeconds * kFps; ++n) {
        while (source.bytesAvailable() < frameBytes && source.waitForReadyRead(30000)) {
        }
        const QByteArray frame = source.read(frameBytes);
        ASSERT_EQ(frame.size(), frameBytes) << n;
        // Each frame is handed in until the writer's slot takes it.
        const uint64_t taken = writer.FramesTaken();
        while (writer.FramesTaken() == taken) {
            writer.WriteVideo(reinterpret_cast<const uint8_t*>(frame.constData()), uint32_t(frameBytes),
                int64_t(n) * 1000 / kFps * 10000);
            if (writer.FramesTaken() == taken)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        collect();
    }
    source.waitForFinished(10000);
    // The last frames leave the encoder within a second of stream.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            collect();
            int64_t newest = 0;
            stream->From(UINT64_MAX, 0, nullptr, &newest);
            return newest >= (kSeconds - 1) * 1000;
        },
        30000));
    writer.End();

    const QString path = QStringLiteral("%1/zk-webcast-rate-%2.asf")
                             .arg(QDir::tempPath())
                             .arg(QCoreApplication::applicationPid());
    {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.data(), qint64(file.size()));
    }
    const QByteArray packets = RunTool(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
            QStringLiteral("v"), QStringLiteral("-show_entries"), QStringLiteral("packet=pts_time,size,flags"),
            QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    QFile::remove(path);
    std::vector<double> keys;
    double bits = 0;
    for (const QByteArray& line : packets.split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        if (f.size() < 3)
            continue;
        const double time = f[0].toDouble();
        if (time >= kSeconds - 1)
            continue;
        bits += f[1].toDouble() * 8;
        if (f[2].contains('K'))
            keys.push_back(time);
    }
    ASSERT_EQ(keys.size(), size_t((kSeconds - 1) / kKeySeconds)) << packets.left(2000).toStdString();
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_NEAR(keys[i], double(i) * kKeySeconds, 0.5 / kFps) << i;
    const double rate = bits / (kSeconds - 1);
    std::printf("mean rate %.0f bit/s, %.2f of the profile's\n", rate, rate / kBitRate);
    EXPECT_GT(rate, kBitRate * 0.8);
    EXPECT_LT(rate, kBitRate * 1.2);
}

TEST_F(WebcastServing, APortInUseIsReported)
{
    Serve();
    WebcastServer other(m_stream, 3, {}, false);
    int port = m_port;
    EXPECT_EQ(other.Open(port), HRESULT_FROM_WIN32(WSAEADDRINUSE));
}

// A publishing point stand-in: takes one POST, answers nothing and closes
// after `keepBytes` of it.
class PushReceiver {
public:
    explicit PushReceiver(size_t keepBytes)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::listen(m_listen, 4);
        socklen_t length = sizeof local;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        m_thread = std::thread([this, keepBytes] {
            std::string got;
            int fd = -1;
            // A connection that closes with nothing sent (the sender's reach
            // check) is not the transfer.
            while (got.empty()) {
                if (fd >= 0)
                    ::close(fd);
                fd = ::accept(m_listen, nullptr, nullptr);
                if (fd < 0)
                    return;
                bool closed = false;
                while (got.size() < keepBytes && !closed)
                    got += ReadFor(fd, 200, &closed);
            }
            request = got.substr(0, got.find("\r\n\r\n"));
            bodyBytes = got.size() - request.size();
            ::close(fd);
        });
    }
    ~PushReceiver()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    int port = 0;
    std::string request;
    size_t bodyBytes = 0;

private:
    int m_listen = -1;
    std::thread m_thread;
};

TEST_F(WebcastServing, PushPostsChunkedWithCredentialsAndReportsABreak)
{
    auto stream = std::make_shared<WebcastStream>();
    WebcastWriter writer(Config(), stream);
    ASSERT_TRUE(writer.Begin());
    Producer producer(writer, 4);
    std::atomic<int32_t> reported {0};
    std::atomic<int> reports {0};
    WebcastPush push(stream, [&](int32_t result) {
        reported = result;
        reports.fetch_add(1);
    });
    {
        PushReceiver receiver(200000);
        EXPECT_EQ(WebcastPush::FullUrl(QStringLiteral("host:1/pub")), QStringLiteral("http://host:1/pub"));
        EXPECT_EQ(WebcastPush::FullUrl(QStringLiteral("https://h/p")), QStringLiteral("https://h/p"));
        ASSERT_EQ(push.Connect(QStringLiteral("127.0.0.1:%1/pub").arg(receiver.port),
                      QStringLiteral("pushid"), QStringLiteral("pushpw")),
            0);
        receiver.Join();
        EXPECT_EQ(receiver.request.rfind("POST /pub HTTP/1.1", 0), 0u) << receiver.request;
        EXPECT_NE(receiver.request.find("Transfer-Encoding: chunked"), std::string::npos);
        // "pushid:pushpw"
        EXPECT_NE(receiver.request.find("Authorization: Basic cHVzaGlkOnB1c2hwdw=="), std::string::npos);
        EXPECT_GT(receiver.bodyBytes, 100000u);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return reports.load() > 0; }, 15000));
    EXPECT_LT(reported.load(), 0);
    EXPECT_EQ(reports.load(), 1);
    push.Disconnect();
    producer.Stop();
    writer.End();

    // Nobody listening (port 1 on loopback): the connect fails at once.
    WebcastPush refused(stream, {});
    EXPECT_LT(refused.Connect(QStringLiteral("127.0.0.1:1/pub"), {}, {}), 0);
}

} // namespace
