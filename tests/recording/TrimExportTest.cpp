// Trim and export on real files, checked with ffmpeg and ffprobe: zkd clips
// copied into AVI (payloads, key frames, rate, audio across pauses, cut-out),
// zkd and MP4 clips re-encoded as WMV, AVI cut into AVI, the refusals, and
// cancel and write failures that leave no output and keep an existing target.

#include "app/RegistryHelpers.h"
#include "platform/errors/Errors.h"
#include "recording/MovieFile.h"
#include "recording/TrimExport.h"
#include "res/strings/StringTable.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/recording/ZkdTestClip.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>

using namespace zk;
using namespace zk::test;
using zk::trim::TrimExportJob;
using zk::trim::TrimFormat;
using zk::trim::TrimRequest;

namespace {

// At 40000 µs a frame the clips run at 25 frames per second, so frame i is due at i * 40 ms.
constexpr uint32_t kIntervalUs = 40000;
constexpr int kFrameSamples = 320; // 40 ms at 8 kHz

// Runs ffprobe with JSON output and returns the root object. Output that does not parse gives an
// empty object, so a failed probe shows up as empty values in the checks that follow.
QJsonObject Probe(const QString& path, const QStringList& what)
{
    return QJsonDocument::fromJson(RunFfprobe(QStringList {"-of", "json"} + what + QStringList {path}))
        .object();
}

// Returns the first stream of the given kind, or an empty object when there is none. The WMV test
// relies on the empty result to tell that a file has no audio.
QJsonObject StreamOf(const QJsonObject& probe, const QString& type)
{
    for (const auto& s : probe["streams"].toArray()) {
        if (s.toObject()["codec_type"].toString() == type)
            return s.toObject();
    }
    return {};
}

// The video packets ffmpeg copies out of the file: (md5, key) in order.
struct CopiedPacket {
    // Hash of the packet as stored, in the same lower-case hex that Md5() returns, so the two can
    // be compared directly.
    QByteArray md5;
    bool key = false;
};
// Needs two passes because framemd5 gives the hashes but not the key flags, which come from
// ffprobe. The two lists are joined by index, so both have to name the packets in file order.
// Stream copy keeps ffmpeg from decoding, which the numbered payloads would not survive.
std::vector<CopiedPacket> CopiedVideo(const QString& path)
{
    // The side file is named after the clip and does not start with a dot, so Temporaries() does
    // not count it.
    const QString md5Path = path + QStringLiteral(".framemd5");
    EXPECT_TRUE(RunFfmpeg({"-i", path, "-map", "0:v:0", "-c", "copy", "-f", "framemd5", md5Path}));
    QFile file(md5Path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    std::vector<CopiedPacket> out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // framemd5 puts its header in lines that start with '#', and the last split piece is
        // empty.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // A framemd5 row holds stream, dts, pts, duration, size and hash, so the hash is the sixth
        // field. Shorter rows are skipped.
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() >= 6)
            out.push_back({fields[5].trimmed(), false});
    }
    const QJsonObject packets = Probe(path, {"-select_streams", "v:0", "-show_entries", "packet=flags"});
    const QJsonArray list = packets["packets"].toArray();
    // A packet that ffprobe does not list keeps key = false. The flags text of a key packet starts
    // with K.
    for (size_t i = 0; i < out.size() && i < size_t(list.size()); ++i)
        out[i].key = list[int(i)].toObject()["flags"].toString().startsWith('K');
    return out;
}

QByteArray Md5(const std::vector<uint8_t>& bytes)
{
    return QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())),
        QCryptographicHash::Md5)
        .toHex();
}

// The audio of a file as raw PCM of its own format.
std::vector<uint8_t> RawAudio(const QString& path, const char* format)
{
    // The format is the name of an ffmpeg raw muxer, such as s16le or u8. Given the clip's own
    // sample format, the bytes come out unconverted and without a header, so sizes and values can
    // be checked sample by sample.
    const QString raw = path + QStringLiteral(".pcm");
    EXPECT_TRUE(RunFfmpeg({"-i", path, "-map", "0:a:0", "-f", format, raw}));
    return ReadBytes(raw);
}

// A zkd clip of numbered payloads (ffmpeg copies them without decoding them):
// frame i is a key frame every `keyEvery` frames; audio blocks follow frames.
struct TestFrameRecord {
    // Offset of the record in the file, as returned by the clip's Add. The tests compare it with
    // the start and end marks to work out which frames to expect.
    int64_t position;
    std::vector<uint8_t> payload;
    bool key;
};
struct HandMadeClip {
    ZkdTestClip clip;
    std::vector<TestFrameRecord> frames;

