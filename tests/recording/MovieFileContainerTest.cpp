// AVI and libavformat (MP4, MKV, MOV) clips of the clip writer, read back by
// ffprobe and ffmpeg as the reference readers: streams, rates, packets,
// payloads, audio padding, the 1 GB rule, write failures and killed writers.

#include "app/RegistryHelpers.h"
#include "platform/errors/Errors.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"
#include "recording/ClipIndex.h"
#include "recording/MovieFile.h"
#include "app/XvidCodec.h"
#include "tests/recording/ClipSourceTestSupport.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

using namespace zk;
using namespace zk::test;

namespace movie_file_container_cases {
namespace {

// The same two numbers go into the format header and into TestFrame, so the buffers handed to the
// writer have the size the header describes.
constexpr int kW = 160;
constexpr int kH = 120;
const BITMAPINFOHEADER kFormat = MakeRgb32Header(kW, kH);

// The block size and byte rate follow from the arguments: 16 bits and one channel give 2 bytes a
// block and 16,000 bytes a second, 8 bits give 1 and 8,000. The audio tests size their blocks from
// these fields.
WAVEFORMATEX Pcm8k(uint16_t bits, uint16_t channels = 1)
{
    const uint16_t align = uint16_t(bits / 8 * channels);
    return {WAVE_FORMAT_PCM, channels, 8000, 8000u * align, align, bits, 18};
}

// Runs ffprobe with the path as its last argument. Output that is not JSON gives an empty object,
// so the lookups in the tests then yield 0 or an empty string and the comparisons fail instead of
// crashing.
QJsonObject Probe(const QString& path, const QStringList& what)
{
    return QJsonDocument::fromJson(RunFfprobe(QStringList {"-of", "json"} + what + QStringList {path}))
        .object();
}

// Takes the first stream of the given type. With none the object is empty and its fields read as
// empty strings and zeros.
QJsonObject StreamOf(const QJsonObject& probe, const QString& type)
{
    for (const auto& s : probe["streams"].toArray()) {
        if (s.toObject()["codec_type"].toString() == type)
            return s.toObject();
    }
    return {};
}

// Turns a fraction such as "30/1" into 30. A zero denominator, as in "0/0", or text without a
// slash gives 0.
double Rate(const QString& rational)
{
    const QStringList parts = rational.split(u'/');
    return parts.size() == 2 && parts[1].toDouble() != 0 ? parts[0].toDouble() / parts[1].toDouble()
                                                         : 0;
}

// Video packets as ffprobe lists them: pts and key flag.
struct Packet {
    // Filled from the packet's dts, since that is what VideoPackets asks for. In the AVI tests it
    // is compared with frame positions, not seconds.
    int64_t pts;
    bool key;
    int size;
};
std::vector<Packet> VideoPackets(const QString& path)
{
    std::vector<Packet> out;
    const QJsonObject probe
        = Probe(path, {"-select_streams", "v:0", "-show_entries", "packet=dts,flags,size"});
    for (const auto& p : probe["packets"].toArray()) {
        const QJsonObject o = p.toObject();
        // The dts goes through a variant so that it is read whether the JSON holds a number or a
        // string. A flag text that starts with K marks a key packet.
        out.push_back({o["dts"].toVariant().toLongLong(), o["flags"].toString().startsWith(u'K'),
            o["size"].toString().toInt()});
    }
    return out;
}

// The md5 of every packet of the first video stream, copied by ffmpeg.
QStringList PacketMd5s(const TempDataRoot& root, const QString& path)
{
    const QString out = root.file(QStringLiteral("packets.framemd5"));
    // The name is the same for each call, so an old list is removed first: a run that writes
    // nothing then gives an empty list and not the hashes of an earlier clip.
    QFile::remove(out);
    EXPECT_TRUE(RunFfmpeg({"-i", path, "-map", "0:v:0", "-c", "copy", "-f", "framemd5", out}));
    QStringList md5s;
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        return md5s;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // framemd5 begins with header lines marked by '#'. The others are comma-separated fields
        // with the hash last, and the spaces around it are trimmed so it compares equal to the
        // output of Md5.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        md5s << QString::fromLatin1(line.split(',').last().trimmed());
    }
    return md5s;
}

// Lowercase hex, the form framemd5 writes, so the two can be compared as strings.
QString Md5(const uint8_t* data, size_t size)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(data, qsizetype(size)), QCryptographicHash::Md5)
            .toHex());
}

