// AVI and WMV clips whose writer was killed, finished from their frames: the
// real writer records, every byte it appends is kept, and the file a crash
// would have left at a chosen byte (after the header, inside a frame, after
// some frames) is finished and compared with the file the writer makes when
// it is closed after the same records. ffprobe and the program's own reader
// read the result; a clip a writer still holds is never touched.

#include "recording/InterruptedClip.h"
#include "platform/errors/Errors.h"
#include "recording/ClipEntry.h"
#include "recording/MovieFile.h"
#include "recording/WmProfile.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk;
using namespace zk::test;
using zk::recording::ClipFinish;

namespace interrupted_clip_cases {
namespace {

constexpr int kW = 320;
constexpr int kH = 240;
const BITMAPINFOHEADER kFormat = MakeRgb32Header(kW, kH);
const WAVEFORMATEX kPcm = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 18};

// The file as a writer leaves it at the moment it starts on its end (the
// index and counts of an AVI clip, written once its movie list has begun and
// the writer goes back to an earlier place; `Freeze` for a WMV clip, written
// in the caller's thread, before its close). Any prefix of it past its header
// is the file a crash at that moment leaves: from the movie list on, the
// writer only appends.
class CrashRecord {
public:
    void Attach(CMovieFile& movie)
    {
        movie.SetFileWriteSeamForTesting([this](int fd, const uint8_t* data, size_t n) {
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            const ssize_t written = ::write(fd, data, n);
            std::lock_guard lock(m_mutex);
            if (written > 0 && !m_frozen) {
                const bool overwrite = qsizetype(at) < m_image.size();
                if (overwrite && m_image.contains("movi"))
                    m_frozen = true;
                else
                    Apply(qsizetype(at), data, qsizetype(written));
            }
            return written;
        });
    }
    void Freeze()
    {
        std::lock_guard lock(m_mutex);
        m_frozen = true;
    }
    QByteArray Body()
    {
        std::lock_guard lock(m_mutex);
        return m_image;
    }

private:
    void Apply(qsizetype at, const uint8_t* data, qsizetype n)
    {
        if (m_image.size() < at + n)
            m_image.resize(at + n, '\0');
        std::memcpy(m_image.data() + at, data, size_t(n));
    }

    std::mutex m_mutex;
    QByteArray m_image;
    bool m_frozen = false;
};

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// An AVI recording at 10 frames a second: with audio its records are a frame
// and a tenth of a second of sound in turn. The first `records` of them go
// into `path`, which is closed normally.
void WriteAvi(const QString& path, int records, bool audio, CrashRecord* crash = nullptr,
    const QString& codec = QStringLiteral("MJPG"))
{
    FakePeers peers;
    CMovieFile movie(peers);
    if (crash)
        crash->Attach(movie);
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &kFormat, audio ? &kPcm : nullptr, {}, codec,
                  70, 0, 0x80, 10),
        S_OK);
    const std::vector<uint8_t> block(size_t(800) * kPcm.nBlockAlign, 0x11);
    for (int r = 0; r < records; ++r) {
        const int frame = audio ? r / 2 : r;
        if (audio && r % 2 == 1) {
            ASSERT_EQ(movie.AddAudio(block.data(), uint32_t(block.size())), S_OK);
        } else {
            ASSERT_EQ(
                movie.AddVideoFrame(TestFrame(kW, kH, frame).data(), uint32_t(frame * 100)), S_OK);
        }
    }
    movie.Close(false);
    ASSERT_GE(movie.Status(), 0); // no failure
}

// A WMV clip of `frames` frames at 10 a second, with a tenth of a second of
// sound after each when `sound`.
void WriteWmv(const QString& path, int frames, CrashRecord* crash = nullptr, bool sound = false)
{
    FakePeers peers;
    CMovieFile movie(peers);
    if (crash)
        crash->Attach(movie);
    wm::WmProfile profile;
    profile.videoBitRate = 2000000;
    profile.framesPerSecond = 10;
    profile.streams = sound ? 2 : 1;
    ASSERT_EQ(
        movie.OpenWmv(path, &kFormat, sound ? &kPcm : nullptr, 100000, 0, &profile, 0x80, 100000),
        S_OK);
    std::vector<int16_t> tone(800);
    for (size_t t = 0; t < tone.size(); ++t)
        tone[t] = int16_t(t % 20 < 10 ? 3000 : -3000);
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i).data(), uint32_t(i * 100)), S_OK);
        if (sound) {
            ASSERT_EQ(movie.AddAudio(
                          reinterpret_cast<const uint8_t*>(tone.data()), uint32_t(tone.size() * 2)),
                S_OK);
        }
    }
    if (crash)
        crash->Freeze();
    movie.Close(false);
}

