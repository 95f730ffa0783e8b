// Opening clips for frame-by-frame reading: the RIFF structure check of AVI
// files, frames of AVIs made by ffmpeg against ffmpeg's own decoding, JPEG
// pictures and reads that fail.

#include "recording/MovieFile.h"
#include "recording/RiffCheck.h"
#include "recording/WmProfile.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QElapsedTimer>
#include <QImage>

#include <cmath>
#include <cstring>

using namespace zk;
using namespace zk::test;

namespace {

constexpr HRESULT kCorrupt = recording::kFileCorrupt;

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}

void Append(std::vector<uint8_t>& bytes, const char* fourcc, uint32_t size)
{
    bytes.insert(bytes.end(), fourcc, fourcc + 4);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(size >> (8 * i)));
}

// "RIFF" <size> "AVI " and the chunks (fourcc, payload size, pad byte).
struct Chunk {
    const char* fourcc;
    uint32_t size;
    bool pad;
};
std::vector<uint8_t> Riff(std::initializer_list<Chunk> chunks, int sizeDelta = 0)
{
    std::vector<uint8_t> bytes;
    Append(bytes, "RIFF", 0);
    bytes.insert(bytes.end(), {'A', 'V', 'I', ' '});
    for (const Chunk& c : chunks) {
        Append(bytes, c.fourcc, c.size);
        bytes.insert(bytes.end(), c.size + (c.pad ? 1 : 0), 0);
    }
    PutLe32(bytes, 4, uint32_t(int64_t(bytes.size()) - 8 + sizeDelta));
    return bytes;
}

// An interrupted recording: placeholder sizes, a movie list cut short.
std::vector<uint8_t> Interrupted(const char* listType)
{
    std::vector<uint8_t> bytes = Riff({{"JUNK", 16, false}});
    PutLe32(bytes, 4, 0xFFFFFFFF);
    Append(bytes, "LIST", 0xFFFFFFFF);
    bytes.insert(bytes.end(), listType, listType + 4);
    Append(bytes, "00dc", 8);
    bytes.insert(bytes.end(), 8, 0x55);
    return bytes;
}

// Bottom-up BGRA frames as ffmpeg decodes them.
std::vector<std::vector<uint8_t>> FfmpegFrames(const QString& path, int width, int height)
{
    const QString raw = path + QStringLiteral(".bgra");
    EXPECT_TRUE(RunFfmpeg({"-i", path, "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt",
        "bgra", "-vf", "vflip", raw}));
    const std::vector<uint8_t> all = ReadBytes(raw);
    const size_t frame = size_t(width) * size_t(height) * 4;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + frame <= all.size(); at += frame)
        frames.emplace_back(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + frame));
    return frames;
}

double PsnrDb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue; // alpha
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    const double mse = sum / double(n);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

TEST(MovieFileRead, RiffStructureCheck)
{
    TempDataRoot root;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        HRESULT expected;
    };
    std::vector<uint8_t> shortFile = Riff({{"JUNK", 4, false}});
    shortFile.resize(10);
    std::vector<uint8_t> pastEnd = Riff({{"JUNK", 4, false}, {"idx1", 64, false}});
    pastEnd.resize(pastEnd.size() - 10);
    PutLe32(pastEnd, 4, uint32_t(pastEnd.size() + 2));
    std::vector<uint8_t> zeroSize = Riff({{"JUNK", 4, false}});
    PutLe32(zeroSize, 4, 0);
    const Case cases[] = {
        {"valid", Riff({{"JUNK", 4, false}, {"LIST", 20, false}}), S_OK},
        {"size + 1", Riff({{"JUNK", 4, false}}, 1), kCorrupt},
        {"size - 1", Riff({{"JUNK", 4, false}}, -1), kCorrupt},
        {"zero size", zeroSize, kCorrupt},
        {"chunk past the end", pastEnd, kCorrupt},
        {"short file", shortFile, kCorrupt},
        {"odd chunk with its pad byte", Riff({{"JUNK", 3, true}, {"LIST", 4, false}}), S_OK},
        {"odd last chunk with its pad byte", Riff({{"JUNK", 4, false}, {"JUNK", 5, true}}), S_OK},
        {"odd last chunk without a pad byte", Riff({{"JUNK", 4, false}, {"JUNK", 5, false}}), S_OK},
        {"interrupted recording", Interrupted("movi"), S_OK},
        {"placeholder size without a movie list", Interrupted("odml"), kCorrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = root.file(QStringLiteral("riff.avi"));
        WriteBytes(path, c.bytes);
        EXPECT_EQ(recording::CheckRiffStructure(path), c.expected);
        if (c.expected == kCorrupt) {
            CMovieFile movie;
            EXPECT_EQ(movie.OpenRead(path), kCorrupt);
            EXPECT_FALSE(movie.IsOpen());
        }
    }
    EXPECT_EQ(recording::CheckRiffStructure(root.file(QStringLiteral("none.avi"))), E_ACCESSDENIED);
}