// The payloads the writer hands to the file, as md5s.
class PayloadLog {
public:
    // The hook holds a pointer to this log, so the clip must be closed before the log goes out of
    // scope. Attach before OpenWrite to be sure of catching the first payload. Audio payloads are
    // passed over.
    void Attach(CMovieFile& movie)
    {
        movie.SetPayloadHookForTesting(
            [this](bool audio, uint32_t flags, const uint8_t* data, size_t size) {
                std::lock_guard lock(m_mutex);
                if (!audio) {
                    m_video << Md5(data, size);
                    m_keys.push_back((flags & zkd::kFlagKeyFrame) != 0);
                }
            });
    }
    // Returns a copy taken under the lock, so the caller can go on using it while the hook adds
    // more.
    QStringList Video()
    {
        std::lock_guard lock(m_mutex);
        return m_video;
    }

private:
    std::mutex m_mutex;
    QStringList m_video;
    std::vector<bool> m_keys;
};

// Searches the raw bytes of the whole file for the tag, wherever it stands. A file that cannot be
// opened counts as not holding it.
bool FileHolds(const QString& path, const char* tag)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(tag);
}

// --- AVI ---

TEST(MovieFileAvi, H264PacketsAreWhatTheWriterTook)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    PayloadLog log;
    log.Attach(movie);
    const QString path = root.file(QStringLiteral("h.avi"));
    ASSERT_EQ(movie.OpenWrite(33333, 33333, path, &kFormat, nullptr, {}, QStringLiteral("H264"), 0,
                  0, 0x80, 30),
        S_OK);
    // Times are whole milliseconds rounded down from the frame number: 0, 33, 66, 100. Computing
    // each from i keeps the rounding from adding up, so 90 frames stay on 90 successive positions.
    for (int i = 0; i < 90; ++i)
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i).data(), uint32_t(i * 100 / 3)), S_OK);
    // The file must be seen open first; otherwise the check after Close would also pass if the
    // open file had never been noticed.
    ASSERT_TRUE(WaitUntil([&] { return IsOpenForWriting(path); }));
    movie.Close(false);
    EXPECT_FALSE(IsOpenForWriting(path));
    EXPECT_GE(movie.Status(), 0); // no failure

    const QJsonObject s = StreamOf(Probe(path, {"-show_streams"}), QStringLiteral("video"));
    EXPECT_EQ(s["codec_name"].toString(), QStringLiteral("h264"));
    EXPECT_EQ(s["codec_tag_string"].toString(), QStringLiteral("H264"));
    EXPECT_NEAR(Rate(s["r_frame_rate"].toString()), 30.0, 0.01) << s["r_frame_rate"].toString().toStdString();
    const auto packets = VideoPackets(path);
    ASSERT_EQ(packets.size(), 90u);
    std::vector<int> keys;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Frame i must sit at position i, so no frame was dropped, doubled or moved by the rounded
        // times.
        EXPECT_EQ(packets[i].pts, int64_t(i));
        if (packets[i].key)
            keys.push_back(int(i));
    }
    EXPECT_EQ(keys, (std::vector<int> {0, 30, 60}));
    // Compares contents and order at once: the packets ffmpeg copies out of the file must be the
    // very payloads the hook saw.
    EXPECT_EQ(PacketMd5s(root, path), log.Video());
}

TEST(MovieFileAvi, CompressedFormatsAreTaggedAndDecode)
{
    // Lives outside the loop because the peers of each case keep a pointer to it.
    CXvidCodec xvid;
    // A failed load skips just the XVID case; MJPG is still tested.
    const bool haveXvid = xvid.Load();
    struct Case {
        const char* codec;
        const char* tag;
        const char* name;
    } cases[] = {{"MJPG", "MJPG", "mjpeg"}, {"XVID", "XVID", "mpeg4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        if (QString::fromLatin1(c.codec) == u"XVID" && !haveXvid)
            continue; // xvidcore is not installed
        TempDataRoot root;
        FakePeers peers;
        peers.xvid = &xvid;
        CMovieFile movie(peers);
        const QString path = root.file(QStringLiteral("c.avi"));
        ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &kFormat, nullptr, {},
                      QString::fromLatin1(c.codec), 70, 0, 0x80, 10),
            S_OK);
        for (int i = 0; i < 12; ++i)
            ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i).data(), uint32_t(i * 100)), S_OK);
        movie.Close(false);
        // With -count_frames ffprobe decodes the stream, so nb_read_frames shows that the frames
        // can be read and not just that the header promises them.
        const QJsonObject s = StreamOf(
            Probe(path, {"-count_frames", "-show_streams"}), QStringLiteral("video"));
        EXPECT_EQ(s["codec_tag_string"].toString(), QString::fromLatin1(c.tag));
        EXPECT_EQ(s["codec_name"].toString(), QString::fromLatin1(c.name));
        EXPECT_EQ(s["width"].toInt(), kW);
        EXPECT_EQ(s["nb_read_frames"].toString().toInt(), 12);
        EXPECT_EQ(s["r_frame_rate"].toString(), QStringLiteral("10/1"));
    }
}

