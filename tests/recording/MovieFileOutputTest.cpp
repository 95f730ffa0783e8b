// The clip writer's real output, checked by ffprobe/ffmpeg as the reference
// readers, and clips read while they are written or after the writer died.

#include "app/RegistryHelpers.h"
#include "platform/errors/Errors.h"
#include "recording/MovieFile.h"
#include "tests/recording/ClipSourceTestSupport.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdlib>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zk;
using namespace zk::test;

namespace movie_file_output_cases {
namespace {

// The tests record 32-bit pictures of this size through CMovieFile, read the clip back with
// ReadClip, and in most cases join the video payloads into a raw stream that ffprobe counts and
// decodes on its own. A frame is 160 * 120 * 4 = 76800 bytes, the stride FrameAt uses to find one
// in the buffers from SourceFrames and PatternFrames. OpenWrite comes before any frame is added,
// and finished clips are read only after Close, because a writer thread puts records out behind
// the caller.
constexpr int kW = 160;
constexpr int kH = 120;

// Bottom-up BGRA frames of an ffmpeg test source.
std::vector<uint8_t> SourceFrames(const TempDataRoot& root, const char* source, int frames)
{
    const QString path = root.file(QStringLiteral("frames.bgra"));
    // ffmpeg writes raw video top row first, so vflip is what makes the rows bottom-up. Without
    // it, the upright check in the H.264 test would meet a mirrored picture.
    EXPECT_TRUE(ForkFfmpeg({"-f", "lavfi", "-i",
        QStringLiteral("%1=size=%2x%3:rate=30").arg(QString::fromUtf8(source)).arg(kW).arg(kH),
        "-frames:v", QString::number(frames), "-vf", "vflip", "-pix_fmt", "bgra", "-f", "rawvideo",
        path}));
    auto bytes = ReadBytes(path);
    EXPECT_EQ(bytes.size(), size_t(kW) * kH * 4 * size_t(frames));
    return bytes;
}

// Frames made here, where the content does not matter.
std::vector<uint8_t> PatternFrames(int frames)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < frames; ++i) {
        // Frames are appended back to back with no padding, the layout FrameAt depends on.
        const auto frame = TestFrame(kW, kH, i);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

const uint8_t* FrameAt(const std::vector<uint8_t>& frames, int i)
{
    // Frame 2 starts at byte 2 * 76800 = 153600. There is no bounds check, so i must stay below
    // the number of frames the buffer was filled with. The cast comes first so that the whole
    // product is computed as size_t.
    return frames.data() + size_t(i) * kW * kH * 4;
}

QJsonObject ProbeJson(const QStringList& args)
{
    // Output that is not valid JSON gives an empty object here, so later lookups read as an empty
    // string or 0 instead of crashing.
    return QJsonDocument::fromJson(RunFfprobe(QStringList {"-of", "json"} + args)).object();
}

// The first stream ffprobe finds in a raw stream of `format`, with `entries`
// and the frames counted.
QJsonObject ProbeStream(const char* format, const char* entries, const QString& path)
{
    // Raw streams have no container to name their codec or state a frame count, so the format is
    // forced and -count_frames makes ffprobe decode the stream to fill nb_read_frames. With no
    // stream found, at(0) is undefined and the result is an empty object.
    return ProbeJson({"-f", format, "-count_frames", "-show_entries",
        QStringLiteral("stream=") + QString::fromUtf8(entries), "-select_streams", "v:0",
        path})["streams"]
        .toArray()
        .at(0)
        .toObject();
}

// Mean absolute difference of two grey pictures.
double GreyDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    EXPECT_EQ(a.size(), b.size());
    double sum = 0;
    // The loop stops at the shorter picture, so a size mismatch is reported above without reading
    // past either buffer.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    // An empty first picture counts as hugely different. Otherwise a missing decode would score 0
    // and look like a perfect match.
    return a.empty() ? 1e9 : sum / double(a.size());
}

std::vector<uint8_t> Flipped(const std::vector<uint8_t>& grey, int w, int h)
{
    std::vector<uint8_t> out(grey.size());
    // Row y lands at h - 1 - y, so with 120 rows, row 0 becomes row 119. The input must hold at
    // least w * h bytes, one per pixel.
    for (int y = 0; y < h; ++y)
        std::copy_n(grey.begin() + ptrdiff_t(y) * w, w, out.begin() + ptrdiff_t(h - 1 - y) * w);
    return out;
}

TEST(MovieFileIntegration, H264ClipIsConstrainedBaselineWithKeyFramesEvery30)
{
    // Locals are destroyed in reverse order, so the movie goes first, then its peers, and the data
    // root last.
    TempDataRoot root;
    const int n = 90;
    const auto frames = SourceFrames(root, "smptebars", n);
    FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    const QString path = root.file(QStringLiteral("bars.zkd"));
    ASSERT_EQ(movie.OpenWrite(
                  33333, 33333, path, &format, nullptr, {}, QStringLiteral("H264"), 0, 0, 0x80, 30),
        S_OK);
    // Times advance by 100 / 3 in whole milliseconds: 0, 33, 66, 100 and so on, which keeps step
    // with the 33333 microsecond interval without drifting.
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(movie.AddVideoFrame(FrameAt(frames, i), uint32_t(i * 100 / 3)), S_OK);
    movie.Close(false);

    const ReadClipResult clip = ReadClip(path);
    ASSERT_TRUE(clip.parsed);
    EXPECT_TRUE(clip.endedCleanly);
    EXPECT_EQ(clip.clip.videoFormat.biCompression, zkd::FourCc("H264"));
    EXPECT_EQ(clip.clip.header.frameIntervalUs, 33333u);
    // This must be fatal, because the loop below indexes n records.
    ASSERT_EQ(clip.records.size(), size_t(n));
    std::vector<int> keyRecords;
    for (int i = 0; i < n; ++i) {
        const uint32_t flags = clip.records[size_t(i)].flags;
        EXPECT_EQ(flags & zkd::kFlagWriterEncoded, zkd::kFlagWriterEncoded);
        // The clip is one uninterrupted run, so only record 0 may carry the first-of-run flag.
        EXPECT_EQ((flags & zkd::kFlagFirstOfRun) != 0, i == 0);
        if (flags & zkd::kFlagKeyFrame)
            keyRecords.push_back(i);
    }
    EXPECT_EQ(keyRecords, (std::vector<int> {0, 30, 60}));

    const QString stream = root.file(QStringLiteral("bars.h264"));
    // The payloads are joined with nothing added, so the decode below succeeds only if the records
    // themselves carry all that a raw H.264 stream needs.
    WriteBytes(stream, VideoPayloads(clip));
    const QJsonObject s = ProbeStream("h264", "profile,nb_read_frames,has_b_frames", stream);
    EXPECT_EQ(s["profile"].toString(), QStringLiteral("Constrained Baseline"));
    EXPECT_EQ(s["nb_read_frames"].toString(), QStringLiteral("90"));
    // A missing field would also read as 0, so the profile and frame count checked above are what
    // show that the probe returned real data.
    EXPECT_EQ(s["has_b_frames"].toInt(), 0);
    const QJsonObject framesProbe = ProbeJson(
        {"-f", "h264", "-show_entries", "frame=key_frame", "-select_streams", "v:0", stream});
    std::vector<int> keys;
    const QJsonArray list = framesProbe["frames"].toArray();
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).toObject()["key_frame"].toInt() == 1)
            keys.push_back(i);
    }
    // The same positions as the record flags, this time found by ffprobe in the stream itself, so
    // the clip's key frame marks agree with what was encoded.
    EXPECT_EQ(keys, (std::vector<int> {0, 30, 60}));

    // The first picture is upright: it matches the source and not its mirror.
    const QString grey = root.file(QStringLiteral("first.grey"));
    const QString reference = root.file(QStringLiteral("reference.grey"));
    ASSERT_TRUE(RunFfmpeg({"-f", "h264", "-i", stream, "-frames:v", "1", "-pix_fmt", "gray", "-f",
        "rawvideo", grey}));
    ASSERT_TRUE(
        RunFfmpeg({"-f", "lavfi", "-i", QStringLiteral("smptebars=size=%1x%2").arg(kW).arg(kH),
            "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", reference}));
    const auto decoded = ReadBytes(grey);
    const auto expected = ReadBytes(reference);
    const double straight = GreyDifference(decoded, expected);
    // The encoding is lossy, so a small mean difference per pixel is allowed instead of an exact
    // match.
    EXPECT_LT(straight, 6.0);
    // The bound is relative: if the upright difference is 2.0, the mirrored one must exceed 8.0.
    // This works because the colour bars are not the same from top to bottom; a symmetric source
    // would tell nothing.
    EXPECT_GT(GreyDifference(decoded, Flipped(expected, kW, kH)), straight * 4);
}