// Where each chunk of an AVI file's movie list starts, and where the header
// ends (the first chunk's start).
struct AviChunks {
    qsizetype movieData = -1;
    std::vector<qsizetype> starts;
    std::vector<uint32_t> sizes;
};

AviChunks ChunksOf(const QByteArray& body)
{
    AviChunks chunks;
    const qsizetype movi = body.indexOf("movi");
    if (movi < 0)
        return chunks;
    chunks.movieData = movi + 4;
    for (qsizetype at = chunks.movieData; at + 8 <= body.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(body.constData() + at);
        const uint32_t size = uint32_t(p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24);
        chunks.starts.push_back(at);
        chunks.sizes.push_back(size);
        at += 8 + qsizetype(size) + (size & 1);
    }
    return chunks;
}

QJsonObject ProbeVideo(const QString& path)
{
    const QJsonObject probe = QJsonDocument::fromJson(
        RunFfprobe({"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
            "stream=nb_frames,nb_read_frames,duration:format=duration", "-of", "json", path}))
                                  .object();
    QJsonObject out = probe["streams"].toArray().at(0).toObject();
    out["format_duration"] = probe["format"].toObject()["duration"];
    return out;
}

// What the program's own reader makes of a clip: its frame count, and
// whether its last frame reads.
struct ReadBack {
    int32_t frames = 0;
    bool lastFrameReads = false;
};

ReadBack ReadWithProgram(const QString& path)
{
    ReadBack out;
    CMovieFile movie;
    if (movie.OpenRead(path) != S_OK)
        return out;
    out.frames = movie.FrameCount();
    std::vector<uint8_t> bits(size_t(movie.ReadHeader().biSizeImage));
    out.lastFrameReads = movie.ReadFrame(out.frames - 1, bits.data()) == S_OK;
    movie.Close(true);
    return out;
}

