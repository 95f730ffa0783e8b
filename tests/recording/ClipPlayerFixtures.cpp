/*
 * Makes small test movies by running ffmpeg on generated pictures and sound, and reads back from
 * decoded pixels which frame is shown. A table gives each movie's name, size, frame rate and codec
 * arguments, and one writer turns an entry into a file. That writer draws the frame number as a
 * row of black and white blocks, which ReadFrameNumber decodes, so drawing and reading must keep
 * the same layout.
 */
#include "tests/recording/ClipPlayerFixtures.h"

#include "tests/recording/ClipSourceTestSupport.h"
#include "tests/support/LavfiQuadrants.h"

#include <QDir>
#include <QFileInfo>

namespace zk::test {

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid.
const std::vector<PlayerFixture>& PlayerFixtures()
{
    static const std::vector<PlayerFixture> fixtures {
        {"mjpeg.avi", {320, 240}, 30,
            {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", "-c:a", "pcm_s16le"}},
        {"mpeg4.avi", {320, 240}, 30, {"-c:v", "mpeg4", "-q:v", "3", "-c:a", "pcm_s16le"}},
        {"dv.avi", {720, 576}, 25,
            {"-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-ac", "2"}},
        {"h264.mp4", {640, 480}, 30,
            {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"h264.mov", {320, 240}, 30,
            {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"flv1.flv", {320, 240}, 30, {"-c:v", "flv1", "-q:v", "3", "-c:a", "aac"}},
        {"wmv2.wmv", {320, 240}, 30, {"-c:v", "wmv2", "-q:v", "3", "-c:a", "wmav2"}},
        {"mpeg2.mpg", {320, 240}, 30,
            {"-c:v", "mpeg2video", "-q:v", "3", "-c:a", "mp2", "-f", "mpeg"}},
        {"h264.m2t", {320, 240}, 30,
            {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "mp2", "-f",
                "mpegts"}},
        {"mpeg2.vob", {320, 240}, 30,
            {"-c:v", "mpeg2video", "-q:v", "3", "-c:a", "mp2", "-f", "vob"}},
    };
    return fixtures;
}

// An unknown name is no error: it gives the first entry, mjpeg.avi.
const PlayerFixture& PlayerFixtureNamed(const QString& name)
{
    for (const PlayerFixture& f : PlayerFixtures()) {
        if (name == QLatin1String(f.name))
            return f;
    }
    return PlayerFixtures().front();
}

namespace {

// Returns the path, or an empty string when ffmpeg fails.
QString WriteClip(const QString& path, const PlayerFixture& fixture, int seconds, bool marks)
{
    // A file that already has content is reused without a look at its length, so another duration
    // needs another folder.
    if (QFileInfo(path).size() > 0)
        return path;
    // Bit k of the frame number lights block k (from the left) of the top
    // sixth; the quadrants fill the rest, white on each whole second's frame
    // with `marks`.
    QString video = LavfiQuadrants(fixture.size.width(), fixture.size.height(), fixture.fps);
    if (marks) {
        video += QStringLiteral(
            ",drawbox=x=0:y=0:w=iw:h=ih:color=0xFFFFFF:t=fill:enable='eq(mod(n\\,%1)\\,0)'")
                     .arg(fixture.fps);
    }
    // The black band is drawn after the flash, so a white frame does not cover the number.
    video += QStringLiteral(",drawbox=x=0:y=0:w=iw:h=ih/6:color=0x000000:t=fill");
    // Eight blocks count from 0 to 255 and then start again, after about 8.5 seconds at 30 frames
    // a second. Frame 5, binary 101, lights blocks 0 and 2.
    for (int k = 0; k < 8; ++k) {
        video += QStringLiteral(",drawbox=x=%1*iw/8:y=0:w=iw/8:h=ih/6:color=0xFFFFFF:t=fill"
                                ":enable='mod(floor(n/%2)\\,2)'")
                     .arg(k)
                     .arg(1 << k);
    }
    // The click: the first 5 ms of each second at 0.9 in place of 0.2.
    const QString audio = marks
        ? QStringLiteral("aevalsrc='if(lt(mod(t,1),0.005),0.9,0.2)*sin(2*PI*1000*t)':s=48000")
        : QStringLiteral("sine=frequency=1000:sample_rate=48000");
    const QStringList args = QStringList {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio,
                                 "-t", QString::number(seconds)}
        + fixture.codecArgs + QStringList {path};
    if (!ForkFfmpeg(args))
        return {};
    return path;
}

} // namespace

QString WritePlayerFixture(const QString& folder, const PlayerFixture& fixture, int seconds)
{
    return WriteClip(
        QDir(folder).filePath(QString::fromLatin1(fixture.name)), fixture, seconds, false);
}

// Keeps the codec and rate of h264.mp4 but shrinks the picture to 160 by 120, which makes each
// number block 20 by 20 pixels. The separate file name keeps it apart from the unmarked clip in
// the same folder.
QString WriteMarkedFixture(const QString& folder, int seconds)
{
    PlayerFixture small = PlayerFixtureNamed(QStringLiteral("h264.mp4"));
    small.size = QSize(160, 120);
    return WriteClip(QDir(folder).filePath(QStringLiteral("marked.mp4")), small, seconds, true);
}

bool IsFlashFrame(const uint8_t* bits, int stride, QSize size)
{
    // The bottom left quadrant is blue, white on a flash.
    const uint8_t* pixel
        = bits + ptrdiff_t(size.height() * 3 / 4) * stride + 4 * (size.width() / 4);
    // Bytes 1 and 2 are green and red, low in blue and high in white. Byte 0 is blue, high in
    // both, and would tell nothing.
    return pixel[1] > 160 && pixel[2] > 160;
}

// Samples the middle of each block: at 160 by 120 that is row 10 and columns 10, 30 and so on to
// 150. Expects 4 bytes a pixel with the top row first.
int ReadFrameNumber(const uint8_t* bits, int stride, QSize size)
{
    int n = 0;
    const int y = size.height() / 12;
    for (int k = 0; k < 8; ++k) {
        const int x = (2 * k + 1) * size.width() / 16;
        const uint8_t* pixel = bits + ptrdiff_t(y) * stride + 4 * x;
        const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
        // Above 160 the bit is set and up to 90 it is clear. A level between them, as from two
        // blended frames, gives -1 instead of a wrong number.
        if (level > 160)
            n |= 1 << k;
        else if (level > 90)
            return -1;
    }
    return n;
}

int ReadFrameNumber(const QImage& image)
{
    // The converted image is held in a local so that its pixels live through the read below.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    return ReadFrameNumber(rgb.constBits(), int(rgb.bytesPerLine()), rgb.size());
}

} // namespace zk::test
