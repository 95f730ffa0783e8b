// Camera groups in the real program: two red-over-blue Motion JPEG cameras
// put in one group, whose composite "/mjpg/<group>" serves with each
// camera's picture in its tile; a group of one answers 503.

#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QImage>

#include <cstdlib>

namespace zk::test::camera_group_cases {
namespace {

// The last whole part of a multipart JPEG stream, decoded.
QImage LastPicture(const QByteArray& stream)
{
    QImage last;
    qsizetype at = 0;
    for (;;) {
        const qsizetype field = stream.indexOf("Content-Length: ", at);
        if (field < 0)
            break;
        const qsizetype headEnd = stream.indexOf("\r\n\r\n", field);
        if (headEnd < 0)
            break;
        const qsizetype length = stream.mid(field + 16, stream.indexOf("\r\n", field) - field - 16).toLongLong();
        const qsizetype body = headEnd + 4;
        if (length <= 0 || body + length > stream.size())
            break;
        last = QImage::fromData(stream.mid(body, length), "JPG");
        at = body + length;
    }
    return last;
}

bool Near(QRgb pixel, QRgb colour)
{
    return std::abs(qRed(pixel) - qRed(colour)) <= 40 && std::abs(qGreen(pixel) - qGreen(colour)) <= 40
        && std::abs(qBlue(pixel) - qBlue(colour)) <= 40;
}

class ProgramCameraGroupIntegration : public ProgramFixture { };

TEST_F(ProgramCameraGroupIntegration, GroupCompositeShowsBothCameras)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("left")));
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("right")));
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("alone")));
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\left"), QStringLiteral("Door"), QStringLiteral("group"));
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\right"), QStringLiteral("door"), QStringLiteral("group"));
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\alone"), QStringLiteral("yard"), QStringLiteral("group"));
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    // Two tiles of 320x240 side by side, each red above blue, once both
    // cameras have drawn.
    QImage picture;
    const bool shown = WaitUntil(
        [&] {
            const HttpAnswer answer = Fetch(QStringLiteral("/mjpg/door"), 3);
            picture = LastPicture(answer.body);
            return picture.width() == 640 && picture.height() == 240
                && Near(picture.pixel(160, 60), qRgb(255, 0, 0)) && Near(picture.pixel(160, 180), qRgb(0, 0, 255))
                && Near(picture.pixel(480, 60), qRgb(255, 0, 0)) && Near(picture.pixel(480, 180), qRgb(0, 0, 255));
        },
        60000, 500);
    EXPECT_TRUE(shown) << picture.width() << "x" << picture.height();

    EXPECT_EQ(Fetch(QStringLiteral("/mjpg/yard"), 10).status, 503);

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::camera_group_cases
