// The real program stamping overlays: a Motion JPEG camera stored with the
// default time stamp and a picture item, as the Video page stores them; the
// start loads them and every frame carries them, so the camera's JPEG on the
// web server shows both, upright.
#include "app/RegistryHelpers.h"
#include "camera/OverlayRecord.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/OverlayItems.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

namespace zk::test::overlay_cases {
namespace {

class ProgramOverlayIntegration : public ProgramFixture { };

bool Near(QRgb p, QRgb want, int tolerance)
{
    return std::abs(qRed(p) - qRed(want)) <= tolerance
        && std::abs(qGreen(p) - qGreen(want)) <= tolerance
        && std::abs(qBlue(p) - qBlue(want)) <= tolerance;
}

TEST_F(ProgramOverlayIntegration, TimeStampAndPictureInTheServedJpeg)
{
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), options.rate);

    // A green picture over (64, 96)-(128, 192) of the 640 x 480 frame.
    QTemporaryDir pictures;
    ASSERT_TRUE(pictures.isValid());
    const QString picturePath = pictures.filePath(QStringLiteral("logo.png"));
    OverlayList items;
    ASSERT_TRUE(AddTextAndGreenPicture(
        {640, 480}, picturePath, {32, 48}, QRect(QPoint(100, 200), QPoint(200, 400)), items));
    ASSERT_EQ(SaveOverlayItems(AppKeyPath(kRegistryRoot) + QStringLiteral("\\Cameras\\cam"), items),
        ERROR_SUCCESS);

    Start();
    QElapsedTimer since;
    since.start();
    QImage served;
    HttpAnswer answer;
    while (since.elapsed() < 40000) {
        answer = Fetch(QStringLiteral("/image/cam.jpg"), 12);
        if (answer.status == 200 && served.loadFromData(answer.body, "JPG")
            && served.size() == QSize(640, 480))
            break;
        served = QImage();
        QThread::msleep(200);
    }
    ASSERT_EQ(served.size(), QSize(640, 480))
        << "last answer: " << answer.status << ", " << answer.body.size()
        << " bytes: " << answer.body.left(200).toStdString();
    EXPECT_TRUE(Near(served.pixel(96, 144), qRgb(0, 255, 0), 40));
    // Upright: the mirrored place shows the bars.
    EXPECT_FALSE(Near(served.pixel(96, 480 - 144), qRgb(0, 255, 0), 80));
    // The time stamp, white in (320, 446)-(576, 472), where the bars have no
    // white.
    int white = 0;
    for (int y = 446; y < 472; ++y)
        for (int x = 320; x < 576; ++x)
            white += Near(served.pixel(x, y), qRgb(255, 255, 255), 40) ? 1 : 0;
    EXPECT_GT(white, 150);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::overlay_cases