// Slow clips play faster: 2 fps for a 1 s interval, 20 fps for a 1 s
// time-lapse of a 10 fps camera.
TEST(MovieFileAvi, SlowClipRates)
{
    struct Case {
        // The second argument of OpenWrite; the first is one second in both cases. Only this value
        // differs, so the change from 2 to 20 frames a second comes from it.
        uint32_t cameraUs;
        const char* rate;
    } cases[] = {{1000000, "2/1"}, {100000, "20/1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TempDataRoot root;
        FakePeers peers;
        CMovieFile movie(peers);
        const QString path = root.file(QStringLiteral("slow.avi"));
        ASSERT_EQ(movie.OpenWrite(1000000, c.cameraUs, path, &kFormat, nullptr, {},
                      QStringLiteral("MJPG"), 70, 0, 0x80, 10),
            S_OK);
        // The frames arrive a second apart and span 4 s, yet five of them play in 2.5 s at 2 fps
        // and in 0.25 s at 20 fps.
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i).data(), uint32_t(i * 1000)), S_OK);
        movie.Close(false);
        const QJsonObject s = StreamOf(Probe(path, {"-show_streams"}), QStringLiteral("video"));
        EXPECT_EQ(s["r_frame_rate"].toString(), QString::fromLatin1(c.rate));
        // The faster rate must not turn the one-second gaps into lost frames.
        EXPECT_EQ(VideoPackets(path).size(), 5u);
    }
}

// Three frames in one slot: the second takes the next position, the third
// the same again and the writer drops it. A gap in time leaves empty chunks
// that count as frames.
TEST(MovieFileAvi, SlotsAndSkippedPositions)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    WriterGate gate(false);
    // Attached before the clip opens so that the gate records the first node too.
    gate.Attach(movie);
    const QString path = root.file(QStringLiteral("slots.avi"));
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &kFormat, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, 0x80, 10),
        S_OK);
    for (const uint32_t t : {1000u, 1010u, 1020u, 1500u})
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, int(t)).data(), t), S_OK);
    movie.Close(false);
    std::vector<int32_t> positions;
    for (const TakenNode& n : gate.Taken())
        positions.push_back(n.position);
    // Slots are 100 ms long and counted from the first frame. The offsets are 0, 10, 20 and 500
    // ms: the first takes 0, the second finds it used and takes 1, the third is given 1 as well,
    // and 500 / 100 puts the last at 5.
    EXPECT_EQ(positions, (std::vector<int32_t> {0, 1, 1, 5}));

    std::vector<int64_t> pts;
    for (const Packet& p : VideoPackets(path))
        pts.push_back(p.pts);
    // ffprobe lists no packet for an empty chunk, so positions 2 to 4 are missing here along with
    // the dropped third frame.
    EXPECT_EQ(pts, (std::vector<int64_t> {0, 1, 5}));
    const QJsonObject s = StreamOf(Probe(path, {"-show_streams"}), QStringLiteral("video"));
    // The last position is 5, so positions 0 to 5 make six frames, three of them empty, and at 10
    // fps they last 0.6 s.
    EXPECT_EQ(s["nb_frames"].toString().toInt(), 6) << "empty chunks count as frames";
    EXPECT_NEAR(s["duration"].toString().toDouble(), 0.6, 0.001);
}

