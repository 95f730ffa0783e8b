/*
 * Checks the H.264 encoder and the video decoders against ffmpeg and ffprobe, and the codec layer
 * for name lookup and use from many threads. Pictures made by ffmpeg go through
 * ConvertToEncoderPicture and EncodeVideoFrame, and each packet is read from the encoder's
 * outputBuffer. FlushEncoder then returns what was held back, before CloseEncoder ends the
 * instance. Decoding runs the other way: packets go in and pictures are copied out of the
 * decoder's frame, to be compared with ffmpeg's own output. Opens and closes are all given the one
 * codec mutex.
 */
#include "app/RegistryHelpers.h"
#include "recording/CodecLayer.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

using namespace zk::codec;
using namespace zk::test;

namespace {

// Bottom-up BGRA frames of an ffmpeg test source (flipped so that row 0 of a
// frame is the picture's bottom row, as the program's bitmaps).
std::vector<uint8_t> BottomUpFrames(
    const TempDataRoot& root, const QString& source, int w, int h, int frames)
{
    // ffmpeg writes rows from the top down, so vflip is what turns them into bottom-up bitmaps.
    const QString path = root.file(QStringLiteral("frames.bgra"));
    RunFfmpeg({"-f", "lavfi", "-i",
        QStringLiteral("%1=size=%2x%3:rate=30").arg(source).arg(w).arg(h), "-frames:v",
        QString::number(frames), "-vf", "vflip", "-pix_fmt", "bgra", "-f", "rawvideo", path});
    auto bytes = ReadBytes(path);
    // Callers find frame i at i * w * h * 4, so the size shows that all the frames arrived. For 65
    // frames of 160x120 that is 4992000 bytes.
    EXPECT_EQ(bytes.size(), size_t(w) * h * 4 * frames);
    return bytes;
}

// Options such as crf belong to libx264 itself and sit in the context's private data, not in a
// field of AVCodecContext. A name that is not found leaves the result at 0.
double PrivDouble(const EncoderInstance* e, const char* name)
{
    double v = 0;
    av_opt_get_double(e->context->priv_data, name, 0, &v);
    return v;
}

TEST(VideoEncoder, SettingsTable)
{
    TempDataRoot root;
    // Only the set "recording 0" gets this quality. The last case reads it and expects qmin 8 and
    // crf 8, while the plain "recording" cases have to keep their defaults.
    SetRegDword(
        kRegistryRoot, QStringLiteral("encoders\\recording 0"), QStringLiteral("quality"), 100);
    // A key rate of 0 takes the default of the set, 30 for recording and 300 for streaming, and 60
    // replaces it. In each row the smallest key distance is a tenth of the group: 3, 30 or 6.
    struct Case {
        const char* name;
        int keyRate;
        double fps;
        int gop, keyintMin, qmin;
        // -1 means constant quality is off. The streaming set works by bit rate instead, with a
        // maximum of 563200, which is 1.1 times 512000.
        double crf;
        int64_t bitRate, maxRate;
        // With a numerator of 4, 120 gives ticks of 1/30 s and 240 gives ticks of 1/60 s. Rates
        // below 30 keep 120, so a slow camera's pictures are still timed in steps of 1/30 s.
        int timeBaseDen;
    } cases[] = {
        {"recording", 0, 30, 30, 3, 10, 20.9, 512000, 0, 120},
        {"streaming 0", 0, 30, 300, 30, 10, -1, 512000, 563200, 120},
        {"recording", 0, 60, 30, 3, 10, 20.9, 512000, 0, 240},
        {"recording", 0, 10, 30, 3, 10, 20.9, 512000, 0, 120},
        {"recording", 60, 25, 60, 6, 10, 20.9, 512000, 0, 120},
        {"recording 0", 0, 30, 30, 3, 8, 8.0, 512000, 0, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.fps));
        EncoderInstance* e = OpenVideoEncoder(
            nullptr, zk::CodecMutex(), 64, 48, QString::fromUtf8(c.name), c.keyRate, 0, c.fps);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->context->gop_size, c.gop);
        EXPECT_EQ(e->context->keyint_min, c.keyintMin);
        EXPECT_EQ(e->context->qmin, c.qmin);
        // Compared with a tolerance because libx264 keeps crf as a float, which cannot hold 20.9
        // exactly.
        EXPECT_NEAR(PrivDouble(e, "crf"), c.crf, 1e-4);
        EXPECT_EQ(e->context->bit_rate, c.bitRate);
        EXPECT_EQ(e->context->rc_max_rate, c.maxRate);
        EXPECT_EQ(e->context->time_base.num, 4);
        EXPECT_EQ(e->context->time_base.den, c.timeBaseDen);
        EXPECT_EQ(e->context->rc_buffer_size, 512000);
        CloseEncoder(e, zk::CodecMutex());
    }
    // A width of 0 is refused with a null result.
    EXPECT_EQ(OpenVideoEncoder(nullptr, zk::CodecMutex(), 0, 48, "recording", 0, 0, 30), nullptr);
}

