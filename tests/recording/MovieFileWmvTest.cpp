// WMV clips of the clip writer read back by ffprobe: container and codecs,
// frame counts and durations, key frames by time, the slow-clip clock, the
// audio offset and write failures.

#include "app/RegistryHelpers.h"
#include "platform/errors/Errors.h"
#include "recording/MovieFile.h"
#include "recording/WmProfile.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <unistd.h>

using namespace zk;
using namespace zk::test;

namespace {

// Runs ffprobe on the clip and returns its JSON report. Output that is not JSON parses to an empty
// object, so lookups in the callers give empty values and their expectations fail instead of
// crashing.
QJsonObject Probe(const QString& path, const QStringList& what)
{
    return QJsonDocument::fromJson(
        RunFfprobe(QStringList {"-of", "json"} + what + QStringList {path}))
        .object();
}

// Takes the first stream whose codec_type matches. An empty object means the clip has no such
// stream, and the audio checks rely on that.
QJsonObject StreamOf(const QJsonObject& probe, const QString& type)
{
    for (const auto& s : probe["streams"].toArray()) {
        if (s.toObject()["codec_type"].toString() == type)
            return s.toObject();
    }
    return {};
}

// The packet times (ms) of the first stream of a type ("v", "a").
std::vector<double> PacketTimesMs(const QString& path, const char* type)
{
    std::vector<double> out;
    const QJsonObject probe = Probe(path,
        {"-select_streams", QStringLiteral("%1:0").arg(QLatin1String(type)), "-show_entries",
            "packet=pts_time"});
    for (const auto& p : probe["packets"].toArray())
        out.push_back(p.toObject()["pts_time"].toString().toDouble() * 1000);
    return out;
}

WAVEFORMATEX Pcm(uint32_t rate, uint16_t bits, uint16_t channels)
{
    // Bytes of one sample across the channels: 16-bit mono gives 2, 8-bit mono gives 1. Record
    // multiplies by it to size its audio blocks.
    const uint16_t align = uint16_t(bits / 8 * channels);
    return {WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 18};
}

// What a recording feeds the writer.
struct Recording {
    int width = 320;
    int height = 240;
    uint32_t intervalUs = 33333; // camera and recording
    int frames = 300;
    const WAVEFORMATEX* audio = nullptr;
    // Positive values start the audio later; negative ones drop that much from its beginning, as
    // the AudioOffset cases expect.
    int audioOffsetMs = 0;
    // 1 is a profile with video only, 2 one with audio as well; Record derives from it which
    // result AddAudio must give.
    int streams = 2;
    uint32_t sendEveryUs = 0; // how often the camera sends a picture (0: intervalUs)
    int keyFrameSeconds = 8;
};

// Opens the clip, feeds it synthetic pictures and matching audio, and closes it. The first failing
// HRESULT is returned at once without closing, so a caller that expects a failure has to close the
// movie itself.
HRESULT Record(CMovieFile& movie, const QString& path, const Recording& r)
{
    const BITMAPINFOHEADER format = MakeRgb32Header(r.width, r.height);
    wm::WmProfile profile;
    profile.streams = r.streams;
    // The rate comes from the nominal interval, not from sendEveryUs, so a test can make the
    // profile's rate differ from the real spacing of the pictures.
    profile.framesPerSecond = 1000000.0 / r.intervalUs;
    profile.keyFrameSeconds = r.keyFrameSeconds;
    const uint32_t everyUs = r.sendEveryUs ? r.sendEveryUs : r.intervalUs;
    const HRESULT open = movie.OpenWmv(
        path, &format, r.audio, r.intervalUs, r.audioOffsetMs, &profile, 0x80, r.intervalUs);
    if (open != S_OK)
        return open;
    std::vector<uint8_t> block;
    uint64_t audioFrames = 0;
    for (int i = 0; i < r.frames; ++i) {
        // Computed from the index each time, so truncation does not add up. At 33333 us frame 30
        // is at 999 ms, where adding 33 ms per frame would give 990. The 64-bit product keeps long
        // recordings from wrapping.
        const auto timeMs = uint32_t(uint64_t(i) * everyUs / 1000);
        const HRESULT hr = movie.AddVideoFrame(TestFrame(r.width, r.height, i).data(), timeMs);
        if (hr != S_OK)
            return hr;
        if (r.audio) {
            // The audio that belongs up to the next frame.
            const uint64_t due = uint64_t(i + 1) * r.intervalUs * r.audio->nSamplesPerSec / 1000000;
            // Only the samples not yet sent are added, which spreads the rounding over the blocks.
            // At 8000 Hz and 33333 us the totals due are 266, 533 and 799, so the blocks hold 266,
            // 267 and 266 samples.
            block.assign(size_t(due - audioFrames) * r.audio->nBlockAlign, 0x10);
            audioFrames = due;
            // A profile without an audio stream takes no audio.
            const HRESULT audio
                = block.empty() ? S_OK : movie.AddAudio(block.data(), uint32_t(block.size()));
            // With one stream AddAudio must refuse the block, and any other result becomes
            // E_UNEXPECTED. An empty block counts as S_OK, so a video-only recording with audio
            // needs intervals long enough for at least one sample.
            if (audio != (r.streams > 1 ? S_OK : E_FAIL))
                return E_UNEXPECTED;
        }
    }
    // The result of closing is passed on, so an S_OK from Record covers finishing the clip as well
    // as feeding it.
    return movie.Close(false);
}

} // namespace