// With B-frames the encoder holds pictures back; a draining close writes
// them after the queue, an aborting one does not.
TEST(MovieFileIntegration, DrainFlushesWhatTheEncoderHolds)
{
    TempDataRoot root;
    // Set before the movies are opened, so that both passes run with B-frames.
    SetRegDword(kRegistryRoot, QStringLiteral("encoders\\recording"), QStringLiteral("bframes"), 2);
    const int n = 30;
    const auto frames = PatternFrames(n);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    FakePeers peers;
    for (const bool abort : {true, false}) { // ffprobe last: see ForkFfmpeg
        SCOPED_TRACE(abort ? "abort" : "drain");
        const QString path = root.file(abort ? QStringLiteral("a.zkd") : QStringLiteral("d.zkd"));
        // The gate is declared before the movie, so it is still alive when the movie is destroyed.
        WriterGate gate(false);
        CMovieFile movie(peers);
        gate.Attach(movie);
        ASSERT_EQ(movie.OpenWrite(33333, 33333, path, &format, nullptr, {}, QStringLiteral("H264"),
                      0, 0, 0x80, 30),
            S_OK);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(movie.AddVideoFrame(FrameAt(frames, i), uint32_t(i * 100 / 3)), S_OK);
        // Every picture reached the encoder before the close.
        ASSERT_TRUE(WaitUntil([&] { return gate.Taken().size() == size_t(n); }));
        // Because all pictures have left the queue by now, records missing after an abort can only
        // be pictures the encoder still held, not ones waiting in the queue.
        movie.Close(abort);
        const ReadClipResult clip = ReadClip(path);
        uint32_t lastTime = 0;
        for (const ReadRecord& r : clip.records) {
            // B-frames make coding order differ from display order, yet record times may not step
            // back. Equal times are accepted.
            EXPECT_GE(r.time, lastTime);
            lastTime = r.time;
        }
        if (abort) {
            // Only an upper bound is tested, since the number of pictures written before the abort
            // is not fixed.
            EXPECT_LT(clip.records.size(), size_t(n));
            continue;
        }
        ASSERT_EQ(clip.records.size(), size_t(n));
        const QString stream = root.file(QStringLiteral("d.h264"));
        WriteBytes(stream, VideoPayloads(clip));
        const QJsonObject s = ProbeStream("h264", "nb_read_frames,has_b_frames", stream);
        EXPECT_EQ(s["nb_read_frames"].toString().toInt(), n);
        // Shows that the bframes setting took effect. Without reordering, the encoder might hold
        // nothing back and the full count would prove little about draining.
        EXPECT_GT(s["has_b_frames"].toInt(), 0);
    }
}