// PCM audio in its own stream, padded with silence up to the video's length.
TEST(MovieFileAvi, AudioIsPcmPaddedToTheVideo)
{
    struct Case {
        uint16_t bits;
        const char* codec;
        const char* rawFormat;
        // Unsigned 8-bit samples rest at the middle of their range, 0x80, while signed 16-bit
        // samples rest at 0. The recorded blocks are filled with 0x11, which is neither, so sound
        // and padding can be told apart byte by byte.
        uint8_t silence;
    } cases[] = {{16, "pcm_s16le", "s16le", 0x00}, {8, "pcm_u8", "u8", 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        TempDataRoot root;
        FakePeers peers;
        CMovieFile movie(peers);
        const WAVEFORMATEX pcm = Pcm8k(c.bits);
        const QString path = root.file(QStringLiteral("a.avi"));
        ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &kFormat, &pcm, {}, QStringLiteral("MJPG"),
                      70, 0, 0x80, 10),
            S_OK);
        // 3 s of video, audio for the first second only.
        const std::vector<uint8_t> block(size_t(800) * pcm.nBlockAlign, 0x11);
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i).data(), uint32_t(i * 100)), S_OK);
            // Each block is 800 samples, a tenth of a second like the frame before it, so ten
            // blocks make exactly one second of sound and the other two must be padding.
            if (i < 10) {
                ASSERT_EQ(movie.AddAudio(block.data(), uint32_t(block.size())), S_OK);
            }
        }
        movie.Close(false);
        EXPECT_GE(movie.Status(), 0); // no failure

        const QJsonObject probe = Probe(path, {"-show_streams"});
        const QJsonObject a = StreamOf(probe, QStringLiteral("audio"));
        const QJsonObject v = StreamOf(probe, QStringLiteral("video"));
        EXPECT_EQ(a["codec_name"].toString(), QString::fromLatin1(c.codec));
        EXPECT_EQ(a["sample_rate"].toString(), QStringLiteral("8000"));
        EXPECT_EQ(a["channels"].toInt(), 1);
        const QString raw = root.file(QStringLiteral("a.raw"));
        // Copied out as raw samples without a header, so the size of the file divided by the byte
        // rate is the length of the sound: 48,000 bytes are 3 s at 16 bits.
        ASSERT_TRUE(RunFfmpeg({"-i", path, "-map", "0:a", "-c", "copy", "-f",
            QString::fromLatin1(c.rawFormat), raw}));
        const auto bytes = ReadBytes(raw);
        const double audioSeconds = double(bytes.size()) / pcm.nAvgBytesPerSec;
        const double videoSeconds = v["duration"].toString().toDouble();
        EXPECT_NEAR(videoSeconds, 3.0, 0.001);
        // Within one padding block (a fifth of a second).
        EXPECT_GE(audioSeconds, videoSeconds - 0.001);
        EXPECT_LE(audioSeconds, videoSeconds + 0.2);
        const size_t recorded = size_t(8000) * pcm.nBlockAlign;
        // Stops the test before the counts below, whose iterators would run past the end if less
        // than the recorded second came back.
        ASSERT_GT(bytes.size(), recorded);
        EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + ptrdiff_t(recorded), 0x11),
            ptrdiff_t(recorded));
        EXPECT_EQ(std::count(bytes.begin() + ptrdiff_t(recorded), bytes.end(), c.silence),
            ptrdiff_t(bytes.size() - recorded));
    }
}

// The frame that takes the payload count to the limit is still written; the
// next is refused and the clip still plays.
TEST(MovieFileAvi, GigabyteRuleStopsTheClipAndItStillPlays)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    WriterGate gate(false);
    gate.Attach(movie);
    // One byte short of the limit, so the payload of the first frame is enough to cross it without
    // writing a gigabyte.
    movie.SetAviBytesForTesting(CMovieFile::kAviByteLimit - 1);
    const QString path = root.file(QStringLiteral("limit.avi"));
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &kFormat, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, 0x80, 10),
        S_OK);
    ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, 0).data(), 0), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return gate.Taken().size() == 1; }));
    // The writer counts the payload after taking the node.
    QThread::msleep(50);
    // Asks again until the writer's count is up. An attempt accepted before that would become a
    // second frame and upset the count of one below, which is why the pause comes first.
    ASSERT_TRUE(WaitUntil([&] {
        return movie.AddVideoFrame(TestFrame(kW, kH, 1).data(), 100) == E_FAIL;
    }));
    EXPECT_EQ(movie.ErrorText(), QStringLiteral("AVI 1GB limitation"));
    movie.Close(true);
    // Closing must not replace the reason the clip stopped.
    EXPECT_EQ(movie.ErrorText(), QStringLiteral("AVI 1GB limitation"));
    const QJsonObject s = StreamOf(
        Probe(path, {"-count_frames", "-show_streams"}), QStringLiteral("video"));
    EXPECT_EQ(s["nb_read_frames"].toString().toInt(), 1);
}

// --- MP4 and the other libavformat containers ---