// Stamps follow the clock in ticks of 1/30 s, also at 1 frame per second, where pictures one
// second apart land on 29, 59 and 89. In the first case the pictures at 110 and 115 ms still get
// the next numbers, 3 and 4, but the one at 116 ms comes too soon and is dropped.
TEST(VideoEncoder, PacesTimeStampsByRealTime)
{
    TempDataRoot root;
    struct Case {
        double fps;
        std::vector<uint32_t> timesMs;
        std::vector<int64_t> pts; // -1: dropped
    } cases[] = {
        {30, {0, 100, 110, 115, 116}, {0, 2, 3, 4, -1}},
        {1, {0, 1000, 2000, 3000}, {0, 29, 59, 89}},
    };
    std::vector<uint8_t> frame(64 * 48 * 4, 0x80);
    for (const auto& c : cases) {
        EncoderInstance* e
            = OpenVideoEncoder(nullptr, zk::CodecMutex(), 64, 48, "recording", 0, 0, c.fps);
        ASSERT_NE(e, nullptr);
        // Converted once and then encoded again and again: only the times matter here, not the
        // content.
        ConvertToEncoderPicture(nullptr, e, frame.data());
        for (size_t i = 0; i < c.timesMs.size(); ++i) {
            SCOPED_TRACE(c.timesMs[i]);
            // A result of 0 means that the picture was dropped and there is no packet, so
            // packetPts is checked only for a positive size.
            const int bytes = EncodeVideoFrame(nullptr, e, c.timesMs[i]);
            if (c.pts[i] < 0) {
                EXPECT_EQ(bytes, 0);
            } else {
                EXPECT_GT(bytes, 0);
                EXPECT_EQ(e->packetPts, c.pts[i]);
            }
        }
        EXPECT_EQ(FlushEncoder(e), 0);
        CloseEncoder(e, zk::CodecMutex());
    }
}