TEST(MovieFileWmv, StreamsFramesAndDuration)
{
    TempDataRoot root;
    FakePeers peers;
    const WAVEFORMATEX pcm = Pcm(8000, 16, 1);
    const WAVEFORMATEX pcm8 = Pcm(8000, 8, 1);
    struct Case {
        const char* name;
        const WAVEFORMATEX* audio;
        int streams;
        // Audio is expected only when the clip has an audio format and the profile has a stream
        // for it; the last two cases each take one of these away.
        bool audioStream;
    } cases[] = {
        {"audio", &pcm, 2, true},
        {"8-bit audio", &pcm8, 2, true},
        {"no audio format", nullptr, 2, false},
        {"video-only profile", &pcm, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMovieFile movie(peers);
        const QString path = root.file(QStringLiteral("clip.wmv"));
        Recording r;
        r.audio = c.audio;
        r.streams = c.streams;
        ASSERT_EQ(Record(movie, path, r), S_OK);
        EXPECT_EQ(movie.Status(), 0);

        // -count_frames makes ffprobe decode the streams and fill nb_read_frames, so the count
        // below is of frames that were read, not a number from the header.
        const QJsonObject probe = Probe(path, {"-count_frames", "-show_streams", "-show_format"});
        EXPECT_EQ(probe["format"].toObject()["format_name"].toString(), QStringLiteral("asf"));
        const QJsonObject video = StreamOf(probe, QStringLiteral("video"));
        EXPECT_EQ(video["codec_name"].toString(), QStringLiteral("wmv2"));
        EXPECT_EQ(video["width"].toInt(), 320);
        EXPECT_EQ(video["height"].toInt(), 240);
        EXPECT_NEAR(video["nb_read_frames"].toString().toInt(), 300, 2);
        const double duration = probe["format"].toObject()["duration"].toString().toDouble();
        // 300 frames 33.333 ms apart make 10 seconds.
        EXPECT_NEAR(duration, 10.0, 0.5);
        const QJsonObject audio = StreamOf(probe, QStringLiteral("audio"));
        EXPECT_EQ(!audio.isEmpty(), c.audioStream);
        if (c.audioStream) {
            EXPECT_EQ(audio["codec_name"].toString(), QStringLiteral("wmav2"));
            EXPECT_EQ(audio["sample_rate"].toString(), QStringLiteral("8000"));
            EXPECT_EQ(audio["channels"].toInt(), 1);
        }
        // ffmpeg decodes the whole clip without an error.
        EXPECT_TRUE(RunFfmpeg({"-v", "error", "-i", path, "-f", "null", "-"}));
    }
}

// The key frames of the profile's interval come in seconds of the pictures'
// times, whatever rate the camera's settings name; and the rate control says
// nothing of a large picture at the default bit rate.
TEST(MovieFileWmv, KeyFramesFollowTheTimeAndTheRateControlStaysQuiet)
{
    // av_log_set_callback takes a plain function pointer, so the lambda cannot capture; a static
    // counter is reachable without that. It is atomic because libav may log from whichever thread
    // calls it.
    static std::atomic<int> rateLines {0};
    av_log_set_callback([](void* avcl, int level, const char* format, va_list args) {
        // The search is in the format string, not the finished text, so the argument list is still
        // unread when it goes on to the default callback.
        if (format && (std::strstr(format, "rc buffer underflow")
                || std::strstr(format, "max bitrate possibly too small")))
            ++rateLines;
        av_log_default_callback(avcl, level, format, args);
    });
    TempDataRoot root;
    FakePeers peers;
    const struct {
        const char* name;
        uint32_t sendEveryUs;
        int width;
        int height;
    } cases[] = {
        {"10 fps on a 30 fps clip", 100000, 320, 240},
        {"5 fps", 200000, 320, 240},
        {"30 fps", 33333, 320, 240},
        {"1280 x 720 at 10 fps", 100000, 1280, 720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback stays installed across the cases, so the count starts again for each one.
        rateLines = 0;
        CMovieFile movie(peers);
        const QString path = root.file(QStringLiteral("keys.wmv"));
        Recording r;
        r.width = c.width;
        r.height = c.height;
        r.sendEveryUs = c.sendEveryUs;
        // Nine seconds of pictures, whatever the spacing: 90 at 100000 us, 45 at 200000 us. With a
        // key frame every 2 s they fall near 0, 2, 4, 6 and 8 s, which leaves one to spare over
        // the four required below.
        r.frames = int(9000000 / c.sendEveryUs);
        r.keyFrameSeconds = 2;
        r.streams = 1;
        ASSERT_EQ(Record(movie, path, r), S_OK);
        const QJsonObject probe = Probe(path,
            {"-select_streams", "v:0", "-show_entries", "packet=pts_time,flags"});
        std::vector<double> keys;
        for (const auto& p : probe["packets"].toArray()) {
            // ffprobe starts a packet's flags with K when it is a key frame.
            if (p.toObject()["flags"].toString().startsWith(u'K'))
                keys.push_back(p.toObject()["pts_time"].toString().toDouble());
        }
        ASSERT_GE(keys.size(), 4u);
        EXPECT_NEAR(keys.front(), 0.0, 0.01);
        // A key frame can only fall on a picture, so the gap may be off by one picture interval
        // plus 10 ms of rounding: 0.21 s at 5 fps.
        for (size_t i = 1; i < keys.size(); ++i)
            EXPECT_NEAR(keys[i] - keys[i - 1], 2.0, c.sendEveryUs * 1e-6 + 0.01) << keys[i];
        EXPECT_LE(rateLines.load(), 1);
    }
    // The callback is global to the process, so later tests would otherwise log through this one.
    av_log_set_callback(av_log_default_callback);
}

TEST(MovieFileWmv, SlowClipsKeepTheScaledClock)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    const QString path = root.file(QStringLiteral("slow.wmv"));
    Recording r;
    // sendEveryUs stays 0, so the writer is given the times 0, 1000, up to 9000 ms, and the
    // packets are expected at 0, 500, up to 4500 ms.
    r.intervalUs = 1000000;
    r.frames = 10;
    ASSERT_EQ(Record(movie, path, r), S_OK);

    // Frames 1 s apart play 500 ms apart, and the video is described at 2
    // frames per second.
    const std::vector<double> times = PacketTimesMs(path, "v");
    ASSERT_EQ(times.size(), 10u);
    // Times are compared with the first packet's, so a constant start offset in the container does
    // not matter.
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(times[i] - times[0], double(i) * 500, 2) << i;
    const QJsonObject video = StreamOf(Probe(path, {"-show_streams"}), QStringLiteral("video"));
    EXPECT_EQ(video["r_frame_rate"].toString(), QStringLiteral("2/1"));
}

TEST(MovieFileWmv, AudioOffset)
{
    TempDataRoot root;
    FakePeers peers;
    const WAVEFORMATEX pcm = Pcm(8000, 16, 1);
    struct Case {
        int offsetMs;
        double firstAudioMs; // relative to the first video packet
        double audioLostMs; // audio missing at the end of the clip's audio
    } cases[] = {{0, 0, 0}, {-500, 0, 500}, {300, 300, 0}};
    // Set by the case with offset 0, which therefore has to stay first; the others measure their
    // loss against it.
    double fullAudioMs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsetMs);
        CMovieFile movie(peers);
        const QString path = root.file(QStringLiteral("offset.wmv"));
        Recording r;
        r.frames = 90;
        r.audio = &pcm;
        r.audioOffsetMs = c.offsetMs;
        ASSERT_EQ(Record(movie, path, r), S_OK);
        const std::vector<double> video = PacketTimesMs(path, "v");
        const std::vector<double> audio = PacketTimesMs(path, "a");
        ASSERT_FALSE(video.empty());
        ASSERT_GE(audio.size(), 2u);
        // Blocks of one frame interval: the first one written starts at
        // or up to one block after the offset.
        const double first = audio.front() - video.front();
        EXPECT_GE(first, c.firstAudioMs - 2);
        EXPECT_LE(first, c.firstAudioMs + 35);
        // The span of audio packets shrinks by what was skipped.
        const double span = audio.back() - audio.front();
        if (c.offsetMs == 0)
            fullAudioMs = span;
        EXPECT_NEAR(fullAudioMs - span, c.audioLostMs, 260); // one wmav2 frame at 8 kHz
    }
}