TEST(MovieFileMp4, AacBitrateRule)
{
    const struct {
        uint32_t rate, channels;
        int value;
    } cases[] = {{8000, 1, 32}, {48000, 2, 64}, {8000, 2, 64}, {11025, 1, 64}, {44100, 1, 64},
        {10000, 1, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(CMovieFile::AacBitrateValue(c.rate, c.channels), c.value)
            << c.rate << " " << c.channels;
}

// The e-mail clip: 1 fps for 10 s with 8 kHz mono audio.
TEST(MovieFileMp4, EmailClip)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    const WAVEFORMATEX pcm = Pcm8k(16);
    const QString path = root.file(QStringLiteral("mail.mp4"));
    ASSERT_EQ(movie.OpenWrite(1000000, 1000000, path, &kFormat, &pcm, {}, QStringLiteral("H264"),
                  50, 0, 0x80, 60),
        S_OK);
    EXPECT_TRUE(IsOpenForWriting(path));
    const std::vector<int16_t> tone = Tone(8000, 1, 440, 1.0, 8000);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i * 9).data(), uint32_t(i * 1000)), S_OK);
        for (int b = 0; b < 5; ++b) {
            // The offset counts 16-bit samples while AddAudio takes bytes: 1,600 samples are 3,200
            // bytes, or 0.2 s. Five blocks use up the one-second tone, and each frame starts it
            // again.
            const auto* bytes = reinterpret_cast<const uint8_t*>(tone.data() + b * 1600);
            ASSERT_EQ(movie.AddAudio(bytes, 3200), S_OK);
        }
    }
    movie.Close(false);
    EXPECT_FALSE(IsOpenForWriting(path));
    EXPECT_GE(movie.Status(), 0); // no failure

    const QJsonObject probe = Probe(path, {"-show_streams", "-show_format"});
    const QJsonObject v = StreamOf(probe, QStringLiteral("video"));
    const QJsonObject a = StreamOf(probe, QStringLiteral("audio"));
    EXPECT_EQ(v["codec_name"].toString(), QStringLiteral("h264"));
    EXPECT_EQ(a["codec_name"].toString(), QStringLiteral("aac"));
    EXPECT_EQ(a["sample_rate"].toString(), QStringLiteral("8000"));
    const double audioRate = a["bit_rate"].toString().toDouble();
    // The target is 32 * 1024 bits a second, the value of the bitrate rule for 8 kHz mono. The
    // margins are wide because the measured average of so short a clip strays from the target.
    EXPECT_GT(audioRate, 32768 * 0.6);
    EXPECT_LT(audioRate, 32768 * 1.25);
    EXPECT_NEAR(probe["format"].toObject()["duration"].toString().toDouble(), 10.0, 1.1);
    // An MP4 file cannot be played without its moov box, which describes the streams and their
    // samples.
    EXPECT_TRUE(FileHolds(path, "moov"));
    EXPECT_TRUE(FileHolds(path, "avcC")) << "global headers";

    const QJsonObject packets = Probe(
        path, {"-select_streams", "v:0", "-show_entries", "packet=pts_time"});
    std::vector<int> thirtieths;
    // Rounds the printed decimal seconds back to whole thirtieths so that they can be compared
    // exactly.
    for (const auto& p : packets["packets"].toArray())
        thirtieths.push_back(int(std::lround(p.toObject()["pts_time"].toString().toDouble() * 30)));
    ASSERT_EQ(thirtieths.size(), 10u);
    // After the first frame each one lies a thirtieth before its full second: frame 1 at 29/30 s,
    // frame 9 at 269/30 s.
    for (size_t i = 0; i < thirtieths.size(); ++i)
        EXPECT_EQ(thirtieths[i], i == 0 ? 0 : int(i) * 30 - 1) << i;
}

// With B-frames the encoder holds pictures back: a draining close writes
// them and what the AAC encoder holds before the trailer; an abort does not.
TEST(MovieFileMp4, DrainFlushesBothEncodersBeforeTheTrailer)
{
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "drain");
        TempDataRoot root;
        // Set before OpenWrite so that the setting is in place when the clip's encoder is made.
        // The drain pass checks through has_b_frames that it took effect.
        SetRegDword(kRegistryRoot, QStringLiteral("encoders\\recording 0"),
            QStringLiteral("bframes"), 2);
        FakePeers peers;
        CMovieFile movie(peers);
        WriterGate gate(false);
        gate.Attach(movie);
        const WAVEFORMATEX pcm = Pcm8k(16);
        const QString path = root.file(QStringLiteral("b.mp4"));
        ASSERT_EQ(movie.OpenWrite(1000000, 1000000, path, &kFormat, &pcm, {},
                      QStringLiteral("H264"), 50, 0, 0x80, 60),
            S_OK);
        const std::vector<int16_t> tone = Tone(8000, 1, 440, 1.0, 8000);
        const auto* second = reinterpret_cast<const uint8_t*>(tone.data());
        const int n = 12;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i * 9).data(), uint32_t(i * 1000)),
                S_OK);
            ASSERT_EQ(movie.AddAudio(second, 16000), S_OK);
        }
        // Twelve frames and twelve blocks of sound make 24 nodes. Once the writer has taken them
        // all, frames missing after an abort are those the encoder still held and not ones left in
        // the queue.
        ASSERT_TRUE(WaitUntil([&] { return gate.Taken().size() == size_t(2 * n); }));
        movie.Close(abort);
        EXPECT_GE(movie.Status(), 0);
        const QJsonObject probe = Probe(path, {"-count_frames", "-show_streams"});
        const QJsonObject v = StreamOf(probe, QStringLiteral("video"));
        const QJsonObject a = StreamOf(probe, QStringLiteral("audio"));
        const int frames = v["nb_read_frames"].toString().toInt();
        const double audioSeconds = a["duration"].toString().toDouble();
        if (abort) {
            // The aborted clip must still be readable with a good status, but the pictures the
            // encoder was holding are gone.
            EXPECT_LT(frames, n);
            continue;
        }
        EXPECT_EQ(frames, n);
        EXPECT_GT(v["has_b_frames"].toInt(), 0);
        // All but the last part-frame of audio (under 1,024 samples).
        EXPECT_GT(audioSeconds, n - 0.13);
    }
}