TEST(VideoEncoderIntegration, RecordingStreamIsConstrainedBaseline)
{
    TempDataRoot root;
    // 65 pictures cover the key frames 0, 30 and 60, so the distance is checked twice.
    const int w = 160, h = 120, n = 65;
    const auto frames = BottomUpFrames(root, "testsrc2", w, h, n);
    EncoderInstance* e = OpenVideoEncoder(nullptr, zk::CodecMutex(), w, h, "recording", 0, 0, 30);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> stream;
    std::string firstPacket;
    for (int i = 0; i < n; ++i) {
        ConvertToEncoderPicture(nullptr, e, frames.data() + size_t(i) * w * h * 4);
        // Whole milliseconds, rounded down: 0, 33, 66, 100. None of these pictures may be dropped
        // for the rounding, as the next check shows.
        const int bytes = EncodeVideoFrame(nullptr, e, uint32_t(i * 1000 / 30));
        ASSERT_GT(bytes, 0) << "picture " << i; // one packet per picture
        EXPECT_EQ(e->keyFrame, i % 30 == 0) << "picture " << i;
        if (i == 0)
            firstPacket.assign(reinterpret_cast<const char*>(e->outputBuffer), size_t(bytes));
        stream.insert(stream.end(), e->outputBuffer, e->outputBuffer + bytes);
    }
    EXPECT_EQ(FlushEncoder(e), 0); // nothing was held back
    CloseEncoder(e, zk::CodecMutex());

    // x264 writes its settings as text into an SEI message of the first packet. This shows what
    // the encoder really used, after profile and preset have had their say.
    const size_t sei = firstPacket.find("options: ");
    ASSERT_NE(sei, std::string::npos);
    // "options: " has 9 characters, hence the +9, and the text ends at a null byte. The added
    // spaces let each token be matched whole: without them "ref=1" would also be found in
    // "ref=16".
    const std::string options
        = " " + firstPacket.substr(sei + 9, firstPacket.find('\0', sei) - sei - 9) + " ";
    for (const char* token : {"cabac=0", "ref=1", "deblock=0:0:0", "me=dia", "subme=1", "bframes=0",
             "weightp=0", "scenecut=0", "mbtree=0", "aq=0", "8x8dct=0", "keyint=30", "keyint_min=3",
             "qpmin=10", "crf=20.9"})
        EXPECT_NE(options.find(std::string(" ") + token + " "), std::string::npos)
            << token << " in" << options;

    const QString path = root.file("recording.h264");
    WriteBytes(path, stream);
    // A second look at the same properties, this time as a reader of the finished stream sees
    // them.
    const QByteArray streams = RunFfprobe({"-show_streams", "-of", "flat", path});
    EXPECT_TRUE(streams.contains("profile=\"Constrained Baseline\"")) << streams.constData();
    EXPECT_TRUE(streams.contains("has_b_frames=0"));
    EXPECT_TRUE(streams.contains("refs=1"));
    QByteArray keys;
    // ffprobe can add more fields to a line, so only the first one counts. Empty lines add
    // nothing, which leaves one digit per picture.
    for (const QByteArray& line :
        RunFfprobe({"-show_entries", "frame=key_frame", "-of", "csv=p=0", path}).split('\n'))
        keys += line.split(',').first().trimmed();
    QByteArray expected;
    for (int i = 0; i < n; ++i)
        expected += i % 30 == 0 ? "1" : "0";
    EXPECT_EQ(keys, expected);
}

TEST(VideoEncoderIntegration, StreamingBitRateHoldsItsTarget)
{
    TempDataRoot root;
    // 150 pictures at 30 per second make 5 seconds, the span by which the total is divided below.
    const int w = 320, h = 240, n = 150;
    const auto frames = BottomUpFrames(root, "testsrc2", w, h, n);
    EncoderInstance* e = OpenVideoEncoder(nullptr, zk::CodecMutex(), w, h, "streaming 0", 0, 0, 30);
    ASSERT_NE(e, nullptr);
    int64_t total = 0;
    for (int i = 0; i < n; ++i) {
        ConvertToEncoderPicture(nullptr, e, frames.data() + size_t(i) * w * h * 4);
        total += EncodeVideoFrame(nullptr, e, uint32_t(i * 1000 / 30));
    }
    // Packets still held in the encoder belong to the total too. The loop ends when a flush
    // returns 0.
    while (const int bytes = FlushEncoder(e))
        total += bytes;
    CloseEncoder(e, zk::CodecMutex());
    const double bitsPerSecond = total * 8.0 / (n / 30.0);
    // Within 20 percent of the target: 409600 to 614400 bits per second.
    EXPECT_NEAR(bitsPerSecond, 512000, 512000 * 0.2);
}

