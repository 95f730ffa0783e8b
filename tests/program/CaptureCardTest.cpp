// The real program with a capture card: the stand-in card library, found
// through the library path, serves 640 x 480 planar 4:2:2 pictures of four
// blocks, and a camera of type 3 on the card's second channel shows them.
// The camera's pacing thread pulls the pictures through the layout window,
// which holds the card library.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ScreenPull.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QImage>

#include <array>
#include <cstdlib>

namespace zk::test::capture_card_cases {
namespace {

// The stand-in's blocks: red, green (top), blue, white (bottom).
constexpr std::array<QRgb, 4> kBlocks {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

bool Near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40
        && std::abs(qBlue(a) - qBlue(b)) < 40;
}

class ProgramCaptureCardIntegration : public ProgramFixture { };

TEST_F(ProgramCaptureCardIntegration, TheCameraShowsTheCardChannelsPictures)
{
    const QString key = QStringLiteral("Cameras\\card");
    SetRegDword(kRegistryRoot, key, QStringLiteral("type"), 3);
    SetRegString(kRegistryRoot, key, QStringLiteral("card"), QStringLiteral("shortname"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("input_port"), 1);
    SetRegDword(kRegistryRoot, key, QStringLiteral("interval"), 1000000); // 10 a second
    SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 640);
    SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 480);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start({QStringLiteral("LD_LIBRARY_PATH=") + BuildPath(QStringLiteral(ZK_FAKE_CARDS_WHOLE)),
        QStringLiteral("ZK_FAKE_INIT_DSPS=2"), QStringLiteral("ZK_FAKE_TOTAL_DSPS=2"),
        QStringLiteral("ZK_FAKE_PICTURE=640x480")});

    QImage picture;
    std::array<QRgb, 4> seen {};
    const bool shown = WaitUntil(
        [&] {
            const HttpAnswer answer = Fetch(QStringLiteral("/image/card.jpg"), 10);
            if (answer.status != 200 || !picture.loadFromData(answer.body, "JPG"))
                return false;
            seen = Quarters(picture);
            for (size_t i = 0; i < seen.size(); ++i) {
                if (!Near(seen[i], kBlocks[i]))
                    return false;
            }
            return true;
        },
        60000, 500);
    EXPECT_TRUE(shown) << std::hex << seen[0] << " " << seen[1] << " " << seen[2] << " " << seen[3]
                       << " in a " << std::dec << picture.width() << "x" << picture.height()
                       << " picture";
    EXPECT_EQ(picture.size(), QSize(640, 480));

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::capture_card_cases