TEST(MovieFileMp4, OtherContainersByExtension)
{
    for (const char* name : {"c.mkv", "c.mov"}) {
        SCOPED_TRACE(name);
        TempDataRoot root;
        FakePeers peers;
        CMovieFile movie(peers);
        const WAVEFORMATEX pcm = Pcm8k(16);
        const QString path = root.file(QString::fromLatin1(name));
        // The arguments are the same for both files; the extension in the path is what differs.
        ASSERT_EQ(movie.OpenWrite(1000000, 1000000, path, &kFormat, &pcm, {},
                      QStringLiteral("H264"), 50, 0, 0x80, 60),
            S_OK);
        const std::vector<uint8_t> audio(16000, 0);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i).data(), uint32_t(i * 1000)), S_OK);
            ASSERT_EQ(movie.AddAudio(audio.data(), uint32_t(audio.size())), S_OK);
        }
        movie.Close(false);
        EXPECT_GE(movie.Status(), 0); // no failure
        const QJsonObject probe = Probe(path, {"-count_frames", "-show_streams"});
        EXPECT_EQ(StreamOf(probe, QStringLiteral("video"))["nb_read_frames"].toString().toInt(), 5);
        EXPECT_EQ(StreamOf(probe, QStringLiteral("audio"))["codec_name"].toString(),
            QStringLiteral("aac"));
    }
}

// --- Failures ---

constexpr HRESULT kDiskFull = HRESULT(0x80000070u);

// A disk that is full after `limit` bytes.
struct FullDisk {
    explicit FullDisk(int64_t limit)
        : limit(limit)
    {
    }
    // The returned function points at this object, so the disk must outlive the clip's writes; the
    // test declares it before the movie for that reason.
    std::function<ssize_t(int, const uint8_t*, size_t)> Seam()
    {
        return [this](int fd, const uint8_t* data, size_t size) -> ssize_t {
            const int64_t room = limit - written.load();
            if (room <= 0) {
                // Sets errno as a real write to a full disk does, because the writer's status is
                // checked against that error.
                errno = ENOSPC;
                return -1;
            }
            // The write that crosses the limit is cut short, as on a real disk. With 100 bytes
            // left, a request for 4,096 stores 100 and the next call fails.
            const ssize_t n = ::write(fd, data, std::min<size_t>(size, size_t(room)));
            if (n > 0)
                written += n;
            return n;
        };
    }
    int64_t limit;
    // Atomic because the writes and the test's own reading of the count can be on different
    // threads.
    std::atomic<int64_t> written {0};
};

struct FailureCase {
    const char* name;
    const char* file;
    const char* codec;
    int64_t limit; // -1: the size of a good clip less 100 bytes
    // False means only that the test checks nothing before Close; the status after it is checked
    // in each case.
    bool failsBeforeClose;
};

// Records 60 frames (and audio) through the seam; the bytes the file got.
int64_t RecordThrough(CMovieFile& movie, FullDisk* disk, const QString& path, const char* codec,
    bool* refused)
{
    // Static, so the format handed to OpenWrite is still valid after this function returns and the
    // caller goes on to close the clip.
    static const WAVEFORMATEX pcm = Pcm8k(16);
    if (disk)
        movie.SetFileWriteSeamForTesting(disk->Seam());
    *refused = false;
    const HRESULT open = movie.OpenWrite(100000, 100000, path, &kFormat, &pcm, {},
        QString::fromLatin1(codec), 100, 0, 0x80, 10);
    // A clip that does not open gives -1 and leaves `refused` false. Without a disk the result is
    // 0, since nothing counts the bytes.
    if (open != S_OK)
        return -1;
    const std::vector<uint8_t> audio(1600, 0);
    for (int i = 0; i < 60; ++i) {
        // Noise-like frames keep the payloads large.
        if (movie.AddVideoFrame(TestFrame(kW, kH, i * 37).data(), uint32_t(i * 100)) == E_FAIL) {
            *refused = true;
            break;
        }
        movie.AddAudio(audio.data(), uint32_t(audio.size()));
        // Running out of time here is not an error: the loop just goes on. The wait gives a
        // failure on a small disk time to show while there are still frames to be refused.
        if (disk && disk->limit < 300000 && i == 40) {
            // Let the writer catch up so the failure is seen before the close.
            WaitUntil([&] { return movie.Status() != 0; }, 3000);
        }
    }
    return disk ? disk->written.load() : 0;
}