// A stream without a container carries its frame rate in its sequence
// header, where players read it: the pictures of a slow camera last as long
// as they took, whichever settings set encodes them.
TEST(VideoEncoderIntegration, RawStreamsCarryTheirFrameRate)
{
    const struct {
        const char* settings;
        double framesPerSecond;
        const char* rate; // as ffprobe gives it
    } cases[] = {
        {"recording", 10, "10/1"},
        {"streaming 0", 10, "10/1"},
        {"recording", 2, "2/1"},
        {"streaming 0", 25, "25/1"},
    };
    TempDataRoot root;
    const int w = 160, h = 120, n = 20;
    const auto frames = BottomUpFrames(root, "testsrc2", w, h, n);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + " " + c.rate);
        EncoderInstance* e = OpenVideoEncoder(
            nullptr, zk::CodecMutex(), w, h, c.settings, 0, 0, c.framesPerSecond);
        ASSERT_NE(e, nullptr);
        std::vector<uint8_t> stream;
        for (int i = 0; i < n; ++i) {
            ConvertToEncoderPicture(nullptr, e, frames.data() + size_t(i) * w * h * 4);
            // Pictures are spaced by the camera's real rate: 100 ms at 10 frames per second, 500
            // ms at 2, 40 ms at 25. A dropped one would return 0, add nothing to the stream and
            // show below as a count under 20.
            const int bytes
                = EncodeVideoFrame(nullptr, e, uint32_t(std::lround(i * 1000 / c.framesPerSecond)));
            stream.insert(stream.end(), e->outputBuffer, e->outputBuffer + bytes);
        }
        // outputBuffer belongs to the encoder, so the last packets are copied before it is closed.
        while (const int bytes = FlushEncoder(e))
            stream.insert(stream.end(), e->outputBuffer, e->outputBuffer + bytes);
        CloseEncoder(e, zk::CodecMutex());
        const QString path = root.file("raw.h264");
        WriteBytes(path, stream);
        // The raw file has no container that could supply a rate, so ffprobe has to take it from
        // the stream. The expected line looks like "10/1,20".
        const QByteArray probe = RunFfprobe({"-count_frames", "-show_entries",
            "stream=r_frame_rate,nb_read_frames", "-of", "csv=p=0", path});
        EXPECT_EQ(probe.trimmed().toStdString(), std::string(c.rate) + "," + std::to_string(n));
    }
}

// The bytes of a decoded picture, plane after plane without padding.
std::vector<uint8_t> PictureBytes(const AVFrame* f)
{
    // Rows of a decoded frame may be padded to a wider linesize. An alignment of 1 packs them
    // tightly, as ffmpeg's rawvideo output does, so the two can be compared byte for byte.
    const auto format = AVPixelFormat(f->format);
    std::vector<uint8_t> out(size_t(av_image_get_buffer_size(format, f->width, f->height, 1)));
    av_image_copy_to_buffer(
        out.data(), int(out.size()), f->data, f->linesize, format, f->width, f->height, 1);
    return out;
}

// Hands packets over so that each one ends where a PROT_NONE page begins:
// reading past the end would fault.
class GuardedPacket {
public:
    GuardedPacket()
    {
        // Protection works on whole pages. With the size a multiple of the page size, the locked
        // page can begin exactly where the usable part ends.
        m_page = size_t(sysconf(_SC_PAGESIZE));
        m_size = 1024 * m_page;
        m_base = static_cast<uint8_t*>(mmap(
            nullptr, m_size + m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(m_base + m_size, m_page, PROT_NONE);
    }
    ~GuardedPacket() { munmap(m_base, m_size + m_page); }
    // A packet of 100 bytes is put 100 bytes before the locked page. The next call writes over the
    // same memory, so a pointer is good only until then.
    const uint8_t* Place(const std::vector<uint8_t>& packet)
    {
        EXPECT_LE(packet.size(), m_size);
        uint8_t* at = m_base + m_size - packet.size();
        std::memcpy(at, packet.data(), packet.size());
        return at;
    }

private:
    uint8_t* m_base;
    size_t m_size;
    size_t m_page;
};

// Signal-to-noise ratio in decibels, where higher means more alike. Equal input gives 99, since
// the formula would divide by zero. The bytes are subtracted as int, so a negative difference does
// not wrap.
double PsnrY(const uint8_t* a, const uint8_t* b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; ++i)
        se += double(a[i] - b[i]) * (a[i] - b[i]);
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / se);
}

