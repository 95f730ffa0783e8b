// Clip entries: the thumbnail size rule and durations, and thumbnails made
// from JPEG snapshots, zkd clips and movies (checked against ffmpeg).
#include "recording/ClipEntry.h"
#include "platform/errors/Errors.h"
#include "platform/paths/ClipAttributes.h"
#include "recording/MovieFile.h"
#include "tests/recording/ClipSourceTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/recording/ZkdTestClip.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

using namespace zk;
using namespace zk::test;

namespace {

// A thumbnail is 100 rows high and its width is cut down, not rounded: 1920 x 1080 gives 177.7, so
// 177. Wide pictures count as fields and get their height doubled (704 x 240 becomes 704 x 480, so
// 146), while 320 x 480 gets its width doubled. The neighbours 640/639 x 288 and 320/321 x 480 pin
// the limits, and a zero side gives 0.
TEST(ClipThumbnailRule, Sizes)
{
    struct Case {
        int width;
        int height;
        int thumbWidth;
    } cases[] = {
        {704, 240, 146}, // a field: 704 x 480
        {320, 240, 133},
        {480, 480, 133}, // square counts as 4:3
        {720, 240, 150},
        {320, 480, 133}, // half width: 640 x 480
        {640, 288, 111}, // just wide enough to be a field
        {639, 288, 221}, // not a field
        {321, 480, 66},
        {1920, 1080, 177},
        {0, 240, 0},
        {320, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clip::ThumbnailWidth(c.width, c.height), c.thumbWidth)
            << c.width << "x" << c.height;
}

// The input is in units of 100 ns, ten million to a second. Halves round up, so 15,000,000 gives 2
// while one unit less gives 1, and even 0 is shown as one second.
TEST(ClipThumbnailRule, DurationsRoundToAtLeastOneSecond)
{
    struct Case {
        int64_t hns;
        int64_t seconds;
    } cases[] = {
        {0, 1},
        {4000000, 1}, // 0.4 s
        {14999999, 1},
        {15000000, 2},
        {25000000, 3}, // 2.5 s
        {36000000000, 3600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clip::DurationSeconds(c.hns), c.seconds) << c.hns;
}

// Every test gets a data root of its own, so the same file names can't meet between tests.
class ClipThumbnail : public ::testing::Test {
protected:
    QString Path(const QString& name) const { return root.file(name); }
    // Sets nothing but the path, so whatever else a test finds in the entry was put there by
    // LoadThumbnail or by the test itself.
    static CClipEntry Entry(const QString& path)
    {
        CClipEntry entry;
        entry.path = path;
        return entry;
    }

    TempDataRoot root;
};

TEST_F(ClipThumbnail, JpegSnapshot)
{
    const QString path = Path(QStringLiteral("cam1/snap.jpg"));
    QDir().mkpath(Path(QStringLiteral("cam1")));
    ASSERT_TRUE(
        ForkFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080", "-frames:v", "1", path}));
    CClipEntry entry = Entry(path);
    // A wrong duration is planted to prove that loading an image resets it to 0.
    entry.duration = 7;
    EXPECT_TRUE(entry.LoadThumbnail());
    EXPECT_TRUE(entry.isImage);
    EXPECT_EQ(entry.duration, 0);
    EXPECT_EQ(entry.thumbWidth, 177);
    EXPECT_EQ(entry.thumbHeight, 100);
    EXPECT_EQ(entry.thumbnail.size(), QSize(177, 100));
    // Once made, never again.
    EXPECT_FALSE(entry.LoadThumbnail());
}

// A JPEG whose frame header claims 65,535 x 65,535: refused before any
// picture of that size is allocated.
TEST_F(ClipThumbnail, JpegClaimingAHugeSizeIsRefused)
{
    const QString small = Path(QStringLiteral("small.jpg"));
    ASSERT_TRUE(ForkFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1", small}));
    QFile in(small);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray bytes = in.readAll();
    // The baseline frame header: FF C0, length, precision, height, width.
    const qsizetype sof = bytes.indexOf(QByteArray("\xFF\xC0", 2));
    // Index 0 is excluded as well as -1, because a JPEG starts with another marker.
    ASSERT_GT(sof, 0);
    // Offsets 5 to 8 from the marker are the two height and two width bytes; all set to FF they
    // read 65,535 each. At four bytes a pixel that picture would need about 17 GB.
    for (int i = 5; i < 9; ++i)
        bytes[sof + i] = char(0xFF);
    const QString huge = Path(QStringLiteral("huge.jpg"));
    QFile out(huge);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    // Closing flushes the bytes to disk before the entry reads the file.
    out.close();
    CClipEntry entry = Entry(huge);
    EXPECT_FALSE(entry.LoadThumbnail());
    EXPECT_TRUE(entry.thumbnail.isNull());
    EXPECT_TRUE(entry.isImage);
}

// 4,000 identical bytes are no movie. The entry still learns the file size, is marked as having no
// thumbnail, and a second call reports nothing new.
TEST_F(ClipThumbnail, SmallMoviesHaveNoThumbnail)
{
    const QString wmv = Path(QStringLiteral("short.wmv"));
    QFile file(wmv);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4000, '\x30'));
    file.close();
    CClipEntry entry = Entry(wmv);
    EXPECT_FALSE(entry.LoadThumbnail());
    EXPECT_TRUE(entry.noThumbnail);
    EXPECT_EQ(entry.size, 4000u);
    EXPECT_FALSE(entry.LoadThumbnail());
}

// The thumbnail is ffmpeg's first picture scaled to 100 rows, whether the
// clip opens through the clip source (MP4) or the AVI reader.
TEST_F(ClipThumbnail, MovieThumbnailMatchesFfmpeg)
{
    struct Case {
        const char* name;
        QStringList codec;
    } cases[] = {
        {"clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "15"}},
        {"clip.avi", {"-c:v", "mjpeg", "-q:v", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString clip = Path(QLatin1String(c.name));
        // 38 pictures at 15 a second, chosen so that the duration has a fraction to round.
        ASSERT_TRUE(MakeTestClip(clip, 640, 480, 15, 38, c.codec));
        CClipEntry entry = Entry(clip);
        EXPECT_TRUE(entry.LoadThumbnail());
        ASSERT_EQ(entry.thumbnail.size(), QSize(133, 100));
        EXPECT_EQ(entry.duration, 3); // 38 / 15 = 2.53 s
        EXPECT_FALSE(entry.hasAudio);
        EXPECT_FALSE(entry.isImage);

        const QString raw = Path(QStringLiteral("first.bgra"));
        ASSERT_TRUE(ForkFfmpeg({"-i", clip, "-frames:v", "1", "-vf", "scale=133:100:flags=area",
            "-pix_fmt", "bgra", "-f", "rawvideo", raw}));
        QFile reference(raw);
        ASSERT_TRUE(reference.open(QIODevice::ReadOnly));
        const QByteArray bytes = reference.readAll();
        ASSERT_EQ(bytes.size(), 133 * 100 * 4);
        // On a little-endian machine RGB32 lies in memory as blue, green, red and a filler byte,
        // the same order as ffmpeg's bgra, so the two can be compared byte by byte.
        const QImage thumb = entry.thumbnail.convertToFormat(QImage::Format_RGB32);
        double sum = 0;
        for (int y = 0; y < 100; ++y) {
            const auto* ours = reinterpret_cast<const uint8_t*>(thumb.constScanLine(y));
            const auto* theirs = reinterpret_cast<const uint8_t*>(bytes.constData()) + y * 133 * 4;
            for (int x = 0; x < 133 * 4; ++x) {
                // The fourth byte is filler on one side and alpha on the other, so it doesn't
                // count.
                if (x % 4 == 3)
                    continue;
                const double d = double(ours[x]) - double(theirs[x]);
                sum += d * d;
            }
        }
        const double mse = sum / (133.0 * 100 * 3);
        // Equal pictures would divide by zero, so 100 stands for them. The limit of 30 dB allows a
        // mean square error of about 65, roughly 8 levels per colour value.
        const double psnr = mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
        EXPECT_GE(psnr, 30.0);
    }
}

// An AVI whose RIFF size is off by one is corrupt: no thumbnail, and none
// tried again.
TEST_F(ClipThumbnail, CorruptAviIsNeverTriedAgain)
{
    const QString avi = Path(QStringLiteral("bad.avi"));
    ASSERT_TRUE(MakeTestClip(avi, 320, 240, 15, 20, {"-c:v", "mjpeg"}));
    QFile file(avi);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray head = file.read(8);
    ASSERT_EQ(head.left(4), QByteArray("RIFF"));
    // Byte 4 is the lowest byte of the little-endian RIFF size. If it is 255 the cast wraps it to
    // 0, which still changes the size.
    head[4] = char(uint8_t(head[4]) + 1);
    // The read moved the position to 8; without the seek the changed head would overwrite the
    // bytes after it.
    file.seek(0);
    file.write(head);
    file.close();
    CClipEntry entry = Entry(avi);
    EXPECT_FALSE(entry.LoadThumbnail());
    EXPECT_TRUE(entry.noThumbnail);
    EXPECT_TRUE(entry.thumbnail.isNull());
}

// A movie that is being written is put off, not given up. While the lock is held the first load
// reports a change, inUse, and the second reports none; once the descriptor is closed the same
// entry loads its picture and clears both inUse and growing.
TEST_F(ClipThumbnail, MovieHeldByAWriter)
{
    const QString mp4 = Path(QStringLiteral("growing.mp4"));
    ASSERT_TRUE(MakeTestClip(mp4, 320, 240, 15, 15, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    const int fd = ::open(QFile::encodeName(mp4).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The lock lives as long as this descriptor, so the close further down is what lets the entry
    // read the movie.
    ASSERT_TRUE(LockForWriting(fd));
    CClipEntry entry = Entry(mp4);
    entry.growing = true;
    EXPECT_TRUE(entry.LoadThumbnail());
    EXPECT_TRUE(entry.inUse);
    EXPECT_TRUE(entry.thumbnail.isNull());
    EXPECT_FALSE(entry.LoadThumbnail());
    EXPECT_TRUE(entry.inUse);
    ::close(fd);
    EXPECT_TRUE(entry.LoadThumbnail());
    EXPECT_FALSE(entry.inUse);
    EXPECT_FALSE(entry.growing);
    EXPECT_EQ(entry.thumbnail.size(), QSize(133, 100));
}

// A zkd clip written by the clip writer, rebuilt with a second of audio
// records before its first picture.
void WriteAudioFirstZkd(const QString& written, const QString& path)
{
    FakePeers peers;
    CMovieFile movie(peers);
    constexpr int kW = 160;
    constexpr int kH = 120;
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    ASSERT_EQ(movie.OpenWrite(40000, 40000, written, &format, nullptr, {}, QStringLiteral("H264"),
                  80, 0, 0x80, 10),
        S_OK);
    for (int i = 0; i < 20; ++i) {
        const auto frame = TestFrame(kW, kH, i * 9);
        ASSERT_EQ(movie.AddVideoFrame(frame.data(), uint32_t(i * 40)), S_OK);
    }
    // The clip must be closed before it is read back for the rebuild.
    movie.Close(false);
    const ReadClipResult clip = ReadClip(written);
    ASSERT_TRUE(clip.parsed);
    // The new header joins an audio format to the video format of the written clip, so its
    // pictures still decode.
    ZkdTestClip rebuilt(40000, TestPcmFormat(8000, 1, 16), clip.clip.videoFormat);
    // 25 records at 0 to 960 ms. At 8,000 Hz, 16-bit mono, 640 bytes are exactly the 40 ms between
    // two records.
    for (uint32_t t = 0; t < 1000; t += 40)
        rebuilt.Add(zkd::kFlagAudio, t, 640);
    // The original records move back by the same second, so times keep rising across the join.
    for (const ReadRecord& record : clip.records)
        rebuilt.Add(record.flags, record.time + 1000, record.payload);
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(reinterpret_cast<const char*>(rebuilt.bytes.data()), qint64(rebuilt.bytes.size()));
}

// The first clip makes the loader pass 25 audio records before it meets a picture. The second has
// no video at all: no thumbnail is made, but hasAudio is set and noThumbnail stays clear, unlike
// for the corrupt and the tiny movie.
TEST_F(ClipThumbnail, ZkdClips)
{
    const QString audioFirst = Path(QStringLiteral("audiofirst.zkd"));
    WriteAudioFirstZkd(Path(QStringLiteral("written.zkd")), audioFirst);
    CClipEntry entry = Entry(audioFirst);
    EXPECT_TRUE(entry.LoadThumbnail());
    EXPECT_EQ(entry.thumbnail.size(), QSize(133, 100));
    EXPECT_TRUE(entry.hasAudio);
    EXPECT_GE(entry.duration, 1);

    ZkdTestClip audioOnly(40000, TestPcmFormat(8000, 1, 16));
    for (uint32_t i = 0; i < 40; ++i)
        audioOnly.Add(zkd::kFlagAudio, i * 40, 640);
    const QString audioPath = Path(QStringLiteral("audio.zkd"));
    QFile out(audioPath);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(
        reinterpret_cast<const char*>(audioOnly.bytes.data()), qint64(audioOnly.bytes.size()));
    out.close();
    CClipEntry silent = Entry(audioPath);
    EXPECT_FALSE(silent.LoadThumbnail());
    EXPECT_TRUE(silent.thumbnail.isNull());
    EXPECT_TRUE(silent.hasAudio);
    EXPECT_FALSE(silent.noThumbnail);
}

} // namespace
