// The audio connection: its stream parser by tables (every case in several
// slicings), bad input, decoding against ffmpeg, and the connection thread
// against a raw HTTP fake camera on loopback.

#include "sources/AServer.h"
#include "sources/AudioStreamParser.h"
#include "sources/G711.h"
#include "sources/G726.h"
#include "sources/G72x.h"

#include "app/RegistryHelpers.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"
#include "recording/CodecLayer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/sources/AudioCodecTestSupport.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <random>

using namespace zk::test;
using namespace Qt::Literals::StringLiterals;
using Action = AudioParserAction;

namespace {

WAVEFORMATEX Pcm(uint32_t rate, uint16_t bits = 16, uint16_t channels = 1)
{
    WAVEFORMATEX f {};
    f.wFormatTag = 1;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = uint16_t(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

QByteArray Be16(int v)
{
    QByteArray out;
    out.append(char((v >> 8) & 0xFF)).append(char(v & 0xFF));
    return out;
}
QByteArray Le16(int v)
{
    QByteArray out;
    out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
    return out;
}
QByteArray Le32(uint32_t v)
{
    return Le16(int(v & 0xFFFF)) + Le16(int(v >> 16));
}
QByteArray Bytes(size_t n, int seed)
{
    std::mt19937 random {uint32_t(seed)};
    QByteArray out;
    for (size_t i = 0; i < n; ++i)
        out.append(char(random() & 0xFF));
    return out;
}
QByteArray Z(int n)
{
    return QByteArray(n, '\0');
}

QByteArray MuLaw(const QByteArray& in)
{
    QByteArray out;
    for (char c : in)
        out += ToBytes({ExpandMuLaw(uint8_t(c))});
    return out;
}
QByteArray ALaw(const QByteArray& in)
{
    QByteArray out;
    for (char c : in)
        out += ToBytes({ExpandALaw(uint8_t(c))});
    return out;
}
QByteArray G726(int bits, const QByteArray& in)
{
    G726State s {};
    G726InitForRate(bits * 8000, s);
    std::vector<int16_t> pcm(size_t(in.size()) * 8);
    const size_t n = G726DecodeBuffer(s, reinterpret_cast<const uint8_t*>(in.constData()),
        size_t(in.size()), pcm.data(), pcm.size() * 2);
    return QByteArray(reinterpret_cast<const char*>(pcm.data()), qsizetype(n));
}
QByteArray G721(const QByteArray& in)
{
    G72xState s {};
    G72xInitState(s);
    std::vector<int16_t> pcm;
    for (char c : in) {
        pcm.push_back(G721Decoder(s, uint8_t(c) & 15));
        pcm.push_back(G721Decoder(s, uint8_t(c) >> 4));
    }
    return ToBytes(pcm);
}

const QByteArray kOk = "HTTP/1.0 200 OK\r\nContent-Type: audio/basic\r\n\r\n";

QByteArray DollarFrame(bool first, int channel, const QByteArray& payload)
{
    const int length = 12 + int(payload.size());
    QByteArray f = "$" + QByteArray(1, char(channel));
    f += first ? Z(2) + Z(2) + Be16(length) : Be16(length) + Z(4);
    return f + Bytes(12, 1) + payload;
}
QByteArray RtpFrame(int csrc, int extensionWords, const QByteArray& payload)
{
    QByteArray rtp(1, char(0x80 | csrc | (extensionWords >= 0 ? 16 : 0)));
    rtp += Bytes(11, 2) + Bytes(size_t(4 * csrc), 3);
    if (extensionWords >= 0)
        rtp += Be16(0xBEDE) + Be16(extensionWords) + Bytes(size_t(4 * extensionWords), 4);
    rtp += payload;
    return "$" + Z(1) + Be16(int(rtp.size())) + rtp;
}
QByteArray HttpPart(const QByteArray& body)
{
    return "--myboundary\r\nContent-Type: audio/x\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}
QByteArray Wav(uint32_t rate, uint16_t bits, uint16_t channels, const QByteArray& data,
    uint32_t riffLength = 0)
{
    QByteArray fmt = Le16(1) + Le16(channels) + Le32(rate) + Le32(rate * channels * bits / 8)
        + Le16(channels * bits / 8) + Le16(bits);
    QByteArray body = "WAVE" + QByteArray("fmt ") + Le32(16) + fmt + "data"
        + Le32(uint32_t(data.size())) + data;
    return "RIFF" + Le32(riffLength ? riffLength : uint32_t(body.size())) + body;
}

struct ParseResult {
    QByteArray pcm;
    std::vector<Action> actions;
    int state = 0;
    int audioFormat = 0;
    size_t mostHeld = 0;
};

// Feeds `stream` in slices of `slice` bytes. Repeated reports of one refused
// reply (one per read) count once.
ParseResult Parse(int model, int format, const WAVEFORMATEX& queue, int firstState,
    const QByteArray& stream, size_t slice)
{
    AudioStreamParser parser(model, format, queue, firstState);
    AudioParserOutput out;
    ParseResult r;
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.constData());
    for (size_t at = 0; at < size_t(stream.size()); at += slice) {
        parser.Feed(bytes + at, std::min(slice, size_t(stream.size()) - at), out);
        r.mostHeld = std::max(r.mostHeld, parser.Held());
    }
    for (const QByteArray& d : out.deliveries)
        r.pcm += d;
    for (const Action& a : out.actions) {
        if (a.kind == Action::Error && !r.actions.empty() && r.actions.back() == a)
            continue;
        r.actions.push_back(a);
    }
    r.state = parser.GetState();
    r.audioFormat = parser.AudioFormat();
    return r;
}

// Whether `a` and `b` agree on their common length and differ in length by
// at most `slack` bytes (raw pieces wait for 120 bytes, so how much of the
// stream's tail is delivered depends on the reads).
bool SamePcm(const QByteArray& a, const QByteArray& b, qsizetype slack)
{
    const qsizetype n = std::min(a.size(), b.size());
    return std::abs(a.size() - b.size()) <= slack && a.left(n) == b.left(n);
}

// Every slicing must give the same deliveries, actions and end state.
ParseResult ParseAllSlicings(int model, int format, const WAVEFORMATEX& queue, int firstState,
    const QByteArray& stream, qsizetype slack = 0)
{
    const ParseResult first = Parse(model, format, queue, firstState, stream, 1);
    for (size_t slice : {7, 1460, 65536}) {
        const ParseResult other = Parse(model, format, queue, firstState, stream, slice);
        EXPECT_TRUE(SamePcm(other.pcm, first.pcm, slack)) << "slice " << slice;
        EXPECT_EQ(other.actions, first.actions) << "slice " << slice;
        EXPECT_EQ(other.state, first.state) << "slice " << slice;
    }
    return first;
}

Action Error(const QString& text)
{
    return {Action::Error, 0x80000000u, text};
}
Action Write(uint32_t rate, uint16_t bits, uint16_t channels)
{
    Action a {Action::WriteFormat};
    a.sampleRate = rate;
    a.bits = bits;
    a.channels = channels;
    return a;
}

struct ParserCase {
    const char* name;
    int model;
    int format;
    WAVEFORMATEX queue;
    int firstState;
    QByteArray stream;
    QByteArray pcm;
    std::vector<Action> actions;
    int endState;
    // Raw pieces: the tail under 120 input bytes may wait.
    qsizetype slack = 0;
};

std::vector<ParserCase> ParserCases()
{
    const WAVEFORMATEX q8 = Pcm(8000);
    std::vector<ParserCase> cases;
    const QByteArray a = Bytes(200, 10);
    const QByteArray b = Bytes(90, 11);
    const QByteArray c = Bytes(6000, 12);

    cases.push_back({"RefusedReply", 0, 1, q8, 1,
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n" + Bytes(3000, 5), {},
        {Error("Audio stream: http/1.1 401 unauthorized")}, 1});
    cases.push_back({"Adpcm24kContentTypeOverridesMuLaw", 0, 7, q8, 1,
        "HTTP/1.0 200 OK\r\nContent-Type: audio/24kadpcm\r\n\r\n" + c, G726(3, c), {}, 5, 960});
    cases.push_back(
        {"NextStateLengthPartsForModel59", 59, 1, q8, 1, kOk + "$\0\0\0"_ba, {}, {}, 64});
    cases.push_back({"NextStateRawWithoutDollar", 0, 1, q8, 1, kOk + "$\1\0\0"_ba, {}, {}, 5});
    cases.push_back(
        {"NextStateInterleavedWhenBytes2And3Set", 0, 1, q8, 1, kOk + "$\0\0\x10"_ba, {}, {}, 181});
    cases.push_back({"DollarFramesFirstLengthAtBytes6And7", 0, 1, q8, 1,
        kOk + DollarFrame(true, 0, a) + DollarFrame(false, 0, b) + DollarFrame(false, 1, a)
            + DollarFrame(false, 0, Bytes(0, 1)) + "noise" + DollarFrame(false, 0, b),
        MuLaw(a) + MuLaw(b) + MuLaw(b), {}, 4});
    cases.push_back({"InterleavedRtpSkipsCsrcsAndExtension", 0, 6, q8, 181,
        RtpFrame(2, 1, a) + RtpFrame(0, -1, b) + "$\0"_ba + Be16(20) + "\x8F" + Bytes(19, 1) + "xx"
            + "$\0"_ba + Be16(24) + "\x90" + Bytes(11, 1) + Be16(0xBEDE) + Be16(300) + Bytes(8, 1)
            + RtpFrame(0, 0, b),
        ALaw(a) + ALaw(b) + ALaw(b), {}, 181});
    {
        const auto f6 = [](const QByteArray& data) {
            return "\0\0\1\xF6"_ba + Le16(40) + Z(2) + Le16(int(data.size())) + Bytes(30, 6) + data;
        };
        cases.push_back({"F6FramesByOffsetAndLength", 109, 1, q8, 1,
            kOk + f6(a) + "junk" + f6(b) + f6(a), a + b + a, {}, 5});
    }
    {
        const auto frame
            = [](const QByteArray& audio) { return "\x1A\x2B\x3C\x4D"_ba + Z(4) + audio; };
        const QByteArray x = Bytes(256, 7), y = Bytes(256, 8);
        cases.push_back({"Model139MarkedBlocks", 139, 1, q8, 1,
            kOk + frame(x) + "garbage" + frame(y) + frame(x) + Bytes(40, 9), x + y + x, {}, 5});
    }
    cases.push_back({"Model19BlocksBetweenMarkers", 19, 1, q8, 1,
        "HTTP/1.0 200 OK\r\n\r\n\xFF\xA8"_ba + a + "\xFF\xA9\xFF\xA8"_ba + b
            + "\xFF\xA9\xFF\xA8"_ba,
        "\xFF\xA8"_ba + a + "\xFF\xA9\xFF\xA8"_ba + b, {}, 5});
    cases.push_back({"RawPiecesPcm", 0, 0, q8, 1, kOk + c, c, {}, 5, 960});
    cases.push_back({"RawPiecesALaw", 0, 6, q8, 1, kOk + c, ALaw(c), {}, 5, 960});
    cases.push_back({"RawPiecesG726At16k", 0, 2, q8, 1, kOk + c, G726(2, c), {}, 5, 960});
    {
        const auto part = [](const QByteArray& audio) {
            return "--b\r\nContent-Length: " + QByteArray::number(audio.size() + 28) + "\r\n\r\n"
                + Bytes(28, 4) + audio;
        };
        cases.push_back({"LengthPartsSkipSubHeader", 75, 1, q8, 500,
            part(a) + part(b) + "\r\n--b\r\nContent-Length: 0\r\n\r\n" + part(a) + Bytes(64, 3),
            a + b + a, {}, 500});
    }
    {
        const QByteArray body = Bytes(16, 1) + a;
        ParserCase resend {"ResendAfterEachPart", 70, 1, q8, 650,
            HttpPart(body) + HttpPart(Bytes(16, 1)) + HttpPart(body), a + a, {}, 650};
        resend.actions.assign(3, {Action::AskNotifications});
        cases.push_back(resend);
    }
    cases.push_back({"G721NibblesLowFirst", 77, 1, q8, 991,
        "HTTP/1.1 200 OK\r\n\r\n" + HttpPart(a) + HttpPart(b), G721(a + b), {}, 991});
    cases.push_back({"Model17SkipsSixteenBytes", 17, 1, q8, 99,
        HttpPart(Bytes(16, 1) + a) + HttpPart(Bytes(10, 1)), a, {}, 99});
    cases.push_back({"DataChunksOfParts", 22, 1, q8, 1000,
        HttpPart(Wav(8000, 16, 1, a)) + HttpPart("data" + Le32(5000) + b), a + b, {}, 1000});
    {
        const QByteArray small = Bytes(300, 20), large = Bytes(1100, 21);
        cases.push_back({"WavBlocksReconnectAfterALargeOne", 67, 1, q8, 1002,
            "HTTP/1.0 200 OK\r\n\r\n" + Wav(8000, 16, 1, small) + Wav(8000, 16, 1, large)
                + Wav(8000, 16, 1, small),
            small + large, {{Action::Reconnect}}, 0});
    }
    cases.push_back({"WavHeaderOfTheQueueFormatGoesRaw", 0, 0, q8, 1003,
        "HTTP/1.0 200 OK\r\n\r\n" + Wav(8000, 16, 1, c), c, {}, 5, 960});
    cases.push_back({"WavHeaderOfAnotherRateRestarts", 0, 0, Pcm(16000), 1003,
        "HTTP/1.0 200 OK\r\n\r\n" + Wav(8000, 16, 1, c), {}, {Write(8000, 16, 1)}, 0});
    return cases;
}

} // namespace

TEST(AudioStreamParserTable, EveryCaseInEverySlicing)
{
    for (const ParserCase& c : ParserCases()) {
        SCOPED_TRACE(c.name);
        const ParseResult r
            = ParseAllSlicings(c.model, c.format, c.queue, c.firstState, c.stream, c.slack);
        EXPECT_TRUE(SamePcm(r.pcm, c.pcm, c.slack)) << r.pcm.size() << " of " << c.pcm.size();
        EXPECT_EQ(r.actions, c.actions);
        EXPECT_EQ(r.state, c.endState);
    }
}

TEST(AudioStreamParserTable, ContentTypeSetsTheFormat)
{
    const ParseResult r = Parse(
        0, 7, Pcm(8000), 1, "HTTP/1.0 200 OK\r\nContent-Type: audio/24kadpcm\r\n\r\nabc", 1460);
    EXPECT_EQ(r.audioFormat, 3);
}

TEST(AudioStreamParserTable, FirstStateByModel)
{
    const struct {
        int model;
        const char* path;
        int state;
    } rows[] = {{17, "/a", 99}, {70, "/a", 650}, {100, "/a", 650}, {157, "/a", 650},
        {75, "/a", 500}, {80, "/a", 500}, {77, "/a", 991}, {99, "/a", 991}, {186, "/a", 991},
        {280, "/a", 991}, {0, "/audio.WAV", 1003}, {5, "/x.wav", 1003}, {5, "/x.wave", 1},
        {19, "/a.wav", 1}, {22, "", 1000}, {67, "", 1002}, {33, "", 1}, {0, "/audio", 1}};
    for (const auto& row : rows)
        EXPECT_EQ(
            AudioStreamParser::FirstState(row.model, QString::fromLatin1(row.path)), row.state)
            << row.model << " " << row.path;
}

// Lengths that do not fit, headers with unusable formats, and noise: nothing
// is read past what is held (ASan), the buffer stays bounded and the parser
// moves on, resynchronises or asks for a new connection.
TEST(AudioStreamParserBadInput, LengthsAndFormats)
{
    const WAVEFORMATEX q8 = Pcm(8000);
    const QByteArray a = Bytes(100, 30);
    const auto part = [](const QByteArray& length, const QByteArray& body) {
        return "--b\r\nContent-Length: " + length + "\r\n\r\n" + body;
    };
    const QByteArray good = part("128", Bytes(28, 1) + a);
    {
        SCOPED_TRACE("length parts: oversize, short, negative");
        const ParseResult r = ParseAllSlicings(75, 1, q8, 500,
            part("999999", Bytes(50, 1)) + part("20", Bytes(20, 1)) + part("-5", Bytes(9, 1)) + good
                + Bytes(64, 2));
        EXPECT_TRUE(r.pcm == a);
    }
    {
        SCOPED_TRACE("HTTP part larger than the buffer");
        const ParseResult r = ParseAllSlicings(
            17, 1, q8, 99, "HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n\r\n" + Bytes(140000, 3));
        EXPECT_EQ(r.actions, std::vector<Action> {{Action::Reconnect}});
        EXPECT_EQ(r.state, 0);
    }
    {
        SCOPED_TRACE("RIFF length 0xFFFFFFFF");
        const ParseResult r = ParseAllSlicings(
            67, 1, q8, 1002, "RIFF" + Le32(0xFFFFFFFFu) + "WAVE" + Bytes(2000, 4));
        EXPECT_EQ(r.actions, std::vector<Action> {{Action::Reconnect}});
        EXPECT_TRUE(r.pcm.isEmpty());
    }
    {
        SCOPED_TRACE("F6 offset and length beyond the buffer");
        const QByteArray bad = "\0\0\1\xF6"_ba + Le16(65000) + Z(2) + Le16(65000) + Bytes(30, 6);
        const QByteArray ok = "\0\0\1\xF6"_ba + Le16(40) + Z(2) + Le16(100) + Bytes(30, 6) + a;
        const ParseResult r = ParseAllSlicings(109, 1, q8, 1, kOk + bad + ok + ok);
        EXPECT_TRUE(r.pcm == a + a);
    }
    const struct {
        const char* name;
        uint32_t rate;
        uint16_t bits;
        uint16_t channels;
    } formats[] = {{"rate 0", 0, 16, 1}, {"9 channels", 8000, 16, 9}, {"12 bits", 8000, 12, 1}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        const ParseResult r
            = ParseAllSlicings(0, 0, q8, 1003, Wav(f.rate, f.bits, f.channels, Bytes(400, 5)));
        EXPECT_EQ(r.actions, std::vector<Action> {Error("Audio stream: unsupported format")});
        EXPECT_EQ(r.state, 0);
        EXPECT_TRUE(r.pcm.isEmpty());
    }
    {
        SCOPED_TRACE("queue without a rate");
        const ParseResult r = ParseAllSlicings(0, 1, WAVEFORMATEX {}, 1, kOk + Bytes(5000, 6));
        EXPECT_TRUE(r.pcm.isEmpty());
    }
}

TEST(AudioStreamParserBadInput, NoiseInEveryState)
{
    const QByteArray noise = Bytes(128 * 1024, 77);
    const QByteArray dollars = QByteArray(128 * 1024, '$');
    const struct {
        int model;
        int format;
        int state;
    } states[] = {{0, 1, 1}, {19, 1, 1}, {59, 1, 1}, {0, 1, 4}, {0, 2, 4}, {0, 6, 181}, {109, 1, 5},
        {146, 1, 5}, {139, 1, 5}, {19, 1, 5}, {0, 1, 5}, {0, 3, 5}, {0, 7, 5}, {0, 9, 5},
        {59, 1, 64}, {75, 1, 500}, {17, 2, 99}, {70, 4, 650}, {77, 1, 991}, {22, 1, 1000},
        {67, 1, 1002}, {0, 1, 1003}};
    for (const auto& s : states) {
        SCOPED_TRACE(testing::Message() << "model " << s.model << " state " << s.state);
        for (const QByteArray* input : {&noise, &dollars}) {
            for (size_t slice : {1460, 65536}) {
                const ParseResult r = Parse(s.model, s.format, Pcm(8000), s.state, *input, slice);
                EXPECT_LE(r.mostHeld, AudioStreamParser::kHeldMax);
                // Decoded output never exceeds what the input can give.
                EXPECT_LE(r.pcm.size(), 8 * input->size());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Decoding against ffmpeg: ffmpeg encodes the payloads and decodes them for
// the reference.

namespace {

QByteArray SourcePcm()
{
    return ToBytes(SweepWithNoise(1.0));
}

QByteArray Encode(const QStringList& codec)
{
    return RunFfmpeg(
        SourcePcm(), QStringList {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", "IN"} + codec);
}

} // namespace

TEST(AudioStreamParserFfmpeg, PcmG711AndG726BitExact)
{
    const struct {
        const char* name;
        int format;
        QStringList encode;
        QStringList decode;
    } rows[] = {
        {"pcm_s16le", 0, {"-f", "s16le"}, {"-f", "s16le", "-ar", "8000", "-ac", "1"}},
        {"alaw", 6, {"-f", "alaw"}, {"-f", "alaw", "-ar", "8000", "-ac", "1"}},
        {"mulaw", 7, {"-f", "mulaw"}, {"-f", "mulaw", "-ar", "8000", "-ac", "1"}},
        {"g726 16k", 2, {"-c:a", "g726", "-b:a", "16k", "-f", "g726"},
            {"-f", "g726", "-code_size", "2", "-sample_rate", "8000"}},
        {"g726 24k", 3, {"-c:a", "g726", "-b:a", "24k", "-f", "g726"},
            {"-f", "g726", "-code_size", "3", "-sample_rate", "8000"}},
        {"g726 32k", 4, {"-c:a", "g726", "-b:a", "32k", "-f", "g726"},
            {"-f", "g726", "-code_size", "4", "-sample_rate", "8000"}},
        {"g726 40k", 5, {"-c:a", "g726", "-b:a", "40k", "-f", "g726"},
            {"-f", "g726", "-code_size", "5", "-sample_rate", "8000"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray payload = Encode(row.encode);
        ASSERT_FALSE(payload.isEmpty());
        const QByteArray reference
            = RunFfmpeg(payload, row.decode + QStringList {"-i", "IN", "-f", "s16le"});
        ASSERT_FALSE(reference.isEmpty());
        // Raw after the header, cut into pieces by the format.
        const ParseResult r = ParseAllSlicings(0, row.format, Pcm(8000), 1, kOk + payload, 960);
        // The last piece (under 120 bytes) waits for more data.
        ASSERT_GE(r.pcm.size(), reference.size() - 120 * 8);
        EXPECT_TRUE(r.pcm == reference.left(r.pcm.size()));
    }
}

// ffmpeg mixes the scale factors slightly otherwise than the recommendation
// (see the codec's own tests): on a steady tone the decodes stay within 30 dB.
TEST(AudioStreamParserFfmpeg, G721NibblesWithinThirtyDecibels)
{
    const QByteArray payload = RunFfmpeg(ToBytes(Sine(1004, 2.0, 12000)),
        {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", "IN", "-c:a", "g726le", "-b:a", "32k",
            "-f", "g726le"});
    ASSERT_FALSE(payload.isEmpty());
    const QByteArray reference = RunFfmpeg(payload,
        {"-f", "g726le", "-code_size", "4", "-sample_rate", "8000", "-i", "IN", "-f", "s16le"});
    QByteArray stream = "HTTP/1.1 200 OK\r\n\r\n";
    for (qsizetype at = 0; at < payload.size(); at += 500)
        stream += HttpPart(payload.mid(at, 500));
    const ParseResult r = ParseAllSlicings(77, 1, Pcm(8000), 991, stream);
    ASSERT_EQ(r.pcm.size(), reference.size());
    EXPECT_GE(SnrDb(ToSamples(reference), ToSamples(r.pcm)), 30.0);
}

// IMA ADPCM in its AMV form: ffmpeg's encoder (which takes 22,050 Hz) gives
// fixed-size blocks; the camera's stream puts "3297" and a 16-byte header in
// front of each. The parser's output is the codec layer's decode of each
// block, and follows the source.
TEST(AudioStreamParserFfmpeg, AmvBlocks)
{
    const QByteArray source22k = RunFfmpeg(SourcePcm(),
        {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", "IN", "-ar", "22050", "-f", "s16le"});
    const QByteArray payload = RunFfmpeg(source22k,
        {"-f", "s16le", "-ar", "22050", "-ac", "1", "-i", "IN", "-c:a", "adpcm_ima_amv",
            "-block_size", "1024", "-f", "u8"});
    ASSERT_FALSE(payload.isEmpty());
    constexpr qsizetype kBlock = 8 + 512;
    ASSERT_EQ(payload.size() % kBlock, 0);
    QByteArray stream = kOk;
    QByteArray expected;
    zk::codec::DecoderInstance* decoder = zk::codec::OpenAudioDecoder(
        zk::CodecMutex(), zk::codec::CodecId::AdpcmImaAmv, nullptr, 0, 8000, 1);
    ASSERT_NE(decoder, nullptr);
    std::vector<uint8_t> pcm(192000);
    for (qsizetype at = 0; at < payload.size(); at += kBlock) {
        const QByteArray block = payload.mid(at, kBlock);
        stream += "3297" + Z(16) + block;
        int room = int(pcm.size());
        zk::codec::DecodeAudioPacket(int(block.size()),
            reinterpret_cast<const uint8_t*>(block.constData()), &room, decoder, pcm.data());
        expected += QByteArray(reinterpret_cast<const char*>(pcm.data()), room);
    }
    zk::codec::CloseDecoder(zk::CodecMutex(), decoder);
    stream += "3297";
    const ParseResult r = ParseAllSlicings(146, 1, Pcm(8000), 1, stream);
    ASSERT_FALSE(r.pcm.isEmpty());
    EXPECT_TRUE(r.pcm == expected.left(r.pcm.size()));
    EXPECT_EQ(r.pcm.size(), expected.size());
    EXPECT_GE(SnrDb(ToSamples(source22k), ToSamples(r.pcm), 2000), 10.0);
}

// ---------------------------------------------------------------------------
// The connection thread against the fake camera.

namespace {

const QString kKey = QStringLiteral("Cameras\\audio1");

class AudioConnection : public ::testing::Test {
protected:
    void SetText(const char* name, const QString& value)
    {
        SetRegString(kRegistryRoot, kKey, value, QString::fromLatin1(name));
    }
    void SetNumber(const char* name, uint32_t value)
    {
        SetRegDword(kRegistryRoot, kKey, QString::fromLatin1(name), value);
    }
    void StartCamera(const QByteArray& reply, int rate = 0)
    {
        replyPath = dir.filePath(QStringLiteral("reply.bin"));
        QFile file(replyPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reply);
        file.close();
        logPath = dir.filePath(QStringLiteral("requests.log"));
        QStringList args {SourcePath(QStringLiteral("tests/peers/audio_camera.py")), "--port",
            "{port}", "--log", logPath, "--reply", replyPath};
        if (rate)
            args << "--rate" << QString::number(rate);
        peer = std::make_unique<PeerProcess>("python3", args);
        ASSERT_TRUE(peer->start()) << peer->error().toStdString();
        SetText("ip", QStringLiteral("127.0.0.1"));
        SetNumber("ip_port", peer->port());
    }
    std::vector<QByteArray> Requests() const
    {
        std::vector<QByteArray> out;
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                out.push_back(
                    QJsonDocument::fromJson(line).object().value("request").toString().toLatin1());
        }
        return out;
    }
    AServerServices Services(const WAVEFORMATEX& queue = Pcm(8000))
    {
        AServerServices s;
        s.root = kRegistryRoot;
        s.keyPath = kKey;
        s.queueFormat = queue;
        s.setError = [this](zk::HRESULT code, const QString& text) {
            std::lock_guard lock(mutex);
            errors.push_back({uint32_t(code), text});
        };
        s.armTimer = [this](unsigned id, unsigned ms) {
            std::lock_guard lock(mutex);
            timers.push_back({id, ms});
        };
        s.deliver = [this](uint8_t* pcm, long length) {
            std::lock_guard lock(mutex);
            delivered.append(reinterpret_cast<const char*>(pcm), length);
            deliveryTimes.push_back({zk::SystemClock().NowMs(), length});
        };
        return s;
    }
    void Run(std::shared_ptr<CAServer> server)
    {
        thread = std::make_unique<zk::WorkerThread>(
            "aserver", [server] { return server->RunThread(); });
        ASSERT_TRUE(thread->Resume());
    }
    size_t Delivered()
    {
        std::lock_guard lock(mutex);
        return size_t(delivered.size());
    }
    std::vector<std::pair<uint32_t, QString>> Errors()
    {
        std::lock_guard lock(mutex);
        return errors;
    }

    TempDataRoot root;
    QTemporaryDir dir;
    QString replyPath;
    QString logPath;
    std::unique_ptr<PeerProcess> peer;
    std::unique_ptr<zk::WorkerThread> thread;
    std::mutex mutex;
    QByteArray delivered;
    std::vector<std::pair<uint64_t, long>> deliveryTimes;
    std::vector<std::pair<uint32_t, QString>> errors;
    std::vector<std::pair<unsigned, unsigned>> timers;
};

} // namespace

TEST_F(AudioConnection, RequestsReachTheCameraAsTheModelsAsk)
{
    StartCamera("HTTP/1.0 200 OK\r\n\r\n");
    SetText("ipid", QStringLiteral("user"));
    SetText("ippw", QStringLiteral("p4ss"));
    SetText("ip_apath", QStringLiteral("/audio.cgi?x=1"));
    const QString port = QString::number(peer->port());
    auto video = std::make_shared<PublishedVideoPath>();
    video->Publish(QStringLiteral("/cgi/stream?0S&0&1&1&0&20000"));
    const struct {
        int model;
        QString request;
    } rows[] = {
        {19,
            "GET /cgi-bin/getaudio.cgi HTTP/1.1\r\nAuthorization: Basic dXNlcjpwNHNz\r\n"
            "Cache-Control: no-cache\r\n\r\n"},
        {22,
            "GET /cgi/stream?1S&1&1&1&0&60000 HTTP/1.1\r\nAuthorization: Basic dXNlcjpwNHNz\r\n"
            "Cache-Control: no-cache\r\n\r\n"},
        {33,
            "GET /GetAudioData.cgi?Format=Pcm HTTP/1.1\r\nAuthorization: Basic dXNlcjpwNHNz\r\n"
            "Cache-Control: no-cache\r\n\r\n"},
        {249,
            "GET /GetAudioData.cgi?Format=Pcm HTTP/1.1\r\nAuthorization: Basic dXNlcjpwNHNz\r\n"
            "Cache-Control: no-cache\r\n\r\n"},
        {67, "GET /__live.wav?null&&dXNlcg&cDRzcw HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n"},
        {0,
            "GET /audio.cgi?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port
                + "\r\nAccept: */*\r\nUser-Agent: VA Zavivi Vizero\r\nAuthorization: Basic "
                  "dXNlcjpwNHNz\r\nCache-Control: no-cache\r\nConnection: Keep-Alive\r\n\r\n"},
    };
    size_t expected = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model);
        SetNumber("ip_device", uint32_t(row.model));
        AServerServices s = Services();
        s.videoPath = video;
        auto server = std::make_shared<CAServer>(s);
        Run(server);
        ++expected;
        ASSERT_TRUE(WaitUntil([&] { return Requests().size() >= expected; }, 20000));
        server->RequestQuit();
        ASSERT_TRUE(thread->Join(20000));
        EXPECT_EQ(QString::fromLatin1(Requests().back()), row.request);
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(AudioConnection, Model22TakesTheRunningVideoThreadsPath)
{
    StartCamera("HTTP/1.0 200 OK\r\n\r\n");
    SetNumber("ip_device", 22);
    SetText("ipid", QStringLiteral("u"));
    // Without a video connection's path: no connect.
    {
        AServerServices s = Services();
        s.videoPath = std::make_shared<PublishedVideoPath>();
        s.videoPathWaitMs = 50;
        CAServer server(s);
        server.Connect();
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(Errors()[0].second, QStringLiteral("Audio Failed to connect"));
    }
    // A path with a line break adds no header line.
    {
        AServerServices s = Services();
        s.videoPath = std::make_shared<PublishedVideoPath>();
        s.videoPath->Publish(QStringLiteral("/a\r\nX-Evil: 1"));
        CAServer server(s);
        server.Connect();
        EXPECT_EQ(Errors().size(), 2u);
    }
    EXPECT_TRUE(Requests().empty());
    // A running video connection thread (model 22, its client and objects
    // faked) publishes its path, random session numbers and all, at its
    // connect.
    SetCameraNumber("ip_device", 22);
    SetCameraText("ip", QStringLiteral("127.0.0.1"));
    SetCameraText("ipid", QStringLiteral("u"));
    FakeCamera videoCamera;
    ConnectionFactory factory;
    RecordingConnections connections;
    connections.RegisterAll(factory);
    auto script = std::make_shared<HttpScript>();
    XServerServices vs;
    vs.camera = &videoCamera;
    vs.makeHttp = [script] { return std::make_unique<FakeHttp>(script); };
    vs.factory = &factory;
    auto video = std::make_shared<CXServer>(vs);
    zk::WorkerThread videoThread("xserver", [video] { return video->RunThread(); });
    AServerServices s = Services();
    s.videoPath = video->VideoPath();
    auto server = std::make_shared<CAServer>(s);
    Run(server);
    ASSERT_TRUE(videoThread.Resume());
    ASSERT_TRUE(WaitUntil([&] { return !Requests().empty(); }, 20000));
    const std::optional<QString> videoPath = video->VideoPath()->Wait(0, {});
    ASSERT_TRUE(videoPath);
    EXPECT_TRUE(videoPath->contains(QStringLiteral("?0S000")));
    EXPECT_TRUE(videoPath->endsWith(QStringLiteral("&0&1&1&0&20000")));
    QString audioPath = *videoPath;
    audioPath.replace(QStringLiteral("?0S000"), QStringLiteral("?1S000"));
    audioPath.replace(QStringLiteral("&0&1&1&0&20000"), QStringLiteral("&1&1&1&0&60000"));
    EXPECT_EQ(QString::fromLatin1(Requests()[0]),
        "GET " + audioPath
            + " HTTP/1.1\r\nAuthorization: Basic dTo=\r\nCache-Control: no-cache\r\n\r\n");
    video->RequestQuit();
    ASSERT_TRUE(videoThread.Join(20000));
    server->RequestQuit();
    ASSERT_TRUE(thread->Join(20000));
}

TEST_F(AudioConnection, RefusedPortReportsTheSocketError)
{
    SetText("ip", QStringLiteral("127.0.0.1"));
    const uint16_t port = FreeLoopbackPort();
    SetNumber("ip_port", port);
    SetText("ip_apath", QStringLiteral("/a"));
    auto server = std::make_shared<CAServer>(Services());
    Run(server);
    ASSERT_TRUE(WaitUntil([&] { return !Errors().empty(); }, 20000));
    EXPECT_EQ(Errors()[0].first, 0x80000000u | 10061u);
    EXPECT_EQ(Errors()[0].second,
        QStringLiteral("Audio: Cannot connect to 127.0.0.1:%1: connection refused").arg(port));
    server->RequestQuit();
    ASSERT_TRUE(thread->Join(20000));
}

TEST_F(AudioConnection, ReconnectFromAnotherThreadAndQuit)
{
    StartCamera("HTTP/1.0 200 OK\r\n\r\n" + Bytes(16000, 3));
    SetNumber("ip_device", 0);
    SetNumber("ip_aformat", 0);
    SetText("ippw", QStringLiteral("s3cret-pw"));
    SetText("ip_apath", QStringLiteral("/audio"));
    auto server = std::make_shared<CAServer>(Services());
    Run(server);
    ASSERT_TRUE(WaitUntil([&] { return Delivered() >= 15000; }, 20000));
    ASSERT_EQ(Requests().size(), 1u);
    std::thread other([server] { server->RequestReconnect(); });
    other.join();
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() >= 2; }, 20000));
    EXPECT_EQ(server->Connects(), 2u);
    server->RequestQuit();
    ASSERT_TRUE(thread->Join(20000));
    EXPECT_TRUE(Errors().empty());
    // The password went out only in the request: nothing the program wrote
    // in its data root holds it, but for the settings store.
    QDirIterator files(root.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.contains(QStringLiteral("registry.db")))
            continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_FALSE(file.readAll().contains("s3cret-pw")) << path.toStdString();
    }
}

TEST_F(AudioConnection, WavOfAnotherFormatIsStoredAndRestartsTheCamera)
{
    StartCamera("HTTP/1.0 200 OK\r\n\r\n" + Wav(8000, 16, 1, Bytes(4000, 1)));
    SetNumber("ip_device", 0);
    SetText("ip_apath", QStringLiteral("/live.wav"));
    auto server = std::make_shared<CAServer>(Services(Pcm(16000)));
    Run(server);
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return !timers.empty();
        },
        20000));
    server->RequestQuit();
    ASSERT_TRUE(thread->Join(20000));
    EXPECT_EQ(timers[0], std::make_pair(777u, 250u));
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, "audio_samplerate", 0), 8000u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, "audio_bits", 0), 16u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, "audio_channels", 0), 1u);
}

// Both requests come from another thread and wake the connection thread at
// once: the reconnect starts a new connection within 100 ms, and the thread
// ends within 100 ms of the quit.
TEST_F(AudioConnection, ReconnectAndQuitTakeEffectAtOnce)
{
    StartCamera("HTTP/1.0 200 OK\r\n\r\n");
    SetNumber("ip_device", 0);
    SetText("ip_apath", QStringLiteral("/audio"));
    auto server = std::make_shared<CAServer>(Services());
    Run(server);
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 1; }, 20000));
    QElapsedTimer timer;
    timer.start();
    std::thread other([server] { server->RequestReconnect(); });
    other.join();
    ASSERT_TRUE(WaitUntil([&] { return server->Connects() == 2; }, 20000, 1));
    EXPECT_LE(timer.elapsed(), 100);
    ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 2; }, 20000));
    timer.restart();
    server->RequestQuit();
    ASSERT_TRUE(thread->Join(20000));
    EXPECT_LE(timer.elapsed(), 100);
}
