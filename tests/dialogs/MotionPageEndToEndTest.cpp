// The Motion sensor page and the mask editor driving a running camera: a real
// Motion JPEG test camera whose white box slides along a band from its fifth
// second, the camera thread with its real detector, and the page and editor
// worked with synthetic clicks and drags. Masking the band keeps the camera
// quiet while the box moves; clearing the mask triggers it; "Overlay motion
// map for testing" paints the box's cells blue before OK.
#include "dialogs/CCamTriggers.h"

#include "dialogs/CCameraProps.h"
#include "dialogs/CMotionMaskDlg.h"
#include "tests/camera/MjpegEndToEndFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>

namespace zk::test {
namespace {

using Steady = std::chrono::steady_clock;

// Whether picture row 240 of a bottom-up 640 x 480 frame holds the white box.
bool BoxInPicture(const uint8_t* pixels)
{
    const uint8_t* row = pixels + size_t(479 - 240) * 640 * 4;
    int white = 0;
    for (int x = 0; x < 640; ++x)
        white += row[x * 4] > 220 && row[x * 4 + 1] > 220 && row[x * 4 + 2] > 220;
    return white >= 40;
}

class MotionPageEndToEndIntegration : public MjpegEndToEndIntegration {
protected:
    ~MotionPageEndToEndIntegration() override
    {
        m_sheet.reset();
        m_loop.reset();
        StopConnection();
    }

    void StartCamera()
    {
        m_peer = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/mjpeg_http_server.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--size"),
                QStringLiteral("640x480"), QStringLiteral("--rate"), QStringLiteral("10"),
                QStringLiteral("--pattern"), QStringLiteral("moving")});
        ASSERT_TRUE(m_peer->start()) << m_peer->error().toStdString();
        Configure(8, m_peer->port(), QStringLiteral("/video.mjpg"), false, false);
        m_camera->SetFrameSize({640, 480});
        const QString motion = kKey + QStringLiteral("\\Motion");
        SetRegDword(kRegistryRoot, motion, QStringLiteral("enabled"), 1);
        SetRegDword(kRegistryRoot, motion, QStringLiteral("sense"), 7000);

        ASSERT_TRUE(Ring().Reset(640, 480, 1000000, 0));
        CMotionDetector& detector = m_camera->Engine()->motionDetector;
        ASSERT_EQ(detector.Allocate(Ring().Format()), S_OK);
        ASSERT_EQ(detector.LoadSettings(kName, 1), S_OK);
        m_hooks.processMotion = [this, &detector](uint8_t* pixels) {
            const bool analysed = detector.ProcessFrame(pixels);
            if (pixels) {
                m_boxFrames += BoxInPicture(pixels);
                m_triggered = m_triggered || detector.IsTriggered();
            }
            return analysed;
        };
        m_camera->Engine()->run = true;
        ASSERT_TRUE(m_camera->CreateDisplaySurface());
        m_started = Steady::now();
        StartConnection();
        m_loop = std::make_unique<CamThreadLoop>(*m_camera, m_hooks);
        m_loop->Begin();
    }
    // Camera thread rounds for `ms`, or until `done`.
    void RunCamera(int ms, const std::function<bool()>& done = {})
    {
        const auto end = Steady::now() + std::chrono::milliseconds(ms);
        while (Steady::now() < end && !(done && done())) {
            m_loop->Round();
            QApplication::processEvents();
        }
    }
    double SinceStartMs() const
    {
        return std::chrono::duration<double, std::milli>(Steady::now() - m_started).count();
    }

