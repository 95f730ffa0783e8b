#pragma once
// Clips for the clip viewer's tests: a 320 x 240 picture of four coloured
// quadrants with a white block whose place counts the frame, written as zkd
// through our writer and as MP4, WMV, AVI and JPEG through ffmpeg, with
// ffmpeg's own decode as the reference and a PSNR between pictures.

#include <QImage>
#include <QString>

#include <vector>

namespace zk::test {

inline constexpr int kClipWidth = 320;
inline constexpr int kClipHeight = 240;
inline constexpr int kClipFrames = 30; // one second at 30 frames a second

// The quadrant colours: red, green, blue and yellow from the top left.
QRgb QuadrantColour(int quadrant);
// Frame n of the pattern (top-down RGB32).
QImage QuadrantFrame(int n);

// Writes `frames` pattern frames as a zkd clip through CMovieFile (H.264,
// a key frame every `keyRate`).
bool WriteZkdClip(const QString& path, int frames, int keyRate = 10);
// The same pattern through ffmpeg's lavfi into `path`, with
// `codecArgs` choosing codec and container.
bool WriteFfmpegClip(const QString& path, const QStringList& codecArgs, int frames = kClipFrames);
// ffmpeg's decode of every picture of a file (top-down RGB32).
std::vector<QImage> DecodedFrames(const QString& path);

// PSNR over R, G and B; 100 for equal pictures, 0 for different sizes.
double Psnr(const QImage& a, const QImage& b);

} // namespace zk::test