TEST(MovieFileWmv, WriteFailureIsAFailureStatus)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    std::atomic<int64_t> written {0};
    constexpr int64_t kRoom = 60000;
    // Stands in for a disk with 60000 bytes left. The write that reaches the limit is cut short:
    // with 59000 written, a request for 4096 stores 1000, and the next call fails with ENOSPC.
    movie.SetFileWriteSeamForTesting([&](int fd, const uint8_t* data, size_t size) -> ssize_t {
        const int64_t room = kRoom - written.load();
        if (room <= 0) {
            errno = ENOSPC;
            return -1;
        }
        const ssize_t n = ::write(fd, data, std::min<size_t>(size, size_t(room)));
        if (n > 0)
            written += n;
        return n;
    });
    const QString path = root.file(QStringLiteral("full.wmv"));
    Recording r;
    const HRESULT hr = Record(movie, path, r);
    EXPECT_NE(hr, S_OK);
    EXPECT_EQ(movie.Status(), TopBitError(ERROR_DISK_FULL));
    // Later frames fail at once.
    EXPECT_EQ(movie.AddVideoFrame(TestFrame(320, 240, 1).data(), 99000), E_FAIL);
    // The seam refers to `written`, which is declared after `movie` and so destroyed before it;
    // the clip has to be closed while the counter still exists. Closing must also leave the
    // disk-full status in place.
    movie.Close(false);
    EXPECT_EQ(movie.Status(), TopBitError(ERROR_DISK_FULL));
}