    void OpenSheet()
    {
        m_request.camera = m_camera;
        m_request.keyName = m_request.newName = kName;
        m_request.shortName = QStringLiteral("mj");
        m_sheet = std::make_unique<CCameraProps>(m_request);
        m_sheet->CreateSheet();
        m_page = static_cast<CCamTriggers*>(m_sheet->Page(CCameraProps::kMotionPage));
    }
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }

    // Opens the editor with "Edit mask...", runs `edit` on it and closes it
    // with OK.
    void EditMask(const std::function<void(CMotionMaskDlg&)>& edit)
    {
        bool ran = false;
        WhenModal([&] {
            auto* dialog = dynamic_cast<CMotionMaskDlg*>(QApplication::activeModalWidget());
            if (dialog) {
                edit(*dialog);
                dialog->findChild<QPushButton*>(QStringLiteral("1"))->click();
                ran = true;
            }
        });
        Control<QPushButton>(CCamTriggers::kEditMaskId)->click();
        EXPECT_TRUE(ran);
    }
    static void Drag(CMotionMaskWnd* wnd, QPoint from, QPoint to)
    {
        const auto send = [wnd](QEvent::Type type, QPoint p, Qt::MouseButton button,
                              Qt::MouseButtons buttons) {
            QMouseEvent event(type, QPointF(p), wnd->mapToGlobal(QPointF(p)), button, buttons, {});
            QApplication::sendEvent(wnd, &event);
        };
        send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    }

    std::unique_ptr<PeerProcess> m_peer;
    std::unique_ptr<CamThreadLoop> m_loop;
    Steady::time_point m_started;
    int m_boxFrames = 0;
    bool m_triggered = false;
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamTriggers* m_page = nullptr;
};

TEST_F(MotionPageEndToEndIntegration, MaskingTheBoxPathKeepsQuietAndClearingTriggers)
{
    ASSERT_NO_FATAL_FAILURE(StartCamera());
    RunCamera(1000);
    OpenSheet();
    Control<QCheckBox>(CCamTriggers::kMaskId)->click();
    ASSERT_TRUE(Control<QPushButton>(CCamTriggers::kEditMaskId)->isEnabled());
    // The band the box slides along (picture rows 200 to 279), with room.
    EditMask([](CMotionMaskDlg& dialog) {
        dialog.findChild<QRadioButton*>(QStringLiteral("1038"))->click();
        ASSERT_EQ(dialog.MaskWnd()->size(), QSize(640, 480));
        Drag(dialog.MaskWnd(), {0, 176}, {640, 304});
    });
    ASSERT_EQ(m_page->m_profiles[0].maskBits.size(), 640u * 480 / 8);
    EXPECT_FALSE(m_camera->Engine()->motionDetector.PixelCounted(300, 240));

    // Ten seconds of the box moving in the masked band.
    RunCamera(15000 - int(SinceStartMs()));
    EXPECT_GE(m_boxFrames, 60) << "the box came";
    EXPECT_FALSE(m_triggered);

    // Cleared: the detector learns its background again (five analyses
    // 500 ms apart), then triggers within the make time and two cadences.
    EditMask([](CMotionMaskDlg& dialog) {
        dialog.findChild<QPushButton*>(QStringLiteral("3"))->click();
    });
    EXPECT_TRUE(m_camera->Engine()->motionDetector.PixelCounted(300, 240));
    const auto cleared = Steady::now();
    RunCamera(8000, [this] { return m_triggered; });
    ASSERT_TRUE(m_triggered);
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - cleared).count();
    EXPECT_LE(ms, 5 * 500 + 500 + 2 * 500 + 300);

    // The motion map shows on the live picture before OK.
    Control<QCheckBox>(CCamTriggers::kShowMotionId)->click();
    RunCamera(1500);
    const QImage shown = m_camera->Surface()->Image();
    int blue = 0;
    for (int y = 176; y < 304; ++y)
        for (int x = 0; x < 640; ++x) {
            const QRgb p = shown.pixel(x, y);
            blue += qBlue(p) > 200 && qRed(p) < 60 && qGreen(p) < 60;
        }
    EXPECT_GE(blue, 32 * 32) << "cells of the box";

    WhenModal([this] { m_sheet->CancelButton()->click(); });
    EXPECT_EQ(m_sheet->exec(), CCameraProps::kIdCancel);
    EXPECT_TRUE(m_camera->m_bReloadMotion);
    m_loop->End();
    m_camera->Engine()->run = false;
}

} // namespace
} // namespace zk::test
