#pragma once
// Clips for the clip player's tests, made by ffmpeg's lavfi: the frame number
// in binary as eight black or white blocks along the top sixth, four coloured
// quadrants below (red, green, blue, yellow from the top left), and a 1 kHz
// tone. One recipe per container family.

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

namespace zk::test {

struct PlayerFixture {
    const char* name; // also the file name
    QSize size;
    int fps;
    QStringList codecArgs; // codecs and container
};

// The families the player is checked with.
const std::vector<PlayerFixture>& PlayerFixtures();
const PlayerFixture& PlayerFixtureNamed(const QString& name);

// Writes `seconds` of the pattern and tone into `folder`/name; the path, or
// empty when ffmpeg failed. Clips already written are reused.
QString WritePlayerFixture(const QString& folder, const PlayerFixture& fixture, int seconds = 3);
// An H.264/AAC MP4 ("marked.mp4", 160 x 120 at 30 fps) of the same pattern
// whose quadrants flash white on the first frame of each second, and whose
// 1 kHz tone (amplitude 0.2) clicks at each second for 5 ms (amplitude 0.9).
QString WriteMarkedFixture(const QString& folder, int seconds);
// Whether a top-down 32-bit picture of the marked fixture is a flash.
bool IsFlashFrame(const uint8_t* bits, int stride, QSize size);

// The frame number shown in a top-down 32-bit picture; -1 when the blocks
// are unreadable.
int ReadFrameNumber(const uint8_t* bits, int stride, QSize size);
int ReadFrameNumber(const QImage& image);

} // namespace zk::test
