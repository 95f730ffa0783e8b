/*
 * Draws the test pattern in memory, puts the same pattern into clip files by two routes and
 * measures how alike two pictures are. QuadrantFrame is the base: WriteZkdClip hands its frames to
 * the clip writer, while WriteFfmpegClip describes the same picture as an ffmpeg filter graph, so
 * the two descriptions must change together. DecodedFrames reads a file back as images, and Psnr
 * compares those, or the pattern itself, with what the viewer shows.
 */
#include "tests/ui/viewer/ClipViewerTestSupport.h"

#include "recording/MovieFile.h"
#include "tests/recording/ClipSourceTestSupport.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/LavfiQuadrants.h"

#include <cmath>

namespace zk::test {

QRgb QuadrantColour(int quadrant)
{
    static const QRgb colours[]
        = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)};
    return colours[quadrant & 3];
}

QImage QuadrantFrame(int n)
{
    QImage image(kClipWidth, kClipHeight, QImage::Format_RGB32);
    for (int q = 0; q < 4; ++q) {
        // Bit 0 of q picks the column and bit 1 the row: q = 2 gives the rectangle at (0, 120),
        // bottom left.
        const QRect r(
            (q & 1) * kClipWidth / 2, (q >> 1) * kClipHeight / 2, kClipWidth / 2, kClipHeight / 2);
        for (int y = r.top(); y <= r.bottom(); ++y)
            std::fill_n(reinterpret_cast<QRgb*>(image.scanLine(y)) + r.left(), r.width(),
                QuadrantColour(q));
    }
    // The frame number: a white block stepping 8 pixels a frame along the
    // middle.
    const int x = (n * 8) % (kClipWidth - 16);
    // The wrap at 304 keeps the 16 pixel block inside the row. Frame 38 is back at x = 0, so
    // frames 38 apart look the same.
    for (int y = 112; y < 128; ++y)
        std::fill_n(reinterpret_cast<QRgb*>(image.scanLine(y)) + x, 16, qRgb(255, 255, 255));
    return image;
}

bool WriteZkdClip(const QString& path, int frames, int keyRate)
{
    FakePeers peers;
    CMovieFile movie(peers);
    BITMAPINFOHEADER format {};
    format.biSize = 40;
    format.biWidth = kClipWidth;
    // A positive height declares bottom-up rows, which the mirroring below has to match.
    format.biHeight = kClipHeight;
    format.biPlanes = 1;
    format.biBitCount = 32;
    format.biSizeImage = uint32_t(kClipWidth * kClipHeight * 4);
    if (movie.OpenWrite(
            33333, 33333, path, &format, nullptr, {}, QStringLiteral("H264"), 90, 0, 0x80, keyRate)
        != S_OK)
        return false;
    bool ok = true;
    for (int i = 0; i < frames; ++i) {
        // The writer takes bottom-up rows.
        const QImage frame = QuadrantFrame(i).mirrored(false, true);
        // The call stands before "&& ok", so the remaining frames are still written after a
        // failure and the result stays false.
        ok = movie.AddVideoFrame(frame.constBits(), uint32_t(i * 33)) == S_OK && ok;
    }
    movie.Close(false);
    return ok;
}

bool WriteFfmpegClip(const QString& path, const QStringList& codecArgs, int frames)
{
    // The same picture as QuadrantFrame: the quadrants, and the white block
    // moving 8 pixels a frame (n = t * 30) laid over them.
    const QString source = LavfiQuadrants(320, 240, 30)
        + QStringLiteral("[back];color=c=0xFFFFFF:size=16x16:rate=30,format=gbrp[block];"
                         "[back][block]overlay=x='mod(round(t*30)*8\\,304)':y=112:format=gbrp:shortest=1");
    return ForkFfmpeg(
        QStringList {"-f", "lavfi", "-i", source, "-frames:v", QString::number(frames)} + codecArgs
        + QStringList {path});
}

std::vector<QImage> DecodedFrames(const QString& path)
{
    std::vector<QImage> out;
    for (const std::vector<uint8_t>& bgra : ReferenceFrames(path, kClipWidth, kClipHeight)) {
        // The QImage only borrows the vector's bytes, so copy() has to detach it before they go
        // away.
        out.push_back(
            QImage(bgra.data(), kClipWidth, kClipHeight, kClipWidth * 4, QImage::Format_RGB32)
                .copy());
    }
    return out;
}

double Psnr(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return 0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const double dr = qRed(p[col]) - qRed(q[col]);
            const double dg = qGreen(p[col]) - qGreen(q[col]);
            const double db = qBlue(p[col]) - qBlue(q[col]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * x.width() * x.height());
    // Equal pictures would divide by zero, hence the fixed 100. A result of 35 stands for a mean
    // squared error of about 20.6.
    return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace zk::test