TEST(MovieFileFailure, FullDiskStopsTheClipWithItsStatus)
{
    const std::vector<FailureCase> cases = {
        {"AVI before the header", "f.avi", "MJPG", 0, true},
        {"AVI mid-stream", "f.avi", "MJPG", 150000, true},
        {"AVI inside the trailer", "f.avi", "MJPG", -1, false},
        {"MP4 before the header", "f.mp4", "H264", 0, false},
        {"MP4 mid-stream", "f.mp4", "H264", 30000, true},
        {"MP4 inside the trailer", "f.mp4", "H264", -1, false},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDataRoot root;
        FakePeers peers;
        int64_t limit = c.limit;
        // The size of a whole clip is known only by making one, so the same frames are first
        // recorded without a limit. A hundred bytes less then makes the very end of the file fail.
        if (limit < 0) {
            CMovieFile good(peers);
            bool refused = false;
            // Keeps the extension, as it chooses the container and both clips must be of the same
            // kind.
            const QString goodPath = root.file(QStringLiteral("good.") + QString::fromLatin1(c.file).section(u'.', 1));
            RecordThrough(good, nullptr, goodPath, c.codec, &refused);
            good.Close(false);
            ASSERT_GE(good.Status(), 0);
            limit = QFileInfo(goodPath).size() - 100;
        }
        FullDisk disk(limit);
        CMovieFile movie(peers);
        bool refused = false;
        const QString path = root.file(QString::fromLatin1(c.file));
        RecordThrough(movie, &disk, path, c.codec, &refused);
        if (c.failsBeforeClose) {
            EXPECT_TRUE(WaitUntil([&] { return movie.Status() == kDiskFull; }));
            // The time is far past the last frame's 5,900 ms, so the refusal comes from the
            // failure and not from a slot already taken.
            EXPECT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, 1).data(), 99999), E_FAIL);
        }
        // Close itself reports success; the failure is found in Status and ErrorText.
        EXPECT_EQ(movie.Close(false), S_OK);
        EXPECT_EQ(uint32_t(movie.Status()), uint32_t(kDiskFull));
        EXPECT_TRUE(movie.ErrorText().startsWith(QStringLiteral("Write "))) << movie.ErrorText().toStdString();
        // A failed clip must let go of its file too.
        EXPECT_FALSE(IsOpenForWriting(path));
    }
}

// The child half: a file-size limit makes the clip's writes fail.
TEST(MovieFileContainerChild, FileSizeLimit)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs as a child of MovieFileFailure.FileSizeLimit";
    // By default this signal ends the process. When it is ignored, a write past the limit fails
    // with EFBIG and the writer can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for the whole process and the hard limit is lowered with it, so it could not
    // simply be raised again for later tests. That is why this half has a process of its own.
    const rlimit limit {100000, 100000};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    for (const char* file : {"l.avi", "l.mp4"}) {
        SCOPED_TRACE(file);
        TempDataRoot root;
        FakePeers peers;
        CMovieFile movie(peers);
        bool refused = false;
        const QString path = root.file(QString::fromLatin1(file));
        const char* codec = QByteArray(file).endsWith("avi") ? "MJPG" : "H264";
        // No disk is passed, so the writes are real and the kernel makes them fail.
        RecordThrough(movie, nullptr, path, codec, &refused);
        EXPECT_EQ(movie.Close(false), S_OK);
        EXPECT_EQ(movie.Status(), TopBitError(Win32ErrorFromErrno(EFBIG)));
        EXPECT_FALSE(movie.ErrorText().isEmpty());
    }
}

TEST(MovieFileFailure, FileSizeLimit)
{
    QString output;
    // An exit code of 0 stands for the child's checks having passed; its output is shown
    // otherwise.
    EXPECT_EQ(RunSelfAsChild(QStringLiteral("MovieFileContainerChild.FileSizeLimit"), {},
                  RunAs::Self, &output),
        0)
        << output.toStdString();
}

