// Network cameras set up through the real camera sheet, offscreen: the
// Video page's "Configure..." dialog takes the model and the address typed
// with QTest, the sheet's OK writes the store, and the camera's connection
// started from that store brings frames to its display image. Model 8
// against a multipart camera (boundary "myboundary"), model 0 "JPEG
// requests" against a snapshot web server at its default "/jpg/image.jpg".
#include "dialogs/CCamHardware.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CIpCamConfigDlg.h"
#include "tests/camera/MjpegEndToEndFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace zk::test {
namespace {

class IpCamSheetEndToEndIntegration : public MjpegEndToEndIntegration {
protected:
    // Opens the sheet of camera "mj" on its Video page, picks `model` in
    // "Configure..." and types the camera's address, then confirms both.
    void ConfigureThroughSheet(int model, uint16_t port)
    {
        CameraSheetRequest request;
        request.keyName = request.newName = kName;
        request.shortName = kName;
        CCameraProps sheet(request);
        sheet.CreateSheet();
        ASSERT_TRUE(sheet.SetActivePage(CCameraProps::kVideoPage));
        auto* configure
            = sheet.findChild<QPushButton*>(QString::number(CCamHardware::kConfigureId));
        ASSERT_NE(configure, nullptr);
        bool typed = false;
        QTimer::singleShot(0, qApp, [&] {
            auto* dialog = dynamic_cast<CIpCamConfigDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            auto* models
                = dialog->findChild<QComboBox*>(QString::number(CIpCamConfigDlg::kModelId));
            // The model list in keyboard steps from the new camera's model 0.
            models->setFocus();
            while (models->currentData().toInt() != model
                && models->currentIndex() < models->count() - 1)
                QTest::keyClick(models, Qt::Key_Down);
            auto* address
                = dialog->findChild<QLineEdit*>(QString::number(CIpCamConfigDlg::kAddressId));
            QTest::keyClicks(address, QStringLiteral("127.0.0.1:%1").arg(port));
            typed = models->currentData().toInt() == model;
            QTest::keyClick(dialog->OkButton(), Qt::Key_Space);
        });
        configure->click();
        ASSERT_TRUE(typed);
        QTimer::singleShot(0, qApp, [&] { sheet.OkButton()->click(); });
        ASSERT_EQ(sheet.exec(), CCameraProps::kIdOk);
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_device"), 999), DWORD(model));
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_port"), 0), DWORD(port));
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("type"), 0), 4u);
    }
};

TEST_F(IpCamSheetEndToEndIntegration, Model8MultipartCameraReachesTheDisplay)
{
    PeerProcess camera = MjpegCamera("myboundary");
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    ConfigureThroughSheet(8, camera.port());
    EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QStringLiteral("ip_path"), {}),
        QStringLiteral("/mjpg/video.mjpg"));
    ExpectUpright(Run(0).image, false, false);
    EXPECT_TRUE(m_errors.empty()) << (m_errors.empty() ? "" : m_errors.front().toStdString());
}

TEST_F(IpCamSheetEndToEndIntegration, Model0SnapshotServerAtItsDefaultPathReachesTheDisplay)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("jpg")));
    ASSERT_TRUE(WriteBarsJpeg(dir.filePath(QStringLiteral("jpg/image.jpg"))));
    PeerProcess web = StaticWebServer(dir.path());
    ASSERT_TRUE(web.start()) << web.error().toStdString();
    ConfigureThroughSheet(0, web.port());
    EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QStringLiteral("ip_path"), {}),
        QStringLiteral("/jpg/image.jpg"));
    ExpectUpright(Run(0).image, false, false);
}

} // namespace
} // namespace zk::test