    // The MJPG format is only a label here, since the payloads are byte patterns and not pictures.
    // Without an audio format the clip has video only.
    explicit HandMadeClip(std::optional<zkd::WaveFormatEx> audio = std::nullopt)
        : clip(kIntervalUs, audio, TestVideoFormat(160, 120, "MJPG"))
    {
    }
    void AddFrame(uint32_t flags, uint32_t timeMs, int index)
    {
        // Sizes run from 200 to 499 bytes: frame 1 has 207, frame 42 has 494 and frame 43 starts
        // over at 201. Marks are shares of the byte range, so with uneven records a mark at 30
        // percent need not fall on frame 30 percent.
        std::vector<uint8_t> payload(200 + size_t(index) * 7 % 300);
        // The first byte is index * 31 modulo 256, so frames of one clip start differently (0, 31,
        // 62 and so on) and a wrong or swapped frame changes the hash.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 13 + size_t(index) * 31);
        // Bit 0 of the flags marks a key frame. The payload is kept so that its hash can be
        // compared with what ffmpeg copies out.
        frames.push_back({clip.Add(flags, timeMs, payload), payload, (flags & 1) != 0});
    }
    // Here `frames` counts sample frames, not pictures: 320 of them at 2 bytes make a block of 640
    // bytes. The record's time is left at 0.
    void AddAudio(uint32_t frames, uint8_t fill, uint16_t blockAlign)
    {
        audio.push_back(clip.Add(zkd::kFlagAudio, 0, std::vector<uint8_t>(frames * blockAlign, fill)));
    }
    std::vector<int64_t> audio; // record positions
    void Save(const QString& path) const { WriteBytes(path, clip.bytes); }
};

// The outcome of a job with the messages it raised, in order. The tests expect one message for a
// refusal or failure, and none for a cancel.
struct RunResult {
    bool ok = false;
    std::vector<QString> messages;
};

// The hook runs between construction and Run(), so sizes, buffers and write functions set by a
// test are in place before the job starts.
RunResult RunJob(TrimRequest request,
    const std::function<void(TrimExportJob&)>& prepare = nullptr)
{
    RunResult result;
    TrimExportJob job(request, [&](const QString& text) { result.messages.push_back(text); });
    if (prepare)
        prepare(job);
    result.ok = job.Run();
    return result;
}

// Files whose name starts with a dot (our temporaries) in the folder.
QStringList Temporaries(const QString& folder)
{
    // Dot files count as hidden on Unix and QDir leaves them out unless asked, so without
    // QDir::Hidden this list would stay empty and the checks would prove nothing.
    return QDir(folder).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
}

class TrimExport : public ::testing::Test {
protected:
    // A new root for each test keeps leftovers of one test out of the Temporaries() check of
    // another.
    void SetUp() override { m_root = std::make_unique<TempDataRoot>(); }
    QString File(const QString& name) const { return m_root->file(name); }
    // The meaning of first and last depends on the clip. For zkd they are ten-thousandths of the
    // byte range of the records, so 3000 is 30 percent; for AVI and MP4 they are frame numbers.
    TrimRequest Request(const QString& clip, const QString& output, TrimFormat format,
        int32_t first, int32_t last, bool cutOut = false) const
    {
        TrimRequest r;
        r.clipPath = clip;
        r.outputPath = output;
        r.format = format;
        r.first = first;
        r.last = last;
        r.cutOut = cutOut;
        // The job gets the registry of the temporary root, not that of the user running the tests.
        r.registryRoot = m_root->registryPath();
        return r;
    }
    std::unique_ptr<TempDataRoot> m_root;
};

// --- zkd to AVI ---