// --- A writer killed mid-clip ---

// The child half: records AVI at 30 fps until killed, logging each payload's
// size and md5 before it goes to the file.
TEST(MovieFileContainerChild, RecordsAviUntilKilled)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs as a child of the kill test";
    const QString path = qEnvironmentVariable("ZK_TEST_CLIP");
    const int logFd = ::open(qPrintable(path + QStringLiteral(".log")),
        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(logFd, 0);
    FakePeers peers;
    CMovieFile movie(peers);
    // Each line goes straight to the kernel with write, so it survives the kill. As it is logged
    // before the payload reaches the file, the log can be ahead of the clip but not behind it.
    movie.SetPayloadHookForTesting([logFd](bool audio, uint32_t, const uint8_t* data, size_t size) {
        if (audio)
            return;
        const QByteArray line = QByteArray::number(qulonglong(size)) + ' '
            + Md5(data, size).toLatin1() + '\n';
        (void)!::write(logFd, line.constData(), size_t(line.size()));
    });
    ASSERT_EQ(movie.OpenWrite(33333, 33333, path, &kFormat, nullptr, {}, QStringLiteral("MJPG"),
                  90, 0, 0x80, 30),
        S_OK);
    // Has no end of its own: the parent's kill stops it, or a failed check. The sleep keeps it
    // near the 30 fps of its timestamps.
    for (uint32_t i = 0;; ++i) {
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, int(i)).data(), i * 100 / 3), S_OK);
        QThread::msleep(33);
    }
}

TEST(MovieFileAvi, KilledWriterLeavesEveryFlushedFrame)
{
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("killed.avi"));
    const int pid = StartSelfAsChild(QStringLiteral("MovieFileContainerChild.RecordsAviUntilKilled"),
        {QStringLiteral("ZK_TEST_CLIP=") + path}, RunAs::Self);
    ASSERT_GT(pid, 0);
    // Kept in a variable and checked after the kill, because a failed assertion here would leave
    // the child running.
    const bool written = WaitUntil([&] { return QFileInfo(path).size() > 200000; }, 30000);
    // About 90 more frames at 30 fps, enough for the check below that more than 60 were flushed.
    QThread::msleep(3000);
    ::kill(pid_t(pid), SIGKILL);
    // The child must be gone before its log and clip are read, so that neither can still change.
    WaitChild(pid, 30000);
    ASSERT_TRUE(written);

    QStringList logged;
    std::vector<int64_t> ends;
    int64_t total = 0;
    QFile log(path + QStringLiteral(".log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        // Passes over the empty piece after the last newline.
        if (parts.size() != 2)
            continue;
        total += parts[0].toLongLong();
        // The running total up to and including this frame, counting payload bytes only.
        ends.push_back(total);
        logged << QString::fromLatin1(parts[1]);
    }
    // Every frame before the last 64 KB the writer took reached the file.
    size_t flushed = 0;
    // With a 65,536-byte buffer and 1,000,000 bytes logged, the frames that end at or before byte
    // 934,464 must be in the file. Later ones may or may not be there.
    while (flushed < ends.size() && ends[flushed] <= total - CMovieFile::kIoBufferBytes)
        ++flushed;
    ASSERT_GT(flushed, 60u);

    const QStringList md5s = PacketMd5s(root, path);
    // The file may hold more frames than the sure ones but not fewer, and the loop below indexes
    // the list up to `flushed`.
    ASSERT_GE(size_t(md5s.size()), flushed);
    for (size_t i = 0; i < flushed; ++i)
        EXPECT_EQ(md5s[qsizetype(i)], logged[qsizetype(i)]) << "frame " << i;
    // Decodes the whole clip and throws the pictures away; -xerror turns a decoding error into a
    // failed run, so the cut-off end must not upset the reader.
    EXPECT_TRUE(RunFfmpeg({"-v", "error", "-xerror", "-i", path, "-f", "null", "-"}));
    const QJsonObject s = StreamOf(
        Probe(path, {"-count_frames", "-show_streams"}), QStringLiteral("video"));
    EXPECT_GE(size_t(s["nb_read_frames"].toString().toInt()), flushed);

    // The clip index takes the cut-off clip at once.
    Semaphore lock;
    // The lambda refers to `root`, which is declared first and so outlives the index.
    ClipIndex index(lock, [&] { return root.path(); });
    EXPECT_TRUE(index.AddClip(path));
    const auto entry = index.CopyClip(path);
    ASSERT_TRUE(entry.has_value());
}

} // namespace

} // namespace movie_file_container_cases