TEST(InterruptedClip, AviCutAnywhereIsFinishedAsTheWriterWouldHaveClosedIt)
{
    TempDataRoot root;
    struct Case {
        const char* name;
        bool audio;
        int records;
        // Where the crash cut the file: after the header, or inside chunk
        // `chunk` (half its payload there), or after `chunk` chunks.
        enum Cut { Header, InsideChunk, AfterChunks } cut;
        int chunk;
        int wholeRecords; // expected after the finish; 0: damaged
        int frames;
    } cases[] = {
        {"only the header", false, 30, Case::Header, 0, 0, 0},
        {"inside the fourth frame", false, 30, Case::InsideChunk, 3, 3, 3},
        {"after ten frames, no index", false, 30, Case::AfterChunks, 10, 10, 10},
        {"after every frame, no index", false, 30, Case::AfterChunks, 30, 30, 30},
        // Sound is padded to the video's length, as the writer does at its end.
        {"sound behind the video", true, 20, Case::AfterChunks, 9, 9, 5},
        {"inside a block of sound", true, 20, Case::InsideChunk, 7, 7, 4},
        {"sound and video side by side", true, 20, Case::AfterChunks, 20, 20, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString full = root.file(QStringLiteral("full.avi"));
        CrashRecord crash;
        ASSERT_NO_FATAL_FAILURE(WriteAvi(full, c.records, c.audio, &crash));
        const QByteArray body = crash.Body();
        const AviChunks chunks = ChunksOf(body);
        ASSERT_EQ(chunks.starts.size(), size_t(c.records));
        qsizetype cut = chunks.movieData;
        if (c.cut == Case::InsideChunk)
            cut = chunks.starts[size_t(c.chunk)] + 8 + chunks.sizes[size_t(c.chunk)] / 2;
        else if (c.cut == Case::AfterChunks)
            cut = size_t(c.chunk) < chunks.starts.size() ? chunks.starts[size_t(c.chunk)]
                                                         : body.size();
        const QByteArray left = body.left(cut);
        const QString path = root.file(QStringLiteral("crash.avi"));
        ASSERT_NO_FATAL_FAILURE(WriteFile(path, left));

        const ClipFinish finish = recording::FinishInterruptedClip(path);
        if (c.wholeRecords == 0) {
            EXPECT_EQ(finish, ClipFinish::Damaged);
            EXPECT_EQ(ReadFile(path), left); // left as it was
            continue;
        }
        ASSERT_EQ(finish, ClipFinish::Finished);
        // Byte for byte the clip of the writer closed after those records.
        const QString closed = root.file(QStringLiteral("closed.avi"));
        ASSERT_NO_FATAL_FAILURE(WriteAvi(closed, c.wholeRecords, c.audio));
        EXPECT_TRUE(ReadFile(path) == ReadFile(closed))
            << QFileInfo(path).size() << " bytes against " << QFileInfo(closed).size();
        const QJsonObject probe = ProbeVideo(path);
        EXPECT_EQ(probe["nb_frames"].toString().toInt(), c.frames);
        EXPECT_EQ(probe["nb_read_frames"].toString().toInt(), c.frames);
        EXPECT_NEAR(probe["duration"].toString().toDouble(), c.frames * 0.1, 0.001);
        const ReadBack read = ReadWithProgram(path);
        EXPECT_EQ(read.frames, c.frames);
        EXPECT_TRUE(read.lastFrameReads);
        // Once whole, it is left alone.
        EXPECT_EQ(recording::FinishInterruptedClip(path), ClipFinish::Whole);
    }
}

// The index entries of an AVI file: flags, offset and size of each chunk.
std::vector<std::array<uint32_t, 3>> IndexOf(const QByteArray& file)
{
    std::vector<std::array<uint32_t, 3>> out;
    const qsizetype at = file.lastIndexOf("idx1");
    if (at < 0)
        return out;
    const auto* p = reinterpret_cast<const uint8_t*>(file.constData());
    const auto le32 = [&](qsizetype i) {
        return uint32_t(p[i] | p[i + 1] << 8 | p[i + 2] << 16 | uint32_t(p[i + 3]) << 24);
    };
    for (qsizetype e = at + 8; e + 16 <= file.size(); e += 16)
        out.push_back({le32(e + 4), le32(e + 8), le32(e + 12)});
    return out;
}

// H.264 frames carry no key mark of their own in the file: the finished
// index marks the IDR frames, as the writer's index marks what its encoder
// called key frames (every tenth here).
TEST(InterruptedClip, H264KeyFramesAreThoseTheEncoderMarked)
{
    TempDataRoot root;
    const QString full = root.file(QStringLiteral("full.avi"));
    CrashRecord crash;
    ASSERT_NO_FATAL_FAILURE(WriteAvi(full, 30, false, &crash, QStringLiteral("H264")));
    const QString path = root.file(QStringLiteral("crash.avi"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, crash.Body()));
    ASSERT_EQ(recording::FinishInterruptedClip(path), ClipFinish::Finished);
    const auto finished = IndexOf(ReadFile(path));
    const auto written = IndexOf(ReadFile(full));
    ASSERT_GE(finished.size(), 20u);
    ASSERT_LE(finished.size(), written.size());
    int keys = 0;
    for (size_t i = 0; i < finished.size(); ++i) {
        EXPECT_EQ(finished[i], written[i]) << "entry " << i;
        keys += (finished[i][0] & 0x10) != 0;
    }
    EXPECT_GE(keys, 2);
    EXPECT_LT(keys, int(finished.size()));
    EXPECT_EQ(ProbeVideo(path)["nb_read_frames"].toString().toInt(), int(finished.size()));
}

TEST(InterruptedClip, WmvCutAnywhereIsFinishedAsTheWriterWouldHaveClosedIt)
{
    TempDataRoot root;
    const QString full = root.file(QStringLiteral("full.wmv"));
    CrashRecord crash;
    ASSERT_NO_FATAL_FAILURE(WriteWmv(full, 60, &crash));
    const QByteArray body = crash.Body();
    // The header object's size, then the data object's 50-byte header.
    const auto* p = reinterpret_cast<const uint8_t*>(body.constData());
    ASSERT_GT(body.size(), 30);
    const qsizetype header = qsizetype(p[16] | p[17] << 8 | p[18] << 16 | uint32_t(p[19]) << 24);
    ASSERT_GT(body.size(), header + 50 + 9 * 3200) << "the packets never reached the file";
    struct Case {
        const char* name;
        qsizetype cut;
        bool finished;
    } cases[] = {
        {"only the header", header + 50, false},
        {"inside a packet", header + 50 + 3200 * 8 + 1000, true},
        {"every flushed packet", body.size(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray left = body.left(c.cut);
        const QString path = root.file(QStringLiteral("crash.wmv"));
        ASSERT_NO_FATAL_FAILURE(WriteFile(path, left));
        const ClipFinish finish = recording::FinishInterruptedClip(path);
        if (!c.finished) {
            EXPECT_EQ(finish, ClipFinish::Damaged);
            EXPECT_EQ(ReadFile(path), left);
            continue;
        }
        ASSERT_EQ(finish, ClipFinish::Finished);
        EXPECT_FALSE(QFileInfo::exists(root.file(QStringLiteral(".crash.wmv.finishing"))));
        const QJsonObject probe = ProbeVideo(path);
        const int frames = probe["nb_read_frames"].toString().toInt();
        ASSERT_GT(frames, 3);
        // Byte for byte the clip of the writer closed after those frames.
        const QString closed = root.file(QStringLiteral("closed.wmv"));
        ASSERT_NO_FATAL_FAILURE(WriteWmv(closed, frames));
        EXPECT_TRUE(ReadFile(path) == ReadFile(closed))
            << QFileInfo(path).size() << " bytes against " << QFileInfo(closed).size();
        const QJsonObject closedProbe = ProbeVideo(closed);
        EXPECT_EQ(probe["format_duration"], closedProbe["format_duration"]);
        EXPECT_GT(probe["format_duration"].toString().toDouble(), (frames - 1) * 0.1 - 0.001);
        const ReadBack read = ReadWithProgram(path);
        EXPECT_NEAR(read.frames, frames, 1);
        EXPECT_TRUE(read.lastFrameReads);
        EXPECT_EQ(recording::FinishInterruptedClip(path), ClipFinish::Whole);
    }
}

// With sound, the finished clip keeps both streams' whole frames: the sound
// the writer's encoder still held at the crash is gone, as is its last frame
// cut short.
TEST(InterruptedClip, WmvWithSoundKeepsBothStreams)
{
    TempDataRoot root;
    CrashRecord crash;
    ASSERT_NO_FATAL_FAILURE(WriteWmv(root.file(QStringLiteral("full.wmv")), 60, &crash, true));
    const QString path = root.file(QStringLiteral("crash.wmv"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, crash.Body()));
    ASSERT_EQ(recording::FinishInterruptedClip(path), ClipFinish::Finished);
    const QJsonObject probe = QJsonDocument::fromJson(
        RunFfprobe({"-v", "error", "-count_packets", "-show_entries",
            "stream=codec_type,nb_read_packets:format=duration", "-of", "json", path}))
                                  .object();
    int video = 0;
    int audio = 0;
    for (const auto& stream : probe["streams"].toArray()) {
        const QJsonObject o = stream.toObject();
        (o["codec_type"].toString() == u"audio" ? audio : video)
            = o["nb_read_packets"].toString().toInt();
    }
    EXPECT_GT(video, 10);
    EXPECT_GT(audio, 5);
    // Ends a frame after its last frame, give or take the sound's last block.
    EXPECT_NEAR(probe["format"].toObject()["duration"].toString().toDouble(), video * 0.1, 0.3);
    const ReadBack read = ReadWithProgram(path);
    EXPECT_TRUE(read.lastFrameReads);
    EXPECT_EQ(recording::FinishInterruptedClip(path), ClipFinish::Whole);
}

// Files that only look like unfinished clips cannot be finished; finished
// clips and other files are not touched.
TEST(InterruptedClip, GarbageIsDamagedAndWholeClipsAreLeftAlone)
{
    TempDataRoot root;
    const QString avi = root.file(QStringLiteral("whole.avi"));
    ASSERT_NO_FATAL_FAILURE(WriteAvi(avi, 10, false));
    const QString wmv = root.file(QStringLiteral("whole.wmv"));
    ASSERT_NO_FATAL_FAILURE(WriteWmv(wmv, 10));
    CrashRecord crash;
    ASSERT_NO_FATAL_FAILURE(WriteAvi(root.file(QStringLiteral("c.avi")), 10, false, &crash));
    const QByteArray body = crash.Body();

    std::mt19937 random(7);
    QByteArray noise(65536, 0);
    for (char& b : noise)
        b = char(random());
    // The header of an unfinished AVI with its stream lists overwritten.
    QByteArray scrambledHeader = body;
    scrambledHeader.replace(24, 200, noise.left(200));
    // The header of an unfinished WMV, its objects overwritten.
    QByteArray wmvBytes = ReadFile(wmv);
    wmvBytes.replace(40, 64, QByteArray(64, char(0xFF)));
    // A movie list of noise: no whole frame.
    const qsizetype firstFrame = ChunksOf(body).movieData;
    QByteArray noisyFrames = body.left(firstFrame) + noise;

    struct Case {
        const char* name;
        QString file;
        QByteArray bytes; // written first unless empty
        ClipFinish expected;
    } cases[] = {
        {"noise named .avi", QStringLiteral("noise.avi"), noise, ClipFinish::Damaged},
        {"noise named .wmv", QStringLiteral("noise.wmv"), noise, ClipFinish::Damaged},
        {"scrambled stream lists", QStringLiteral("s.avi"), scrambledHeader, ClipFinish::Damaged},
        {"scrambled ASF objects", QStringLiteral("s.wmv"), wmvBytes, ClipFinish::Damaged},
        {"noise for frames", QStringLiteral("n.avi"), noisyFrames, ClipFinish::Damaged},
        {"a finished AVI", avi, {}, ClipFinish::Whole},
        {"a finished WMV", wmv, {}, ClipFinish::Whole},
        {"not a movie the finisher knows", QStringLiteral("x.mp4"), noise, ClipFinish::Whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QFileInfo(c.file).isAbsolute() ? c.file : root.file(c.file);
        if (!c.bytes.isEmpty()) {
            ASSERT_NO_FATAL_FAILURE(WriteFile(path, c.bytes));
        }
        const QByteArray before = ReadFile(path);
        EXPECT_EQ(recording::FinishInterruptedClip(path), c.expected);
        EXPECT_TRUE(ReadFile(path) == before);
    }
}

// A clip its writer is still writing is never finished under it, and the
// writer's own close then makes it whole.
TEST(InterruptedClip, ClipBeingWrittenIsLeftToItsWriter)
{
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("live.avi"));
    FakePeers peers;
    CMovieFile movie(peers);
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &kFormat, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, 0x80, 10),
        S_OK);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, i).data(), uint32_t(i * 100)), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo(path).size() > 20000; }, 10000));
    const qint64 before = QFileInfo(path).size();
    EXPECT_EQ(recording::FinishInterruptedClip(path), ClipFinish::Busy);
    // Untouched: the sizes are still the writer's placeholders, nothing was
    // cut (the writer may still be appending).
    const QByteArray after = ReadFile(path);
    EXPECT_EQ(after.mid(4, 4), QByteArray(4, char(0xFF)));
    EXPECT_GE(after.size(), before);
    EXPECT_FALSE(after.contains("idx1"));
    CClipEntry entry;
    entry.path = path;
    entry.LoadThumbnail();
    EXPECT_FALSE(entry.noThumbnail);
    movie.Close(false);
    EXPECT_EQ(ProbeVideo(path)["nb_frames"].toString().toInt(), 10);
}