TEST(MovieFileRead, AviFramesAreFfmpegsFrames)
{
    TempDataRoot root;
    constexpr int kW = 176;
    constexpr int kH = 144;
    struct Case {
        const char* name;
        QStringList codec;
        int keyEvery;
    } cases[] = {
        {"mjpeg", {"-c:v", "mjpeg", "-q:v", "2"}, 1},
        {"xvid", {"-c:v", "mpeg4", "-vtag", "XVID", "-q:v", "2", "-g", "10"}, 10},
        {"h264", {"-c:v", "libx264", "-g", "10", "-crf", "10", "-bf", "0", "-sc_threshold", "0"},
            10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = root.file(QString::fromLatin1(c.name) + QStringLiteral(".avi"));
        ASSERT_TRUE(
            RunFfmpeg(QStringList {"-f", "lavfi", "-i",
                          QStringLiteral("testsrc=size=%1x%2:rate=10:duration=3").arg(kW).arg(kH)}
                + c.codec + QStringList {"-pix_fmt", "yuv420p", path}));
        const auto reference = FfmpegFrames(path, kW, kH);
        ASSERT_EQ(reference.size(), 30u);

        CMovieFile movie;
        ASSERT_EQ(movie.OpenRead(path), S_OK);
        EXPECT_EQ(movie.ReadHeader().biWidth, kW);
        EXPECT_EQ(movie.ReadHeader().biBitCount, 32);
        EXPECT_EQ(movie.ReadHeader().biSizeImage, uint32_t(kW * kH * 4));
        EXPECT_NEAR(movie.FramesPerSecond(), 10.0, 0.01);
        EXPECT_EQ(movie.FrameCount(), 30);
        std::vector<std::vector<uint8_t>> inOrder;
        for (int n = 0; n < 30; ++n) {
            std::vector<uint8_t> frame(size_t(kW) * kH * 4);
            const int calls = movie.AviDecodeCallsForTesting();
            ASSERT_EQ(movie.ReadFrame(n, frame.data()), S_OK) << n;
            // The frame after the last one read decodes only itself.
            EXPECT_EQ(movie.AviDecodeCallsForTesting() - calls, 1) << n;
            EXPECT_GE(PsnrDb(frame, reference[size_t(n)]), 40.0) << n;
            inOrder.push_back(std::move(frame));
        }
        // The same pixels whatever the order of the reads.
        for (const int n : {17, 3, 29, 0, 11, 12, 5}) {
            std::vector<uint8_t> frame(size_t(kW) * kH * 4);
            const int calls = movie.AviDecodeCallsForTesting();
            ASSERT_EQ(movie.ReadFrame(n, frame.data()), S_OK) << n;
            // An earlier or later frame decodes from its key frame.
            const int decoded = movie.AviDecodeCallsForTesting() - calls;
            if (n == 17) {
                EXPECT_EQ(decoded, c.keyEvery == 1 ? 1 : 8);
            }
            if (n == 12) {
                EXPECT_EQ(decoded, 1);
            }
            EXPECT_TRUE(frame == inOrder[size_t(n)]) << n;
        }
    }
}

// A 10 fps camera recorded on a 30 fps time base: two empty chunks after
// each picture. They count as time: the clip lasts as long as ffprobe says,
// every frame reads, and an empty one shows the picture before it.
TEST(MovieFileRead, AviEmptyChunksCountAsTime)
{
    TempDataRoot root;
    constexpr int kW = 160;
    constexpr int kH = 120;
    const struct {
        const char* name;
        QStringList codec;
    } cases[] = {
        {"mjpeg", {"-c:v", "mjpeg", "-q:v", "2"}},
        {"h264", {"-c:v", "libx264", "-g", "10", "-crf", "10", "-bf", "0", "-sc_threshold", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = root.file(QString::fromLatin1(c.name) + QStringLiteral("-gaps.avi"));
        ASSERT_TRUE(RunFfmpeg(QStringList {"-f", "lavfi", "-i",
                                  QStringLiteral("testsrc=size=%1x%2:rate=10:duration=3").arg(kW).arg(kH)}
            + c.codec + QStringList {"-pix_fmt", "yuv420p", "-r", "30", "-fps_mode", "passthrough", path}));
        const auto pictures = FfmpegFrames(path, kW, kH);
        ASSERT_EQ(pictures.size(), 30u);

        CMovieFile movie;
        ASSERT_EQ(movie.OpenRead(path), S_OK);
        EXPECT_NEAR(movie.FramesPerSecond(), 30.0, 0.01);
        // Pictures at samples 0, 3, ... 87: the last one ends at 88 / 30 s.
        EXPECT_EQ(movie.FrameCount(), 88);
        EXPECT_NEAR(double(movie.DurationHns()) * 1e-7, 88 / 30.0, 0.01);
        std::vector<uint8_t> frame(size_t(kW) * kH * 4);
        for (const int n : {0, 1, 2, 3, 44, 45, 87, 86, 10, 60}) {
            std::fill(frame.begin(), frame.end(), 0);
            ASSERT_EQ(movie.ReadFrame(n, frame.data()), S_OK) << n;
            EXPECT_GE(PsnrDb(frame, pictures[size_t(n / 3)]), 40.0) << n;
        }
        EXPECT_EQ(movie.ReadFrame(88, frame.data()), E_FAIL);
    }
}

// A clip the clip writer is still writing, read as the viewer reads it: its
// length is taken again as it grows (an AVI has no index until its end, a
// WMV's header no length), the frames written since read, and each frame
// shows the picture it shows in the finished clip. A 10 fps camera on the
// dialogs' 30 fps time base.
TEST(MovieFileRead, AClipBeingWrittenGrowsInItsReader)
{
    constexpr int kW = 320;
    constexpr int kH = 240;
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    for (const char* extension : {"avi", "wmv"}) {
        SCOPED_TRACE(extension);
        TempDataRoot root;
        FakePeers peers;
        CMovieFile writer(peers);
        const QString path = root.file(QStringLiteral("live.") + QLatin1String(extension));
        wm::WmProfile profile;
        ASSERT_EQ(QLatin1String(extension) == QLatin1String("avi")
                ? writer.OpenWrite(33333, 100000, path, &format, nullptr, {},
                    QStringLiteral("H264"), 0, 0, 0x80, 30)
                : writer.OpenWmv(path, &format, nullptr, 100000, 0, &profile, 0x80, 33333),
            S_OK);
        int sent = 0;
        const auto send = [&](int count) {
            for (int i = 0; i < count; ++i, ++sent)
                ASSERT_EQ(
                    writer.AddVideoFrame(TestFrame(kW, kH, sent * 5).data(), uint32_t(sent * 100)),
                    S_OK);
        };
        send(30);
        CMovieFile reader(peers);
        // The writer's thread and buffers put the pictures in the file.
        ASSERT_TRUE(WaitUntil(
            [&] { return reader.OpenRead(path) == S_OK && reader.DurationHns() >= 20000000; },
            20000, 50))
            << reader.DurationHns();
        // The clip list shows it while it is written.
        EXPECT_GE(peers.AddClipCalls(path), 1u);
        const int64_t opened = reader.DurationHns();
        const int32_t framesOpened = reader.FrameCount();
        send(30);
        ASSERT_TRUE(WaitUntil(
            [&] {
                reader.RefreshLength();
                return reader.DurationHns() >= opened + 25000000;
            },
            20000, 50))
            << opened << " then " << reader.DurationHns();
        ASSERT_GE(reader.FrameCount(), framesOpened + int(reader.FramesPerSecond() * 2.5));
        const int32_t probes[]
            = {framesOpened / 2, (framesOpened + reader.FrameCount()) / 2, reader.FrameCount() - 1};
        std::vector<std::vector<uint8_t>> growing;
        for (const int32_t n : probes) {
            std::vector<uint8_t> frame(size_t(kW) * kH * 4);
            ASSERT_EQ(reader.ReadFrame(n, frame.data()), S_OK) << n;
            growing.push_back(std::move(frame));
        }
        reader.Close(true);
        writer.Close(false);

        CMovieFile finished(peers);
        ASSERT_EQ(finished.OpenRead(path), S_OK);
        EXPECT_GE(finished.FrameCount(), probes[2] + 1);
        for (size_t i = 0; i < std::size(probes); ++i) {
            std::vector<uint8_t> frame(size_t(kW) * kH * 4);
            ASSERT_EQ(finished.ReadFrame(probes[i], frame.data()), S_OK) << probes[i];
            EXPECT_GE(PsnrDb(frame, growing[i]), 40.0) << "frame " << probes[i];
        }
    }
}

TEST(MovieFileRead, InterruptedAviOpensAndReads)
{
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("cut.avi"));
    ASSERT_TRUE(RunFfmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-c:v", "mjpeg", path}));
    // What a killed writer leaves: the sizes still placeholders, no index,
    // the movie list cut in its middle.
    std::vector<uint8_t> bytes = ReadBytes(path);
    const auto movi = std::search(bytes.begin(), bytes.end(), "movi", &"movi"[4]);
    ASSERT_NE(movi, bytes.end());
    const size_t list = size_t(movi - bytes.begin()) - 8;
    PutLe32(bytes, 4, 0xFFFFFFFF);
    PutLe32(bytes, list + 4, 0xFFFFFFFF);
    bytes.resize(list + 12 + (bytes.size() - list) / 2);
    WriteBytes(path, bytes);

    CMovieFile movie;
    ASSERT_EQ(movie.OpenRead(path), S_OK);
    EXPECT_GE(movie.FrameCount(), 5);
    std::vector<uint8_t> frame(160 * 120 * 4, 0);
    EXPECT_EQ(movie.ReadFrame(0, frame.data()), S_OK);
}

TEST(MovieFileRead, FailedReadsLeaveTheDestination)
{
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("a.avi"));
    ASSERT_TRUE(RunFfmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "mjpeg", path}));
    CMovieFile movie;
    std::vector<uint8_t> frame(160 * 120 * 4, 0xA5);
    const std::vector<uint8_t> before = frame;
    EXPECT_EQ(movie.ReadFrame(0, frame.data()), E_FAIL); // nothing open
    ASSERT_EQ(movie.OpenRead(path), S_OK);
    EXPECT_EQ(movie.ReadFrame(movie.FrameCount() + 5, frame.data()), E_FAIL);
    EXPECT_TRUE(frame == before);
    movie.Close(true);
    EXPECT_EQ(movie.ReadFrame(0, frame.data()), E_FAIL);
    EXPECT_TRUE(frame == before);

    // A frame whose payload is damaged: E_FAIL, the destination as it was,
    // and the frames around it still read.
    std::vector<uint8_t> bytes = ReadBytes(path);
    // Frame chunks follow the movie list's id.
    size_t chunk
        = size_t(std::search(bytes.begin(), bytes.end(), "movi", &"movi"[4]) - bytes.begin());
    for (int seen = 0; seen <= 5; ++seen) {
        const auto it
            = std::search(bytes.begin() + ptrdiff_t(chunk), bytes.end(), "00dc", &"00dc"[4]);
        ASSERT_NE(it, bytes.end());
        chunk = size_t(it - bytes.begin()) + 4;
    }
    const uint32_t size = uint32_t(bytes[chunk]) | uint32_t(bytes[chunk + 1]) << 8
        | uint32_t(bytes[chunk + 2]) << 16 | uint32_t(bytes[chunk + 3]) << 24;
    std::fill(bytes.begin() + ptrdiff_t(chunk + 4), bytes.begin() + ptrdiff_t(chunk + 4 + size), 0);
    const QString damaged = root.file(QStringLiteral("damaged.avi"));
    WriteBytes(damaged, bytes);
    ASSERT_EQ(movie.OpenRead(damaged), S_OK);
    EXPECT_EQ(movie.ReadFrame(4, frame.data()), S_OK);
    const std::vector<uint8_t> fourth = frame;
    EXPECT_EQ(movie.ReadFrame(5, frame.data()), E_FAIL);
    EXPECT_TRUE(frame == fourth);
    EXPECT_EQ(movie.ReadFrame(6, frame.data()), S_OK);
    EXPECT_FALSE(frame == fourth);
}