TEST(MovieFileIntegration, MjpgPayloadsAreJpegPictures)
{
    TempDataRoot root;
    const int n = 10;
    const auto frames = SourceFrames(root, "testsrc2", n);
    FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    const QString path = root.file(QStringLiteral("m.zkd"));
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &format, nullptr, {}, QStringLiteral("MJPG"),
                  80, 0, 0x80, 30),
        S_OK);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(movie.AddVideoFrame(FrameAt(frames, i), uint32_t(i * 100)), S_OK);
    movie.Close(false);
    const ReadClipResult clip = ReadClip(path);
    EXPECT_EQ(clip.clip.videoFormat.biCompression, zkd::FourCc("MJPG"));
    ASSERT_EQ(clip.records.size(), size_t(n));
    for (const ReadRecord& r : clip.records) {
        // A JPEG picture depends on no other, so each record is a key frame, unlike the one in 30
        // of the H.264 clip.
        EXPECT_EQ(r.flags & zkd::kFlagKeyFrame, zkd::kFlagKeyFrame);
        // Each payload is one whole JPEG picture: start and end of image.
        ASSERT_GT(r.payload.size(), 4u);
        EXPECT_EQ(r.payload[0], 0xFF);
        EXPECT_EQ(r.payload[1], 0xD8);
        EXPECT_EQ(r.payload[r.payload.size() - 2], 0xFF);
        EXPECT_EQ(r.payload.back(), 0xD9);
    }
    const QString stream = root.file(QStringLiteral("m.mjpeg"));
    WriteBytes(stream, VideoPayloads(clip));
    const QJsonObject s = ProbeStream("mjpeg", "codec_name,width,height,nb_read_frames", stream);
    EXPECT_EQ(s["codec_name"].toString(), QStringLiteral("mjpeg"));
    EXPECT_EQ(s["width"].toInt(), kW);
    EXPECT_EQ(s["height"].toInt(), kH);
    // The pictures are joined without separators, so ffprobe finds all ten only if their own
    // markers delimit them properly.
    EXPECT_EQ(s["nb_read_frames"].toString().toInt(), n);
}

