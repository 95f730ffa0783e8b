#pragma once

#include <QString>

namespace zk::test {

// An ffmpeg lavfi graph (without its final output label) of a width x height
// picture at `fps` in four quadrants: red, green, blue and yellow from the top
// left. Colour sources stacked: a per-pixel expression (geq) of the same
// picture takes ffmpeg many times as long as encoding it.
inline QString LavfiQuadrants(int width, int height, int fps)
{
    const auto quadrant = [&](const char* colour, const char* label) {
        return QStringLiteral("color=c=%1:size=%2x%3:rate=%4[%5];")
            .arg(QLatin1String(colour))
            .arg(width / 2)
            .arg(height / 2)
            .arg(fps)
            .arg(QLatin1String(label));
    };
    return quadrant("0xFF0000", "a") + quadrant("0x00FF00", "b") + quadrant("0x0000FF", "c")
        + quadrant("0xFFFF00", "d")
        + QStringLiteral("[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack,format=gbrp");
}

} // namespace zk::test
