#pragma once
// The check of a camera whose peer streams the 75% colour bars at 320 x 240.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"

#include <QImage>

#include <gtest/gtest.h>

namespace zk::test {

// The bars from left to right.
inline const QRgb kBars[7] = {qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191),
    qRgb(0, 191, 0), qRgb(191, 0, 191), qRgb(191, 0, 0), qRgb(0, 0, 191)};

// The camera of registry key `key` restarted at its stream's 320 x 240 (its
// stored size), and `picture`, served by the program, shows the bars across
// its row `row`.
inline void ExpectBarsAtTheStreamSize(const QImage& picture, const QString& key, int row)
{
    ASSERT_EQ(picture.size(), QSize(320, 240))
        << "no 320 x 240 picture; "
        << GetRegString(kRegistryRoot, key, QStringLiteral("err_text"), QString()).toStdString();
    EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 0), 320u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 0), 240u);
    for (int i = 0; i < 7; ++i) {
        const QRgb got = picture.pixel((2 * i + 1) * 320 / 14, row);
        EXPECT_NEAR(qRed(got), qRed(kBars[i]), 30) << "bar " << i;
        EXPECT_NEAR(qGreen(got), qGreen(kBars[i]), 30) << "bar " << i;
        EXPECT_NEAR(qBlue(got), qBlue(kBars[i]), 30) << "bar " << i;
    }
}

} // namespace zk::test