TEST(MovieFileWmv, ProfilesFromTheSettings)
{
    TempDataRoot root;
    const QString exportKey = QStringLiteral("Clips\\Export");
    struct Case {
        const char* name;
        int storedWidth; // -1: not stored
        int storedHeight;
        int clipWidth;
        int clipHeight;
        int width;
        int height;
    } cases[] = {
        {"nothing stored", -1, -1, 320, 240, 320, 240},
        {"a stored size", 352, 288, 320, 240, 352, 288},
        {"too narrow", 60, 288, 320, 240, 320, 240},
        {"wide clip stored 240 high", 0, 0, 640, 240, 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored values carry over from case to case, so the case with nothing stored has to come
        // first.
        if (c.storedWidth >= 0) {
            SetRegDword(kRegistryRoot, exportKey, QStringLiteral("wm_xres"), DWORD(c.storedWidth));
            SetRegDword(kRegistryRoot, exportKey, QStringLiteral("wm_yres"), DWORD(c.storedHeight));
        }
        const wm::WmProfile p
            = wm::CreateExportProfile(kRegistryRoot, 1, 12.5, c.clipWidth, c.clipHeight);
        // A stored width of 60 rejects the pair as a whole: the height falls back to the clip's
        // 240 too, not to the stored 288. With 0 x 0 stored the clip's size is used, and 640 x 240
        // becomes 640 x 480.
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.framesPerSecond, 12.5);
        EXPECT_EQ(p.videoBitRate, 196608);
        EXPECT_EQ(p.keyFrameSeconds, 8);
    }

    // A camera's "Clips" values, the frame rate of its interval.
    const QString camera = QStringLiteral("Cameras\\cam");
    SetRegDword(
        kRegistryRoot, camera + QStringLiteral("\\Clips"), QStringLiteral("wm_vbitrate"), 500000);
    SetRegDword(
        kRegistryRoot, camera + QStringLiteral("\\Clips"), QStringLiteral("wm_aformat"), DWORD(-1));
    // The interval here counts units of 100 ns, unlike the microseconds of the writer: 400000 is
    // 40 ms, hence the 25 frames per second below. No size is stored for the camera, so the 640 x
    // 480 passed in stands.
    const wm::WmProfile p = wm::CreateWebcastProfile(
        kRegistryRoot, camera, QStringLiteral("Clips"), 2, 400000, 640, 480);
    EXPECT_EQ(p.streams, 2);
    EXPECT_EQ(p.videoBitRate, 500000);
    EXPECT_EQ(p.framesPerSecond, 25.0);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    // Stored as an unsigned DWORD, the value has to come back as a signed -1.
    EXPECT_EQ(p.audioFormat, -1);
    // Audio as the clip's: the catalogue's rate for 8 kHz mono is below what
    // the encoder takes; 44.1 kHz stereo has its own.
    EXPECT_EQ(wm::AudioBitRate(p, 8000, 1), 24000);
    EXPECT_EQ(wm::AudioBitRate(p, 44100, 2), 160000);
}