TEST_F(TrimExport, ZkdToAviCopiesThePayloadsFromTheKeyFrame)
{
    HandMadeClip made(TestPcmFormat(8000, 1, 16));
    // Each 40 ms frame is followed by 40 ms of audio, so sound and picture stay level and any
    // silence added by the job would show as extra bytes. Key frames are 0, 5, 10 and so on.
    for (int i = 0; i < 40; ++i) {
        const uint32_t flags = (i == 0 ? zkd::kFlagFirstOfRun : 0) | (i % 5 == 0 ? 1u : 0u);
        made.AddFrame(flags, uint32_t(i) * 40, i);
        made.AddAudio(kFrameSamples, 0x11, 2);
    }
    const QString clip = File("a.zkd");
    made.Save(clip);
    const QString out = File("a_1.avi");
    const int64_t firstRecord = made.clip.clip.firstRecord;
    // The header before the first record is left out of the range. Counting it would shift both
    // marks.
    const auto range = int64_t(made.clip.bytes.size()) - firstRecord;
    const RunResult run = RunJob(Request(clip, out, TrimFormat::Avi, 3000, 7000));
    ASSERT_TRUE(run.ok) << (run.messages.empty() ? QString() : run.messages[0]).toStdString();

    // Expected: from the key frame at or before the first frame at or after the
    // start mark, up to the last frame before the end mark.
    const int64_t start = firstRecord + int64_t(double(range) * 0.3);
    const int64_t end = firstRecord + int64_t(double(range) * 0.7);
    // Goes forward to the first frame at or after the start mark, then back to a key frame. If the
    // mark led to frame 13, copying would start at frame 10. Frame 0 is a key frame, so the way
    // back ends there at the latest.
    size_t firstFrame = 0;
    while (made.frames[firstFrame].position < start)
        ++firstFrame;
    while (!made.frames[firstFrame].key)
        --firstFrame;
    std::vector<QByteArray> expected;
    for (size_t i = firstFrame; i < made.frames.size() && made.frames[i].position < end; ++i)
        expected.push_back(Md5(made.frames[i].payload));

    const std::vector<CopiedPacket> copied = CopiedVideo(out);
    // The counts are asserted first because the loop below indexes both lists.
    ASSERT_EQ(copied.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(copied[i].md5, expected[i]) << i;
    EXPECT_TRUE(copied.front().key);

    const QJsonObject video = StreamOf(Probe(out, {"-show_streams"}), "video");
    // The rate has to come from the clip's interval: 1000000 / 40000 = 25.
    EXPECT_EQ(video["r_frame_rate"].toString(), QStringLiteral("25/1"));
    EXPECT_EQ(video["codec_tag_string"].toString(), QStringLiteral("MJPG"));
    // The audio records from the first frame to the end mark (no pause: no
    // padding).
    const auto blocks = std::count_if(made.audio.begin(), made.audio.end(),
        [&](int64_t p) { return p > made.frames[firstFrame].position && p < end; });
    // Each audio record counted above gives 320 samples of 2 bytes, so the size shows both lost
    // blocks and added silence.
    const std::vector<uint8_t> pcm = RawAudio(out, "s16le");
    EXPECT_EQ(pcm.size(), size_t(blocks) * kFrameSamples * 2);
    EXPECT_TRUE(Temporaries(m_root->path()).isEmpty());
}

TEST_F(TrimExport, ZkdToAviFillsTheAudioOfAPauseWithSilence)
{
    // 16-bit PCM is signed and rests at 0, while 8-bit PCM is unsigned and rests at 0x80. Filling
    // 8-bit audio with zeros would give full negative level instead of silence.
    struct Case {
        uint16_t bits;
        uint8_t silence;
        const char* format;
    } cases[] = {{16, 0x00, "s16le"}, {8, 0x80, "u8"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const zkd::WaveFormatEx pcm = TestPcmFormat(8000, 1, c.bits);
        HandMadeClip made(pcm);
        // First run: ten frames (400 ms) with only 200 ms of audio.
        for (int i = 0; i < 10; ++i) {
            // Only frames 0 to 4 get audio, so this run ends with 200 ms of picture that has no
            // sound.
            made.AddFrame((i == 0 ? zkd::kFlagFirstOfRun : 0) | (i % 5 == 0 ? 1u : 0u),
                uint32_t(i) * 40, i);
            if (i < 5)
                made.AddAudio(kFrameSamples, 0x11, pcm.nBlockAlign);
        }
        // Second run after a pause: its own clock starts again.
        for (int i = 0; i < 10; ++i) {
            // The times jump from 360 ms to 5000 ms, but the first-of-run flag marks a new run.
            // The gap must not turn into 4.6 seconds of pictures or silence in the output.
            made.AddFrame((i == 0 ? zkd::kFlagFirstOfRun : 0) | (i % 5 == 0 ? 1u : 0u),
                uint32_t(5000 + i * 40), 10 + i);
            made.AddAudio(kFrameSamples, 0x22, pcm.nBlockAlign);
        }
        const QString clip = File(QStringLiteral("p%1.zkd").arg(c.bits));
        made.Save(clip);
        const QString out = File(QStringLiteral("p%1.avi").arg(c.bits));
        ASSERT_TRUE(RunJob(Request(clip, out, TrimFormat::Avi, 0, 10000)).ok);

        // Frame positions go on after the pause: 20 frames in 20 positions.
        const QJsonObject probe = Probe(out, {"-count_packets", "-show_streams"});
        EXPECT_EQ(StreamOf(probe, "video")["nb_read_packets"].toString().toInt(), 20);
        const std::vector<uint8_t> audio = RawAudio(out, c.format);
        // One block is 40 ms: 640 bytes at 16 bits, 320 at 8 bits. The 20 blocks match the 20
        // frames, so sound and picture end together.
        const size_t block = kFrameSamples * pcm.nBlockAlign;
        ASSERT_EQ(audio.size(), 20 * block);
        for (size_t i = 0; i < audio.size(); ++i) {
            // Blocks 0 to 4 come from the first run, 5 to 9 are the silence that fills it up to
            // its 400 ms of picture, and 10 to 19 come from the second run. Without the filling,
            // the second run's sound would play 200 ms early.
            const uint8_t want = i < 5 * block ? 0x11 : i < 10 * block ? c.silence : 0x22;
            ASSERT_EQ(audio[i], want) << i;
        }
    }
}

TEST_F(TrimExport, ZkdCutOutKeepsTheRestAndEnds)
{
    HandMadeClip made;
    // Key frames every ten: the key frame found from the end of the selection
    // lies inside it, where a second jump would never end.
    for (int i = 0; i < 60; ++i)
        made.AddFrame((i == 0 ? zkd::kFlagFirstOfRun : 0) | (i % 10 == 0 ? 1u : 0u),
            uint32_t(i) * 40, i);
    const QString clip = File("c.zkd");
    made.Save(clip);
    const QString out = File("c.avi");
    ASSERT_TRUE(RunJob(Request(clip, out, TrimFormat::Avi, 3000, 6000, true)).ok);

    const int64_t firstRecord = made.clip.clip.firstRecord;
    const auto range = int64_t(made.clip.bytes.size()) - firstRecord;
    const int64_t start = firstRecord + int64_t(double(range) * 0.3);
    const int64_t end = firstRecord + int64_t(double(range) * 0.6);
    std::vector<QByteArray> expected;
    size_t i = 0;
    // Frames before the start mark are kept up to the mark itself. They depend only on earlier
    // frames, so this side needs no key frame.
    for (; made.frames[i].position < start; ++i)
        expected.push_back(Md5(made.frames[i].payload));
    // After the cut the output can only go on at a key frame. If the first frame past the end mark
    // were 36, copying would resume at 30, so frames 30 to 35 stay although they lie in the
    // selection.
    size_t resume = 0;
    while (made.frames[resume].position < end)
        ++resume;
    while (!made.frames[resume].key)
        --resume;
    for (i = resume; i < made.frames.size(); ++i)
        expected.push_back(Md5(made.frames[i].payload));
    const std::vector<CopiedPacket> copied = CopiedVideo(out);
    ASSERT_EQ(copied.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_EQ(copied[k].md5, expected[k]) << k;
}

TEST_F(TrimExport, Refusals)
{
    HandMadeClip made;
    for (int i = 0; i < 10; ++i)
        made.AddFrame(i == 0 ? zkd::kFlagFirstOfRun | 1 : 0, uint32_t(i) * 40, i);
    const QString clip = File("r.zkd");
    made.Save(clip);
    const QString out = File("r.avi");
    // The limit is 939524096 bytes (896 * 1024 * 1024), and this is one byte more. Setting the
    // size by hand tests the limit without a clip that large.
    RunResult run = RunJob(Request(clip, out, TrimFormat::Avi, 0, 10000),
        [](TrimExportJob& job) { job.SetSelectionBytesForTesting(939524097); });
    EXPECT_FALSE(run.ok);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0], QStringLiteral("Output will exceed 1GB; please make a smaller selection"));
    EXPECT_FALSE(QFile::exists(out));
    // Exactly the limit passes.
    EXPECT_TRUE(RunJob(Request(clip, out, TrimFormat::Avi, 0, 10000),
        [](TrimExportJob& job) { job.SetSelectionBytesForTesting(939524096); })
                    .ok);

    // Neither file is created, so the refusal has to come from the name before the job tries to
    // open the clip. Otherwise the message would be the one checked below for a missing file.
    for (const char* name : {"m.wmv", "m.mp4"}) {
        run = RunJob(Request(File(name), File("m.avi"), TrimFormat::Avi, 0, 10));
        EXPECT_FALSE(run.ok);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0], QStringLiteral("Can't convert WMV to AVI."));
    }
    run = RunJob(Request(File("missing.zkd"), File("x.avi"), TrimFormat::Avi, 0, 10000));
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0], QStringLiteral("Could not open source file?"));
    EXPECT_TRUE(Temporaries(m_root->path()).isEmpty());
}