// A reader that follows the clip while it is written only ever sees whole
// records, each one of those the finished clip holds.
TEST(MovieFileIntegration, ReaderSeesOnlyWholeRecordsWhileWriting)
{
    TempDataRoot root;
    const int n = 90;
    const auto frames = PatternFrames(n);
    FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    // Mono, 16-bit, 8000 samples per second: 2 bytes per sample gives the 16000 bytes per second
    // stated here.
    const WAVEFORMATEX pcm {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 18};
    const QString path = root.file(QStringLiteral("growing.zkd"));
    ASSERT_EQ(movie.OpenWrite(
                  33333, 33333, path, &format, &pcm, {}, QStringLiteral("H264"), 0, 0, 0x80, 30),
        S_OK);
    // 534 bytes are 267 samples, about 33.4 ms, so each block of sound lasts about as long as one
    // video frame.
    const std::vector<uint8_t> audio(534, 0x10);
    std::vector<std::vector<ReadRecord>> seen;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(movie.AddVideoFrame(FrameAt(frames, i), uint32_t(i * 100 / 3)), S_OK);
        ASSERT_EQ(movie.AddAudio(audio.data(), uint32_t(audio.size())), S_OK);
        // Snapshots are only stored here. They can be compared only once the finished clip exists.
        if (i % 3 == 0)
            seen.push_back(ReadClip(path).records);
        // Halfway, the writer thread is given the time a busy machine may
        // take to put the first records out, so a reader sees the clip grow.
        if (i == n / 2) {
            EXPECT_TRUE(WaitUntil([&] {
                // Each poll is kept, so the early empty ones join the list too and pass the
                // comparison trivially.
                seen.push_back(ReadClip(path).records);
                return !seen.back().empty();
            })) << "nothing written halfway";
        }
    }
    movie.Close(false);
    const ReadClipResult final = ReadClip(path);
    // One record for each video frame and one for each audio block: 2 * 90 = 180.
    ASSERT_EQ(final.records.size(), size_t(2 * n));
    size_t growing = 0;
    for (const auto& snapshot : seen) {
        ASSERT_LE(snapshot.size(), final.records.size());
        growing = std::max(growing, snapshot.size());
        // Record i of a snapshot must equal record i of the finished clip, so each snapshot is an
        // exact prefix: records are appended and those already visible are not changed or
        // reordered.
        for (size_t i = 0; i < snapshot.size(); ++i) {
            EXPECT_EQ(snapshot[i].flags, final.records[i].flags);
            EXPECT_EQ(snapshot[i].time, final.records[i].time);
            EXPECT_EQ(snapshot[i].payload, final.records[i].payload);
        }
    }
    // If all the snapshots were empty, the comparisons above would have checked nothing.
    EXPECT_GT(growing, 0u);
}

// The child half: records H.264 frames until it is killed.
TEST(MovieFileRecorderChild, RecordsUntilKilled)
{
    // The loop below has no normal end, so an ordinary run of the test binary must skip this test.
    if (!IsChildRun())
        GTEST_SKIP() << "runs as a child of the kill test";
    const QString path = qEnvironmentVariable("ZK_TEST_CLIP");
    FakePeers peers;
    CMovieFile movie(peers);
    static const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    ASSERT_EQ(movie.OpenWrite(
                  33333, 33333, path, &format, nullptr, {}, QStringLiteral("H264"), 0, 0, 0x80, 30),
        S_OK);
    // Only a failed assertion or the kill ends this loop. The product i * 100 would wrap after
    // some 42.9 million frames, at 2 ms or more each about a day, far beyond the parent's 30
    // second wait.
    for (uint32_t i = 0;; ++i) {
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, int(i)).data(), i * 100 / 3), S_OK);
        QThread::msleep(2);
    }
}

TEST(MovieFileIntegration, KilledRecorderLeavesAReadableClip)
{
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("killed.zkd"));
    const int pid = StartSelfAsChild(QStringLiteral("MovieFileRecorderChild.RecordsUntilKilled"),
        {QStringLiteral("ZK_TEST_CLIP=") + path}, RunAs::Self);
    ASSERT_GT(pid, 0);
    // The result is stored, not asserted at once, so that the child is killed and waited for even
    // when the clip never grew. SIGKILL cannot be caught, so the child never reaches Close or a
    // destructor.
    const bool grew = WaitUntil([&] { return ReadClip(path).records.size() >= 40; }, 30000);
    ::kill(pid_t(pid), SIGKILL);
    WaitChild(pid, 30000);
    ASSERT_TRUE(grew);

    // Read again now that the writer is dead: records may have been added between the last poll
    // and the kill, so the count is at least 40, not exactly 40.
    const ReadClipResult clip = ReadClip(path);
    ASSERT_GE(clip.records.size(), 40u);
    EXPECT_EQ(clip.records[0].flags & zkd::kFlagKeyFrame, zkd::kFlagKeyFrame);
    const QString stream = root.file(QStringLiteral("killed.h264"));
    WriteBytes(stream, VideoPayloads(clip));
    const QJsonObject s = ProbeStream("h264", "nb_read_frames", stream);
    // Each record that survived must decode to one picture, so a damaged record at the end of the
    // clip would show up as a difference in the counts.
    EXPECT_EQ(s["nb_read_frames"].toString().toInt(), int(clip.records.size()));
}

} // namespace

} // namespace movie_file_output_cases