TEST(VideoDecoderIntegration, DecodesAsFfmpegDoes)
{
    TempDataRoot root;
    // B-frames are turned off in the MPEG-4 and H.264 cases, so pictures leave the decoder in the
    // order of their packets and none has to wait for a later one.
    struct Case {
        const char* name;
        CodecId id;
        QStringList encode;
        const char* file;
        // True for a bare H.264 stream, which is cut into NAL units and carries its parameters
        // inside. The others are demuxed, and their extradata goes to the decoder when it is
        // opened.
        bool annexB;
    } cases[] = {
        {"mjpeg", CodecId::Mjpeg, {"-c:v", "mjpeg", "-q:v", "5"}, "clip.mkv", false},
        {"mpeg4", CodecId::Mpeg4, {"-c:v", "mpeg4", "-bf", "0", "-q:v", "4"}, "clip.mkv", false},
        {"h264 4 slices", CodecId::H264,
            {"-c:v", "libx264", "-bf", "0", "-g", "10", "-x264-params", "slices=4", "-f", "h264"},
            "clip.h264", true},
    };
    GuardedPacket guard;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = root.file(c.file);
        ASSERT_TRUE(RunFfmpeg(
            QStringList {"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "24",
                "-pix_fmt", c.id == CodecId::Mjpeg ? "yuvj420p" : "yuv420p"}
            + c.encode + QStringList {path}));
        const QString refPath = root.file("ref.raw");
        // ffmpeg decodes the very same file, so the encoder's losses are in both results and only
        // a difference in decoding can show.
        ASSERT_TRUE(RunFfmpeg({"-threads", "1", "-i", path, "-f", "rawvideo", refPath}));
        const auto reference = ReadBytes(refPath);

        std::vector<std::vector<uint8_t>> packets;
        std::vector<uint8_t> extradata;
        if (c.annexB) {
            packets = SplitAnnexB(ReadBytes(path)); // one NAL unit at a time
            // 24 pictures of 4 slices are 96 units, and the parameter sets come on top.
            EXPECT_GT(packets.size(), 24u * 4);
        } else {
            auto demuxed = Demux(path, MediaKind::Video);
            packets = std::move(demuxed.packets);
            extradata = std::move(demuxed.extradata);
        }
        DecoderInstance* d = OpenVideoDecoder(
            176, zk::CodecMutex(), c.id, extradata.data(), int(extradata.size()), 144);
        ASSERT_NE(d, nullptr);
        std::vector<uint8_t> decoded;
        for (const auto& packet : packets) {
            int got = 0;
            const int used = DecodeVideoPacket(int(packet.size()), guard.Place(packet), d, &got);
            ASSERT_EQ(used, int(packet.size()));
            // Not every call completes a picture: a parameter set, or a slice with others still to
            // come, leaves got at 0.
            if (got) {
                const auto picture = PictureBytes(d->frame);
                decoded.insert(decoded.end(), picture.begin(), picture.end());
            }
        }
        // All 24 pictures have to be out without a flush at the end, so the last one may not be
        // held back.
        EXPECT_EQ(d->pictureCount, 24);
        // A plain bool keeps a failure short, as printing both vectors would fill the log: 24
        // pictures of 176x144 are 912384 bytes.
        EXPECT_TRUE(decoded == reference) << decoded.size() << " vs " << reference.size();
        CloseDecoder(zk::CodecMutex(), d);
    }
}