TEST(MovieFileRead, JpegIsOneBottomUpFrame)
{
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("picture.jpg"));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 255)); // blue below
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixelColor(x, y, QColor(255, 0, 0)); // red on top
    ASSERT_TRUE(image.save(path, "JPG", 95));

    CMovieFile movie;
    ASSERT_EQ(movie.OpenRead(path), S_OK);
    EXPECT_EQ(movie.FrameCount(), 1);
    EXPECT_EQ(movie.ReadHeader().biWidth, 64);
    EXPECT_EQ(movie.ReadHeader().biHeight, 48);
    std::vector<uint8_t> frame(64 * 48 * 4);
    ASSERT_EQ(movie.ReadFrame(0, frame.data()), S_OK);
    // The first row in memory is the picture's bottom one (blue: B high, R low).
    EXPECT_GT(frame[0], 200);
    EXPECT_LT(frame[2], 50);
    const size_t last = size_t(47) * 64 * 4;
    EXPECT_LT(frame[last], 50);
    EXPECT_GT(frame[last + 2], 200);

    const QString broken = root.file(QStringLiteral("broken.jpg"));
    WriteBytes(broken, {0xFF, 0xD8, 0x00, 0x01});
    EXPECT_EQ(movie.OpenRead(broken), kCorrupt);
}

// The picture size comes from the file: one larger than a clip frame is
// refused before its frame is allocated (65500 x 65500 would be 17 GB, which
// the address checker refuses by aborting), and the opener stays usable.
TEST(MovieFileRead, JpegClaimingAHugePictureIsRefused)
{
    TempDataRoot root;
    const QString path = root.file(QStringLiteral("huge.jpg"));
    const struct {
        int width;
        int height;
    } cases[] = {{65500, 65500}, {8193, 8}, {8, 8193}, {65500, 1}};
    CMovieFile movie;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        WriteBytes(path, JpegClaiming(c.width, c.height));
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(movie.OpenRead(path), kCorrupt);
        EXPECT_LT(timer.elapsed(), 2000);
        EXPECT_EQ(movie.ReadHeader().biSizeImage, 0u);
    }
    // The same small picture with its own size opens.
    WriteBytes(path, JpegClaiming(8, 8));
    ASSERT_EQ(movie.OpenRead(path), S_OK);
    EXPECT_EQ(movie.ReadHeader().biWidth, 8);
    EXPECT_EQ(movie.ReadHeader().biSizeImage, 8u * 8u * 4u);
}