// What a killed recording leaves (the file as it is before the close: no
// index, the header's sizes not final) still plays what reached it.
TEST(MovieFileWmv, UnfinishedClipReadsTheFramesWritten)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    const QString path = root.file(QStringLiteral("live.wmv"));
    const QString copy = root.file(QStringLiteral("killed.wmv"));
    const BITMAPINFOHEADER format = MakeRgb32Header(320, 240);
    wm::WmProfile profile;
    ASSERT_EQ(movie.OpenWmv(path, &format, nullptr, 100000, 0, &profile, 0x80, 100000), S_OK);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(320, 240, i).data(), uint32_t(i * 100)), S_OK);
    // Copied while the clip is still open. Accepted frames may not have reached the file yet,
    // which is why the count below is a range and not exactly 100.
    ASSERT_TRUE(QFile::copy(path, copy));
    movie.Close(false);

    const QJsonObject probe = Probe(copy, {"-count_frames", "-show_streams"});
    const int frames
        = StreamOf(probe, QStringLiteral("video"))["nb_read_frames"].toString().toInt();
    EXPECT_GE(frames, 50);
    EXPECT_LE(frames, 100);
    CMovieFile reader(peers);
    ASSERT_EQ(reader.OpenRead(copy), S_OK);
    std::vector<uint8_t> frame(320 * 240 * 4);
    // Frame 10 lies well inside the 50 frames the copy must hold at least, so our own reader must
    // find it without the finished index.
    EXPECT_EQ(reader.ReadFrame(10, frame.data()), S_OK);
}