TEST(VideoCodecIntegration, BottomUpBarsDecodeUpright)
{
    TempDataRoot root;
    const int w = 160, h = 120;
    const auto frame = BottomUpFrames(root, "smptebars", w, h, 1);
    const QString refPath = root.file("bars.yuv");
    // The same bars without the flip, so the reference has its top row first, as a decoded picture
    // should.
    RunFfmpeg({"-f", "lavfi", "-i", QStringLiteral("smptebars=size=%1x%2").arg(w).arg(h),
        "-frames:v", "1", "-pix_fmt", "yuv420p", "-f", "rawvideo", refPath});
    const auto reference = ReadBytes(refPath);
    ASSERT_GE(reference.size(), size_t(w * h));

    EncoderInstance* e = OpenVideoEncoder(nullptr, zk::CodecMutex(), w, h, "recording", 0, 100, 30);
    ASSERT_NE(e, nullptr);
    ConvertToEncoderPicture(nullptr, e, frame.data());
    const int bytes = EncodeVideoFrame(nullptr, e, 0);
    ASSERT_GT(bytes, 0);
    // No extradata is given, so the decoder has to find the parameter sets in the encoder's first
    // packet.
    DecoderInstance* d = OpenVideoDecoder(w, zk::CodecMutex(), CodecId::H264, nullptr, 0, h);
    ASSERT_NE(d, nullptr);
    int got = 0;
    EXPECT_EQ(DecodeVideoPacket(bytes, e->outputBuffer, d, &got), bytes);
    ASSERT_EQ(got, 1);
    const auto picture = PictureBytes(d->frame);
    // The first w * h bytes are the luma plane. 30 dB allows a mean squared error of about 65,
    // which leaves room for coding losses.
    EXPECT_GT(PsnrY(picture.data(), reference.data(), size_t(w * h)), 30);
    // Upside down it would not match: the bars' bottom rows differ from the top.
    std::vector<uint8_t> flipped(size_t(w * h));
    // Row 0 is taken from row 119, row 1 from row 118, and so on.
    for (int y = 0; y < h; ++y)
        std::memcpy(&flipped[size_t(y * w)], &reference[size_t((h - 1 - y) * w)], size_t(w));
    EXPECT_LT(PsnrY(picture.data(), flipped.data(), size_t(w * h)), 15);
    CloseDecoder(zk::CodecMutex(), d);
    CloseEncoder(e, zk::CodecMutex());
}

// Codec opens and closes from many threads at once hold the codec mutex; run
// under ThreadSanitizer.
TEST(CodecLayer, OpensAndClosesFromManyThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run. Odd and even threads open different codecs, so unlike opens meet as well.
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                DecoderInstance* d = OpenVideoDecoder(
                    64, zk::CodecMutex(), t % 2 ? CodecId::H264 : CodecId::Mjpeg, nullptr, 0, 48);
                EncoderInstance* a = OpenAudioEncoder(nullptr, zk::CodecMutex(),
                    t % 2 ? CodecId::Aac : CodecId::PcmMulaw, 8000, 16, 1, 32);
                EXPECT_NE(d, nullptr);
                EXPECT_NE(a, nullptr);
                CloseDecoder(zk::CodecMutex(), d);
                CloseEncoder(a, zk::CodecMutex());
            }
        });
    }
    // Each thread has to be joined before the vector goes away, since destroying a running
    // std::thread ends the program.
    for (auto& t : threads)
        t.join();
}

TEST(CodecLayer, IdsMapByNameOnly)
{
    // The role matters: the same id gives the libx264 encoder but ffmpeg's own h264 decoder.
    EXPECT_STREQ(CodecNameForId(CodecId::H264, CodecRole::Encoder), "libx264");
    EXPECT_STREQ(CodecNameForId(CodecId::H264, CodecRole::Decoder), "h264");
    EXPECT_STREQ(CodecNameForId(CodecId(13), CodecRole::Decoder), "mpeg4");
    // An id without a name gives null, and opening a decoder with such an id fails with null too
    // instead of falling back to another codec.
    EXPECT_EQ(CodecNameForId(CodecId(27), CodecRole::Decoder), nullptr);
    EXPECT_EQ(OpenVideoDecoder(64, zk::CodecMutex(), CodecId(27), nullptr, 0, 48), nullptr);
    EXPECT_EQ(OpenAudioDecoder(zk::CodecMutex(), CodecId(0x11001), nullptr, 0, 8000, 1), nullptr);
}

} // namespace