// The clips pane's entries: an unfinished clip is finished when its
// thumbnail is made and shows its length; one that cannot be is damaged
// ("Data corrupted"). The file keeps its modification time.
TEST(InterruptedClip, ClipEntriesFinishOrMarkDamaged)
{
    TempDataRoot root;
    CrashRecord crash;
    ASSERT_NO_FATAL_FAILURE(WriteAvi(root.file(QStringLiteral("c.avi")), 30, false, &crash));
    const QByteArray body = crash.Body();
    CrashRecord wmvCrash;
    ASSERT_NO_FATAL_FAILURE(WriteWmv(root.file(QStringLiteral("c.wmv")), 60, &wmvCrash));
    QByteArray wmvHeaderOnly = wmvCrash.Body();
    const auto* p = reinterpret_cast<const uint8_t*>(wmvHeaderOnly.constData());
    wmvHeaderOnly.truncate(qsizetype(p[16] | p[17] << 8) + 50);
    wmvHeaderOnly.append(QByteArray(9000, 0)); // no packet
    struct Case {
        const char* name;
        QString file;
        QByteArray bytes;
        bool thumbnail;
        int64_t seconds;
    } cases[] = {
        {"unfinished AVI", QStringLiteral("a.avi"), body, true, 3},
        {"unfinished WMV", QStringLiteral("w.wmv"), wmvCrash.Body(), true, 0},
        {"AVI header and zeros", QStringLiteral("z.avi"),
            body.left(ChunksOf(body).movieData) + QByteArray(9000, 0), false, 0},
        {"WMV without a packet", QStringLiteral("z.wmv"), wmvHeaderOnly, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = root.file(c.file);
        ASSERT_NO_FATAL_FAILURE(WriteFile(path, c.bytes));
        const struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), old, 0), 0);
        CClipEntry entry;
        entry.path = path;
        entry.LoadThumbnail();
        EXPECT_EQ(!entry.thumbnail.isNull(), c.thumbnail);
        EXPECT_EQ(entry.noThumbnail, !c.thumbnail);
        if (c.seconds > 0) {
            EXPECT_EQ(entry.duration, c.seconds);
        }
        struct stat st { };
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    }
}

} // namespace
} // namespace interrupted_clip_cases