// --- Re-encoded to WMV ---

// 50 pattern frames 40 ms apart, H.264 with a key frame every ten, and 8 kHz
// mono audio.
void WriteH264Clip(const QString& path)
{
    // The ASSERT macros need a function that returns void. When one fails it leaves this helper
    // only, and the calling test goes on.
    FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(160, 120);
    // Mono at 8000 Hz with 2 bytes a sample gives 16000 bytes per second. The block of 320 samples
    // added with each picture is therefore exactly 40 ms.
    WAVEFORMATEX pcm {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 18};
    ASSERT_EQ(movie.OpenWrite(kIntervalUs, kIntervalUs, path, &format, &pcm, {},
                  QStringLiteral("H264"), 80, 0, 0x80, 10),
        S_OK);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(160, 120, i * 9).data(), uint32_t(i) * 40), S_OK);
        std::vector<uint8_t> block(kFrameSamples * 2, 0x08);
        ASSERT_EQ(movie.AddAudio(block.data(), uint32_t(block.size())), S_OK);
    }
    movie.Close(false);
}

TEST_F(TrimExport, ZkdAndMp4ToWmv)
{
    const QString zkd = File("h.zkd");
    WriteH264Clip(zkd);
    const QString mp4 = File("t.mp4");
    // Two seconds at 25 frames per second give frames 0 to 49. The group size of 10 makes frame 40
    // a key frame, which the cut-out case below needs.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v",
        "mpeg4", "-g", "10", mp4}));
    // Without cut-out both ends count: 10 to 39 is 30 frames, or 1.2 s. With cut-out, 10 to 40
    // removes frames 10 to 39 and resumes at key frame 40, which leaves 10 + 10 = 20 frames, or
    // 0.8 s.
    struct Case {
        QString clip;
        int32_t first;
        int32_t last;
        bool cutOut;
        int frames;
        double seconds;
        bool audio;
    } cases[] = {
        {zkd, 0, 10000, false, 50, 2.0, true},
        {mp4, 10, 39, false, 30, 1.2, false},
        {mp4, 10, 40, true, 20, 0.8, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip.toStdString() + " " + std::to_string(c.first));
        const QString out = File(QStringLiteral("w%1.wmv").arg(n++));
        const RunResult run = RunJob(Request(c.clip, out, TrimFormat::WindowsMedia, c.first, c.last, c.cutOut));
        ASSERT_TRUE(run.ok) << (run.messages.empty() ? QString() : run.messages[0]).toStdString();
        // -count_frames makes ffprobe decode the output, so the frame count below also shows that
        // the new stream can be decoded.
        const QJsonObject probe = Probe(out, {"-count_frames", "-show_streams", "-show_format"});
        // WMV files use the ASF container, and ffprobe reports it by that name.
        EXPECT_EQ(probe["format"].toObject()["format_name"].toString(), QStringLiteral("asf"));
        const QJsonObject video = StreamOf(probe, "video");
        EXPECT_EQ(video["codec_name"].toString(), QStringLiteral("wmv2"));
        EXPECT_NEAR(video["nb_read_frames"].toString().toInt(), c.frames, 2);
        EXPECT_NEAR(probe["format"].toObject()["duration"].toString().toDouble(), c.seconds, 0.25);
        // Checked both ways: the zkd clip's sound has to arrive, and the MP4 clip, which has none,
        // must not gain an audio stream.
        EXPECT_EQ(!StreamOf(probe, "audio").isEmpty(), c.audio);
    }
}

