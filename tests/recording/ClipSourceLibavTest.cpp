// The clip playback source on clips that libavformat reads, against files and
// decodes made by ffmpeg: frame accuracy by time, stream facts, recordings
// whose writer was killed, damaged and hostile files, and several sources on
// several threads.

#include "recording/ClipFrameReader.h"
#include "recording/ClipSource.h"

#include "platform/errors/Errors.h"
#include "tests/recording/ClipSourceTestSupport.h"
#include "tests/recording/CodecTestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <sys/wait.h>
#include <thread>

using namespace zk;
using namespace zk::test;

namespace {

// Every clip of the media table has this size and length. With key frames at most 12 apart, 48
// frames span several groups, so reads have to seek into the middle of a clip. At 25 fps a clip
// lasts 1.92 s, at 30 fps 1.6 s.
constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFrames = 48;
// Times are counted in units of 100 ns, ten million to the second.
constexpr int64_t kSecondHns = 10000000;

// The file name is also the key by which Path finds the row. The arguments are encoder options
// only; size, rate and frame count are handed to MakeTestClip separately.
struct MediaCase {
    const char* file;
    int fps;
    QStringList args;
};

// Every container and codec the source reads beside zkd; gop 12.
const std::vector<MediaCase>& MediaCases()
{
    // The order matters to TimeRule, which takes h264.mp4 by its index, 3. New rows go after it,
    // or that index has to move along.
    static const std::vector<MediaCase> cases = {
        {"mjpeg.avi", 25, {"-c:v", "mjpeg", "-q:v", "3"}},
        {"xvid.avi", 30, {"-c:v", "mpeg4", "-vtag", "XVID", "-g", "12", "-q:v", "3"}},
        {"h264.avi", 25, {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p"}},
        {"h264.mp4", 30, {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p"}},
        {"h264.mov", 25, {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p"}},
        {"wmv2.wmv", 25, {"-c:v", "wmv2", "-g", "12", "-q:v", "3"}},
        {"mpeg2.mpg", 25, {"-c:v", "mpeg2video", "-g", "12", "-q:v", "3"}},
        {"h264.m2t", 30, {"-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p", "-f", "mpegts"}},
        {"flv1.flv", 25, {"-g", "12", "-q:v", "3"}},
    };
    return cases;
}

// Start of frame n, rounded to the nearest unit: frame 7 at 30 fps gives 2333333, a third of a
// unit before its exact start. A fraction lands inside a frame's interval: 7.5 gives 2500000, the
// middle of frame 7.
int64_t TimeOfFrame(double n, int fps)
{
    return int64_t(std::llround(n * double(kSecondHns) / fps));
}

// The tests share one temporary folder for the whole suite, so a clip is encoded once and reused
// by later tests. Edited copies need names outside the media table, since writing over a table
// clip would change what the other tests read.
class ClipSourceLibav : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Damaged files are read on purpose; the library need not say so.
        s_logLevel = av_log_get_level();
        // The level is global to the library, so the earlier value is kept and put back in
        // TearDownTestSuite for other suites in the same program.
        av_log_set_level(AV_LOG_FATAL);
        s_dir = std::make_unique<QTemporaryDir>();
    }
    static void TearDownTestSuite()
    {
        // Destroying the folder object deletes the folder and every clip in it, so no path from
        // Path is usable after this.
        s_dir.reset();
        av_log_set_level(s_logLevel);
    }
    // A file of the test's temporary folder; a clip of the media table is
    // made the first time it is asked for.
    static QString Path(const char* name)
    {
        const QString path = s_dir->filePath(QString::fromUtf8(name));
        // A name outside the table matches no row and only yields a path; the caller then creates
        // the file, or leaves it missing on purpose as with none.avi. The threads of
        // FourSourcesOnFourThreads each ask for a different name, so no two of them encode the
        // same clip at once.
        for (const MediaCase& c : MediaCases()) {
            if (std::strcmp(c.file, name) == 0 && !QFileInfo::exists(path)) {
                // EXPECT rather than ASSERT, because ASSERT can't be used in a function that
                // returns a value. After a failure the path is still returned, and the caller's
                // own checks on the file fail next.
                EXPECT_TRUE(MakeTestClip(path, kW, kH, c.fps, kFrames, c.args)) << name;
            }
        }
        return path;
    }

    static std::unique_ptr<QTemporaryDir> s_dir;
    static int s_logLevel;
};
int ClipSourceLibav::s_logLevel = 0;
std::unique_ptr<QTemporaryDir> ClipSourceLibav::s_dir;

std::vector<int> SampledFrames()
{
    // Frames on both sides of the multiples of 12, where key frames are due, and the first and
    // last two of the clip: the places where a seek is most easily off by one.
    std::vector<int> frames = {0, 1, 11, 12, 13, 23, 24, 25, 35, 36, kFrames - 2, kFrames - 1};
    // The fixed seed gives the same extra frames on every run, so a failure can be repeated. An
    // extra may equal a listed frame, which merely reads it twice.
    std::mt19937 random(1234);
    for (int i = 0; i < 4; ++i)
        frames.push_back(int(random() % kFrames));
    // Read out of order, so reads seek backwards and forwards.
    std::shuffle(frames.begin(), frames.end(), random);
    return frames;
}

TEST_F(ClipSourceLibav, FrameAtTimeIsFfmpegsFrame)
{
    for (const MediaCase& c : MediaCases()) {
        SCOPED_TRACE(c.file);
        // ffmpeg's own decode of the same file is the yardstick, not the generated pattern, so
        // coding losses are in both pictures and cancel out.
        const auto reference = ReferenceFrames(Path(c.file), kW, kH);
        ASSERT_EQ(reference.size(), size_t(kFrames));
        CClipSource source;
        ASSERT_EQ(source.Open(Path(c.file)), S_OK);
        ASSERT_EQ(source.OutputFormat().biWidth, kW);
        ASSERT_EQ(source.OutputFormat().biHeight, kH);
        std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
        for (const int n : SampledFrames()) {
            SCOPED_TRACE(n);
            // Asking for the middle of the interval keeps container rounding out of the test:
            // frame 7 at 25 fps is shown from 0.28 to 0.32 s and is read at 0.30 s, so a timestamp
            // a millisecond off can't select a neighbour.
            if (source.ReadFrameAtTime(picture.data(), TimeOfFrame(n + 0.5, c.fps)) != S_OK) {
                // One unreadable frame is recorded and skipped, so the remaining samples still
                // show whether the fault is isolated. Comparing the buffer would only judge the
                // previous picture.
                ADD_FAILURE() << "no frame";
                continue;
            }
            const double own = PsnrBottomUpVsTopDown(picture.data(), reference[size_t(n)], kW, kH);
            // 40 dB stands for a root mean square error of about 2.5 of 255, which leaves room for
            // colour conversion differences.
            EXPECT_GE(own, 40.0);
            if (n > 0) {
                // Neighbouring frames can be alike enough to pass the 40 dB bar, so the right
                // frame must also beat the one before and the one after. The first and last frames
                // have only one neighbour.
                EXPECT_GT(
                    own, PsnrBottomUpVsTopDown(picture.data(), reference[size_t(n - 1)], kW, kH));
            }
            if (n + 1 < kFrames) {
                EXPECT_GT(
                    own, PsnrBottomUpVsTopDown(picture.data(), reference[size_t(n + 1)], kW, kH));
            }
        }
    }
}

// The frame whose display interval [pts, next pts) holds the time.
TEST_F(ClipSourceLibav, TimeRule)
{
    const MediaCase& c = MediaCases()[3]; // h264.mp4, 30 fps
    const auto reference = ReferenceFrames(Path(c.file), kW, kH);
    ASSERT_EQ(reference.size(), size_t(kFrames));
    CClipSource source;
    ASSERT_EQ(source.Open(Path(c.file)), S_OK);
    // Worked in units: frame 7 starts at 2333333, and 1000 units (0.1 ms) earlier frame 6 is still
    // showing. The clip ends at 48 / 30 s = 16000000; 15999000 is still frame 47, while 16000000
    // itself already fails. Times before the start give frame 0 instead of failing.
    struct Case {
        const char* name;
        int64_t time;
        int frame; // -1: E_FAIL
    } cases[] = {
        {"before the first frame", -kSecondHns, 0},
        {"at 0", 0, 0},
        {"at a frame's start", TimeOfFrame(7, 30), 7},
        {"just before a frame's start", TimeOfFrame(7, 30) - 1000, 6},
        {"at a key frame", TimeOfFrame(24, 30), 24},
        {"just before the end", TimeOfFrame(kFrames, 30) - 1000, kFrames - 1},
        {"at the end", TimeOfFrame(kFrames, 30), -1},
        {"past the end", TimeOfFrame(kFrames + 20, 30), -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Refilled for each case, so the check after a failed read sees only what that read did
        // and not an earlier picture.
        std::vector<uint8_t> picture(source.OutputFormat().biSizeImage, 0xA5);
        const HRESULT hr = source.ReadFrameAtTime(picture.data(), k.time);
        if (k.frame < 0) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_TRUE(std::all_of(picture.begin(), picture.end(), [](uint8_t b) {
                return b == 0xA5;
            })) << "a failed read wrote the destination";
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        double psnr = 0;
        // Searching all 48 references makes a failure name the frame that was really delivered.
        EXPECT_EQ(BestMatch(picture.data(), reference, kW, kH, &psnr), size_t(k.frame));
        EXPECT_GE(psnr, 40.0);
    }
}

TEST_F(ClipSourceLibav, StreamFactsTable)
{
    struct Extra {
        const char* file;
        QStringList args; // complete ffmpeg arguments before the output
        int width;
        int height;
        double fps;
        double seconds;
        bool audio;
        // custom.wmv is expected to report true although its arguments ask for no interlaced
        // coding, the same answer a closed source gives. The plain MPEG-2 and MP4 rows expect
        // false.
        bool interlaced;
        // Width after the pixel shape is applied, with the height unchanged: pal.mpg stores 720 x
        // 576 with pixels of 16:15, and 720 * 16 / 15 = 768.
        int displayWidth;
        // Rows that leave this out expect 0, the answer for a file without the custom rate tag.
        // The tag doesn't alter the frame rate: custom.wmv carries 15 and still reports 25 fps.
        int customFrameRate = 0;
    };
    const QString src = QStringLiteral("testsrc2=size=320x240:rate=25");
    const std::vector<Extra> extras = {
        {"audio.mp4",
            {"-f", "lavfi", "-i", src, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                "-frames:v", "25", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                "aac", "-shortest"},
            320, 240, 25, 1.0, true, false, 320},
        {"interlaced.mpg",
            {"-f", "lavfi", "-i", src, "-frames:v", "25", "-c:v", "mpeg2video", "-flags",
                "+ilme+ildct", "-top", "1"},
            320, 240, 25, 1.0, false, true, 320},
        {"progressive.mpg", {"-f", "lavfi", "-i", src, "-frames:v", "25", "-c:v", "mpeg2video"},
            320, 240, 25, 1.0, false, false, 320},
        {"pal.mpg",
            {"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-frames:v", "10", "-vf",
                "setsar=16/15", "-c:v", "mpeg2video"},
            720, 576, 25, 0.4, false, false, 768},
        {"custom.wmv",
            {"-f", "lavfi", "-i", src, "-frames:v", "25", "-c:v", "wmv2", "-metadata",
                "WM/CustomFrameRate=15"},
            320, 240, 25, 1.0, false, true, 320, 15},
    };
    for (const Extra& e : extras) {
        SCOPED_TRACE(e.file);
        // These names are not in the media table, so Path makes nothing and the clip is written
        // here; ffmpeg takes the output path as its last argument.
        ASSERT_TRUE(ForkFfmpeg(e.args + QStringList {Path(e.file)}));
        CClipSource source;
        ASSERT_EQ(source.Open(Path(e.file)), S_OK);
        EXPECT_EQ(source.FrameRect().Width(), e.width);
        EXPECT_EQ(source.FrameRect().Height(), e.height);
        EXPECT_NEAR(source.FramesPerSecond(), e.fps, 0.01);
        EXPECT_NEAR(double(source.Duration()) / kSecondHns, e.seconds, 0.1);
        EXPECT_EQ(source.HasAudio(), e.audio);
        EXPECT_EQ(source.Interlaced(), e.interlaced);
        EXPECT_EQ(source.DisplayRect().Width(), e.displayWidth);
        EXPECT_EQ(source.DisplayRect().Height(), e.height);
        EXPECT_EQ(source.CustomFrameRate(), e.customFrameRate);
    }
    // Every clip of the accuracy table: its length, rate and no audio.
    for (const MediaCase& c : MediaCases()) {
        SCOPED_TRACE(c.file);
        CClipSource source;
        ASSERT_EQ(source.Open(Path(c.file)), S_OK);
        EXPECT_NEAR(source.FramesPerSecond(), c.fps, 0.01);
        // One frame of tolerance, since containers differ in whether the last frame's display time
        // counts: for 30 fps that is 16000000 give or take 333333.
        EXPECT_NEAR(double(source.Duration()), double(TimeOfFrame(kFrames, c.fps)),
            double(TimeOfFrame(1, c.fps)));
        EXPECT_FALSE(source.HasAudio());
        EXPECT_EQ(source.OutputFormat().biBitCount, 32);
        EXPECT_EQ(source.OutputFormat().biSizeImage, uint32_t(kW * kH * 4));
    }
}

TEST_F(ClipSourceLibav, UnknownExtensionIsProbed)
{
    const QString renamed = Path("renamed.dat");
    // QFile::copy refuses to overwrite, so a copy left by an earlier repetition in the same folder
    // would make it fail.
    QFile::remove(renamed);
    ASSERT_TRUE(QFile::copy(Path("h264.mp4"), renamed));
    CClipSource source;
    ASSERT_EQ(source.Open(renamed), S_OK);
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
    EXPECT_EQ(source.ReadFrameAtTime(picture.data(), TimeOfFrame(3.5, 30)), S_OK);
}

// ffmpeg records and is killed partway: no index, no trailer.
TEST_F(ClipSourceLibav, InterruptedRecordingsOpenAndTheirLastFrameReads)
{
    // Paced recordings grow slowly, so the kill lands close to the wanted size. The long one runs
    // unpaced, as it must pass the scanned tail by 4 MiB before it is killed.
    struct Case {
        const char* file;
        QStringList codec;
        bool realTime; // written at the frame rate
        qint64 killAtBytes;
    } cases[] = {
        {"killed.avi", {"-c:v", "mpeg4", "-vtag", "XVID", "-g", "12"}, true, 120000},
        {"killed.wmv", {"-c:v", "wmv2", "-g", "12"}, true, 120000},
        // Longer than the duration scan reads of its end.
        {"killed_long.avi", {"-c:v", "mjpeg", "-q:v", "1"}, false,
            clip::kTailScanBytes + (4 << 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = Path(c.file);
        const QStringList pace = c.realTime ? QStringList {"-re"} : QStringList {};
        // The pacing option belongs to the input and has to stand before it. Ten minutes of source
        // keeps ffmpeg from finishing before the kill, and flushing every packet makes the size on
        // disk follow what was encoded.
        const int pid = StartFfmpeg(pace
            + QStringList {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "600"}
            + c.codec + QStringList {"-flush_packets", "1", path});
        ASSERT_GT(pid, 0);
        // Killed once enough is on disk.
        while (QFileInfo(path).size() < c.killAtBytes) {
            int status = 0;
            // With WNOHANG, 0 means the child is still running. Without this check an ffmpeg that
            // failed at once would leave the loop waiting for a size that never comes.
            ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "ffmpeg ended early";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        // Waiting for the killed child reaps it and makes sure that the file has stopped growing
        // before its packets are counted.
        int status = 0;
        ::waitpid(pid, &status, 0);

        // The recording has no final frame count to trust, so ffprobe counts by reading every
        // packet, independently of the source under test.
        const QByteArray counted = RunFfprobe({"-v", "error", "-count_packets", "-show_entries",
            "stream=nb_read_packets", "-of", "csv=p=0", path});
        const int written = counted.trimmed().toInt();
        // Unreadable ffprobe output converts to 0 and stops here. More than 12 packets also means
        // the recording goes beyond its first group of pictures.
        ASSERT_GT(written, 12);
        CClipSource source;
        ASSERT_EQ(source.Open(path), S_OK);
        EXPECT_NEAR(double(source.Duration()), double(TimeOfFrame(written, 25)),
            double(TimeOfFrame(2, 25)));
        // With 100 packets the frames are 0 to 99, and written - 1.5 = 98.5 falls in the middle of
        // frame 98, the last but one.
        std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
        // The last packet may be cut short; the one before it is whole.
        EXPECT_EQ(source.ReadFrameAtTime(picture.data(), TimeOfFrame(written - 1.5, 25)), S_OK);
        // Read after the one near the end, so the source must also find its way back without an
        // index.
        EXPECT_EQ(source.ReadFrameAtTime(picture.data(), TimeOfFrame(1.5, 25)), S_OK);
    }
}

// Opens, then reads at a few times; every result is a clear one.
void OpenAndRead(const QString& path, HRESULT* openResult)
{
    // The open's result goes out through the pointer because the ASSERT checks below need a
    // function returning void. A failed open is no test failure here; each caller decides which
    // results it accepts.
    CClipSource source;
    *openResult = source.Open(path);
    if (FAILED(*openResult))
        return;
    const BITMAPINFOHEADER& out = source.OutputFormat();
    // Checked before the buffer is allocated, so a damaged header can't ask for absurd amounts: at
    // the limit a picture takes 8192 * 8192 * 4 bytes, 256 MiB.
    ASSERT_LE(out.biWidth, 8192);
    ASSERT_LE(out.biHeight, 8192);
    // One byte more than the frame needs, as a guard: it must still hold 0x5A after every read,
    // successful or not.
    std::vector<uint8_t> picture(out.biSizeImage + 1, 0x5A);
    // The start, the middle, the last unit and one second past the end. If the reported duration
    // is 0 the third time is -1, which the source must take as well.
    for (const int64_t t : {int64_t(0), source.Duration() / 2, source.Duration() - 1,
             source.Duration() + kSecondHns}) {
        const HRESULT hr = source.ReadFrameAtTime(picture.data(), t);
        // What the picture shows isn't checked, since a damaged clip may decode to anything; the
        // call only has to return one of the two results and stay within the buffer.
        EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << hr;
        EXPECT_EQ(picture.back(), 0x5A) << "written past the frame";
    }
}

TEST_F(ClipSourceLibav, TruncatedFiles)
{
    for (const MediaCase& c : MediaCases()) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> whole = ReadBytes(Path(c.file));
        // From a cut within or just after the headers to a file that lacks only its last 7 bytes.
        // Each clip has to be longer than 2000 bytes, as the copy below takes that many from its
        // start.
        for (const size_t keep : {size_t(100), size_t(2000), whole.size() / 2, whole.size() - 7}) {
            SCOPED_TRACE(keep);
            // The suffix is kept, so the cut file goes the same way through the open as the whole
            // one. Each round overwrites the last.
            const QString cut = Path("cut.") + QFileInfo(Path(c.file)).suffix();
            WriteBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(keep)));
            HRESULT hr = S_OK;
            OpenAndRead(cut, &hr);
            EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << hr;
        }
    }
}

// Replaces every 32-bit little-endian `from` at the given byte alignment
// after `marker` (within `span` bytes) by `to`.
void Patch32(std::vector<uint8_t>& bytes, const char* marker, size_t skip, uint32_t value)
{
    // Writes the value, low byte first, `skip` bytes after the end of each occurrence of the
    // marker: 65535 becomes FF FF 00 00. The loop's bound keeps all four bytes inside the file,
    // and a marker that isn't found changes nothing.
    const std::string m(marker);
    for (size_t i = 0; i + m.size() + skip + 4 <= bytes.size(); ++i) {
        if (std::equal(m.begin(), m.end(), bytes.begin() + ptrdiff_t(i))) {
            for (int b = 0; b < 4; ++b)
                bytes[i + m.size() + skip + size_t(b)] = uint8_t(value >> (8 * b));
        }
    }
}
// The counterpart for MP4, whose numbers are stored high byte first. Only two bytes are written,
// so whatever follows the field stays as it was.
void Patch16Be(std::vector<uint8_t>& bytes, const char* marker, size_t skip, uint16_t value)
{
    const std::string m(marker);
    for (size_t i = 0; i + m.size() + skip + 2 <= bytes.size(); ++i) {
        if (std::equal(m.begin(), m.end(), bytes.begin() + ptrdiff_t(i))) {
            bytes[i + m.size() + skip] = uint8_t(value >> 8);
            bytes[i + m.size() + skip + 1] = uint8_t(value);
        }
    }
}

// ASF headers edited to declare play durations no clip has (100 ns units as
// 64 unsigned bits; the demuxer makes microseconds of them, too many to count
// again in 100 ns units as 64 signed bits): the declared length is unknown,
// so the clip is measured and gives the length of the clip it was made from.
TEST_F(ClipSourceLibav, HugeDeclaredDurations)
{
    // The ASF file properties object; its play duration follows the file's
    // id, size, date and packet count.
    const uint8_t properties[] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4,
        0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    const std::vector<uint8_t> clip = ReadBytes(Path("wmv2.wmv"));
    const auto at = std::search(clip.begin(), clip.end(), std::begin(properties),
        std::end(properties));
    ASSERT_NE(at, clip.end());
    // From the start of the object: its id 16 bytes, its size 8, the file id 16, then file size,
    // date and packet count of 8 each, 64 in all.
    const size_t playDuration = size_t(at - clip.begin()) + 64;
    CClipSource plain;
    ASSERT_EQ(plain.Open(Path("wmv2.wmv")), S_OK);
    const int64_t measured = plain.Duration();
    // 48 frames at 25 fps are 19200000 units, with 0.2 s allowed. This makes sure the length used
    // as the yardstick below is itself right.
    ASSERT_NEAR(double(measured), double(kFrames) * kSecondHns / 25, kSecondHns / 5.0);
    // The first is about 1.8e19 units, or 1.8e18 microseconds, which still fits 64 signed bits;
    // ten times that doesn't, as the limit is about 9.2e18. The second, about 1.4e19, fails the
    // same way without being near the unsigned maximum.
    for (const uint64_t declared : {~uint64_t(0) - 15, uint64_t(0xC) << 60}) {
        SCOPED_TRACE(declared);
        std::vector<uint8_t> bytes = clip;
        for (int b = 0; b < 8; ++b)
            bytes[playDuration + size_t(b)] = uint8_t(declared >> (8 * b));
        const QString edited = Path("long.wmv");
        WriteBytes(edited, bytes);
        CClipSource source;
        ASSERT_EQ(source.Open(edited), S_OK);
        EXPECT_NEAR(double(source.Duration()), double(measured), kSecondHns / 5.0);
    }
}

// Headers edited to 65,535 x 65,535: a raw AVI (the size is the header's
// only) must fail the open; coded streams either fail or give frames of the
// size the open reported.
TEST_F(ClipSourceLibav, HugeFrameSizesInHeaders)
{
    ASSERT_TRUE(
        MakeTestClip(Path("raw.avi"), 32, 24, 25, 4, {"-c:v", "rawvideo", "-pix_fmt", "bgr24"}));
    struct Case {
        const char* file;
        bool mustFail;
    } cases[] = {{"raw.avi", true}, {"mjpeg.avi", false}, {"h264.mp4", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<uint8_t> bytes = ReadBytes(Path(c.file));
        const QString suffix = QFileInfo(Path(c.file)).suffix();
        if (suffix == QLatin1String("avi")) {
            // The skip of 4 steps over the chunk's size field, which follows its name; the second
            // number is the offset within the header structure.
            Patch32(bytes, "avih", 4 + 32, 65535); // dwWidth
            Patch32(bytes, "avih", 4 + 36, 65535); // dwHeight
            Patch32(bytes, "strf", 4 + 4, 65535); // biWidth
            Patch32(bytes, "strf", 4 + 8, 65535); // biHeight
        } else {
            // After the entry's type come 6 reserved bytes, a 2-byte reference index and 16 more
            // bytes before the width, hence 24; the height follows directly.
            Patch16Be(bytes, "avc1", 24, 65535); // sample entry width
            Patch16Be(bytes, "avc1", 26, 65535); // and height
            Patch16Be(bytes, "tkhd", 4 + 76, 65535); // track width (16.16)
            Patch16Be(bytes, "tkhd", 4 + 80, 65535);
        }
        const QString edited = Path("huge.") + suffix;
        WriteBytes(edited, bytes);
        HRESULT hr = S_OK;
        OpenAndRead(edited, &hr);
        // For the coded clips either result will do: OpenAndRead has already checked the reported
        // size and the guard byte.
        if (c.mustFail) {
            EXPECT_EQ(hr, E_FAIL);
        }
    }
}

TEST_F(ClipSourceLibav, RandomBytesUnderEveryExtension)
{
    // One generator runs through the whole list, so each extension gets different bytes, and the
    // same ones on every run.
    std::mt19937 random(77);
    for (const char* ext : {"avi", "mp4", "mov", "wmv", "asf", "mpg", "mpeg", "m2t", "mts", "vob",
             "mod", "flv", "dat", "zkd"}) {
        SCOPED_TRACE(ext);
        std::vector<uint8_t> bytes(65536);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        const QString path = Path("random.") + QString::fromUtf8(ext);
        WriteBytes(path, bytes);
        HRESULT hr = S_OK;
        OpenAndRead(path, &hr);
        // Any failure code is accepted, not just E_FAIL, as a file may be turned down for more
        // than one reason; success codes other than S_OK are not.
        EXPECT_TRUE(hr == S_OK || hr == E_FAIL || hr < 0) << hr;
    }
}

TEST_F(ClipSourceLibav, MissingFileFailsAndCloseResetsEverything)
{
    CClipSource source;
    EXPECT_EQ(source.Open(Path("none.avi")), TopBitError(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(source.IsOpen());
    ASSERT_EQ(source.Open(Path("mpeg2.mpg")), S_OK);
    // Set to the opposite of what is expected after Close, so the check below proves a reset and
    // not merely an untouched default.
    source.SetFlip(false);
    source.Close();
    EXPECT_FALSE(source.IsOpen());
    EXPECT_TRUE(source.Flip());
    EXPECT_TRUE(source.Interlaced());
    EXPECT_EQ(source.Duration(), 0);
    // Full clip size, so that a read which wrongly delivered a picture would fail the check
    // without overrunning the buffer.
    std::vector<uint8_t> picture(size_t(kW) * kH * 4);
    EXPECT_EQ(source.ReadFrameAtTime(picture.data(), 0), E_FAIL);
}

// Top-down output when flip is cleared: the rows in the reference's order.
TEST_F(ClipSourceLibav, FlipClearedWritesTopDown)
{
    const auto reference = ReferenceFrames(Path("mjpeg.avi"), kW, kH);
    ASSERT_EQ(reference.size(), size_t(kFrames));
    CClipSource source;
    ASSERT_EQ(source.Open(Path("mjpeg.avi")), S_OK);
    source.SetFlip(false);
    std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
    ASSERT_EQ(source.ReadFrameAtTime(picture.data(), TimeOfFrame(5.5, 25)), S_OK);
    // Turned upside down it is the reference's frame 5.
    std::vector<uint8_t> flipped(picture.size());
    // Row 0 goes to row 239 and row 239 to row 0, because the comparison helper expects its first
    // picture bottom-up.
    for (int y = 0; y < kH; ++y)
        std::copy_n(picture.begin() + ptrdiff_t(y) * kW * 4, kW * 4,
            flipped.begin() + ptrdiff_t(kH - 1 - y) * kW * 4);
    EXPECT_GE(PsnrBottomUpVsTopDown(flipped.data(), reference[5], kW, kH), 40.0);
}

// ffmpeg's frame averaged over 2 x 2 pixels.
std::vector<uint8_t> HalfSize(const std::vector<uint8_t>& full)
{
    std::vector<uint8_t> out(size_t(kW / 2) * (kH / 2) * 4);
    for (int y = 0; y < kH / 2; ++y) {
        for (int x = 0; x < kW / 2; ++x) {
            for (size_t b = 0; b < 4; ++b) {
                // Byte b of the pixel dx, dy within the 2 x 2 block, widened to int because four
                // bytes add up to as much as 1020.
                const auto at = [&](int dx, int dy) {
                    return int(full[(size_t(2 * y + dy) * kW + size_t(2 * x + dx)) * 4 + b]);
                };
                // Adding 2 before dividing by 4 rounds to nearest: 10, 11, 11 and 11 sum to 43,
                // and 45 / 4 gives 11 where plain division would give 10.
                out[(size_t(y) * (kW / 2) + size_t(x)) * 4 + b]
                    = uint8_t((at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) / 4);
            }
        }
    }
    return out;
}

// Time 0 is the first picture also when it comes from the opening's own
// decode, before and after other reads; with an output size the frames come
// out at that size, averaged down from the decoded picture. Over a clip of
// each kind of timing: intra-only, reordered, and not starting at 0.
TEST_F(ClipSourceLibav, TimeZeroAndSmallerOutputs)
{
    for (const MediaCase& c : MediaCases()) {
        if (std::strcmp(c.file, "mjpeg.avi") != 0 && std::strcmp(c.file, "h264.mp4") != 0
            && std::strcmp(c.file, "h264.m2t") != 0)
            continue;
        SCOPED_TRACE(c.file);
        const auto reference = ReferenceFrames(Path(c.file), kW, kH);
        ASSERT_EQ(reference.size(), size_t(kFrames));
        CClipSource source;
        ASSERT_EQ(source.Open(Path(c.file)), S_OK);
        std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
        // The read at 11.5 moves the decoder away from the start, so the second read at 0 can't
        // simply repeat the state left by the open. Converted to an index, 11.5 is frame 11.
        for (const double frame : {0.0, 11.5, 0.0}) {
            SCOPED_TRACE(frame);
            ASSERT_EQ(source.ReadFrameAtTime(picture.data(), TimeOfFrame(frame, c.fps)), S_OK);
            EXPECT_GE(
                PsnrBottomUpVsTopDown(picture.data(), reference[size_t(frame)], kW, kH), 40.0);
        }

        // The size is changed on an open source that has already been read, and the format must
        // follow at once: 160 x 120 x 4 is 76800 bytes, so the buffer is sized anew from it.
        source.SetOutputSize(kW / 2, kH / 2);
        EXPECT_EQ(source.OutputFormat().biWidth, kW / 2);
        EXPECT_EQ(source.OutputFormat().biHeight, kH / 2);
        ASSERT_EQ(source.OutputFormat().biSizeImage, uint32_t(kW / 2 * kH / 2 * 4));
        std::vector<uint8_t> small(source.OutputFormat().biSizeImage);
        for (const int n : {5, 0, 30}) {
            SCOPED_TRACE(n);
            ASSERT_EQ(source.ReadFrameAtTime(small.data(), TimeOfFrame(n + 0.5, c.fps)), S_OK);
            const double own = PsnrBottomUpVsTopDown(
                small.data(), HalfSize(reference[size_t(n)]), kW / 2, kH / 2);
            // The bar is lower than at full size, as the source's averaging need not match
            // HalfSize to the last digit. Beating the next frame is what pins down the frame
            // number.
            EXPECT_GE(own, 30.0);
            EXPECT_GT(own,
                PsnrBottomUpVsTopDown(
                    small.data(), HalfSize(reference[size_t(n + 1)]), kW / 2, kH / 2));
        }
        // Zero for both sizes returns to the decoded size, so the first, full-size buffer fits
        // again.
        source.SetOutputSize(0, 0);
        EXPECT_EQ(source.OutputFormat().biWidth, kW);
        ASSERT_EQ(source.ReadFrameAtTime(picture.data(), TimeOfFrame(7.5, c.fps)), S_OK);
        EXPECT_GE(PsnrBottomUpVsTopDown(picture.data(), reference[7], kW, kH), 40.0);
    }
}

TEST_F(ClipSourceLibav, FourSourcesOnFourThreads)
{
    const char* files[] = {"h264.mp4", "mjpeg.avi", "wmv2.wmv", "mpeg2.mpg"};
    std::vector<std::thread> threads;
    // Each thread adds only to its own element, so no lock is needed, and the counts are read
    // after the joins.
    std::vector<int> good(4, 0);
    for (int i = 0; i < 4; ++i) {
        // The index is captured by copy because the loop goes on changing it; the captured
        // references stay valid since all threads are joined before the function ends.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round) {
                CClipSource source;
                if (source.Open(Path(files[i])) != S_OK)
                    return;
                std::vector<uint8_t> picture(source.OutputFormat().biSizeImage);
                // n takes 0, 7, 14, 21, 28 and 35: six reads a round, twelve in two rounds. Times
                // are reckoned at 25 fps for every file; the last, 1.42 s, still lies inside the
                // 1.6 s of the 30 fps clip.
                for (int n = 0; n < 40; n += 7)
                    good[size_t(i)]
                        += source.ReadFrameAtTime(picture.data(), TimeOfFrame(n + 0.5, 25)) == S_OK;
                source.Close();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(good[size_t(i)], 2 * 6) << files[i];
}

} // namespace