// --- AVI to AVI ---

TEST_F(TrimExport, AviToAviCutsAtKeyFrames)
{
    const QString avi = File("s.avi");
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f",
        "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=2", "-c:v", "mpeg4", "-g",
        "10", "-c:a", "pcm_s16le", "-shortest", avi}));
    struct Case {
        bool cutOut;
        int frames;
        // Sound is cut by the marks, not by the key frame: the trim shows 21 frames (0.84 s) but
        // expects 18 * 0.04 = 0.72 s of audio. The cut-out drops 17 * 0.04 = 0.68 s and leaves
        // 1.32 s.
        double audioSeconds;
    } cases[] = {
        // Frames 13-30 from the key frame 10: 21 frames; audio of 13-30.
        {false, 21, 18 * 0.04},
        // Frames 13 up to the key frame 30 removed: 50 - 17 = 33 frames.
        {true, 33, 2.0 - 17 * 0.04},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cutOut);
        const QString out = File(c.cutOut ? "cut.avi" : "trim.avi");
        const RunResult run = RunJob(Request(avi, out, TrimFormat::Avi, 13, 30, c.cutOut));
        ASSERT_TRUE(run.ok) << (run.messages.empty() ? QString() : run.messages[0]).toStdString();
        const std::vector<CopiedPacket> copied = CopiedVideo(out);
        EXPECT_EQ(int(copied.size()), c.frames);
        ASSERT_FALSE(copied.empty());
        EXPECT_TRUE(copied.front().key);
        const std::vector<uint8_t> pcm = RawAudio(out, "s16le");
        // 8 kHz mono with 2 bytes a sample is 16000 bytes per second.
        EXPECT_NEAR(double(pcm.size()) / 16000.0, c.audioSeconds, 0.15);
    }
}

// --- Cancel and write failures ---

TEST_F(TrimExport, CancelAndFailuresLeaveTheTargetAndTheSource)
{
    const QString zkd = File("f.zkd");
    WriteH264Clip(zkd);
    // The clip is kept in memory to show after each run that the job did not change its source.
    const std::vector<uint8_t> source = ReadBytes(zkd);
    struct Case {
        const char* name;
        TrimFormat format;
        bool cancel;
    } cases[] = {
        {"avi-cancel", TrimFormat::Avi, true},
        {"avi-full", TrimFormat::Avi, false},
        {"wmv-cancel", TrimFormat::WindowsMedia, true},
        {"wmv-full", TrimFormat::WindowsMedia, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = File(QStringLiteral("%1.%2").arg(QLatin1String(c.name),
            c.format == TrimFormat::Avi ? QStringLiteral("avi") : QStringLiteral("wmv")));
        // The target exists before the job starts. Its four bytes must still be there after a
        // cancel or a failure.
        WriteBytes(out, {'k', 'e', 'e', 'p'});
        int writes = 0;
        const RunResult run = RunJob(Request(zkd, out, c.format, 0, 10000), [&](TrimExportJob& job) {
            // The small buffer makes the job hand its output over in several pieces, so there is a
            // second write at which to cancel or fail.
            job.SetWriteBufferBytesForTesting(65536);
            // The return type is spelled out because -1 is an int and ::write gives ssize_t, and a
            // lambda cannot deduce its type from both.
            job.SetWriteSeamForTesting([&, c](int fd, const uint8_t* bytes, size_t length) -> ssize_t {
                // After the header: the output takes a few writes only.
                if (++writes > 1) {
                    if (c.cancel) {
                        // The write itself still succeeds, so the job can stop only because of the
                        // cancel flag and not because of an I/O error.
                        job.cancel.store(true);
                    } else {
                        // Behaves as write() does on a full disk: -1 with the reason in errno.
                        errno = ENOSPC;
                        return -1;
                    }
                }
                return ::write(fd, bytes, length);
            });
        });
        EXPECT_FALSE(run.ok);
        // Shows that the job got past its first write, so the failure comes from the branch above
        // and not from an earlier refusal.
        EXPECT_GT(writes, 1);
        // A cancel is the user's own choice and ends without a message. A full disk gives exactly
        // one, which has to carry the error code.
        if (c.cancel) {
            EXPECT_TRUE(run.messages.empty());
        } else {
            ASSERT_EQ(run.messages.size(), 1u);
            EXPECT_TRUE(run.messages[0].contains(QStringLiteral("80000070")))
                << run.messages[0].toStdString();
        }
        EXPECT_EQ(ReadBytes(out), (std::vector<uint8_t> {'k', 'e', 'e', 'p'}));
        EXPECT_TRUE(Temporaries(m_root->path()).isEmpty());
        EXPECT_EQ(ReadBytes(zkd), source);
    }
}

} // namespace
