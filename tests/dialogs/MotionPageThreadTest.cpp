// The Motion sensor page's live changes while the camera's detector analyses
// on a thread of its own: slider drags, profile switches, flag clicks and new
// masks from the editor reach the detector only through its locked setters.
// Run under ThreadSanitizer by scripts/test-tsan.
#include "dialogs/CCamTriggers.h"

#include "dialogs/CCameraProps.h"
#include "tests/camera/CameraFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSlider>

#include <atomic>
#include <cmath>
#include <thread>

namespace zk::test {
namespace {

// Two threads share one detector: the test thread works the page's controls while a second thread
// feeds frames to ProcessFrame and stores the readings in the camera's slot. The registry values
// and the detector's buffers are set up before the sheet is created and before the thread starts.
// The two loops meet through the atomics `stop` and `analyses`, so neither ends before there was
// real overlap or the time limit passed. After the join, the last slider value must be the one the
// detector holds, and Cancel must leave the camera flagged to reload its motion settings.
class MotionPageThreadGui : public CameraFixture { };

TEST_F(MotionPageThreadGui, SliderDragsAndProfileSwitchesWhileTheCameraAnalyses)
{
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\cam\\Motion"), QStringLiteral("enabled"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam\\Motion"), QStringLiteral("mask"), 1);
    CCameraWnd* camera = MakeCamera(QStringLiteral("cam"));
    CMotionDetector& detector = camera->Engine()->motionDetector;
    ASSERT_EQ(detector.Allocate(MakeRgb32Header(320, 240)), S_OK);
    ASSERT_EQ(detector.LoadSettings(QStringLiteral("cam"), 1), S_OK);
    camera->m_bRunning = true;

    CameraSheetRequest request;
    request.camera = camera;
    request.keyName = request.newName = request.shortName = QStringLiteral("cam");
    CCameraProps sheet(request);
    sheet.CreateSheet();
    auto* page = static_cast<CCamTriggers*>(sheet.Page(CCameraProps::kMotionPage));
    // Stands in for the modal editor, so the click in the loop returns at once with a changed
    // mask. Zeroing half of the bytes works for a vector of any size, including an empty one.
    page->SetMaskEditorRunner([](CCameraWnd&, std::vector<uint8_t>& bits, QWidget*) {
        std::fill(bits.begin(), bits.begin() + long(bits.size() / 2), 0x00);
        return true;
    });
    const auto control = [page](int id) { return page->findChild<QWidget*>(QString::number(id)); };
    auto* sense = static_cast<QSlider*>(control(CCamTriggers::kSenseId));
    auto* contrast = static_cast<QSlider*>(control(CCamTriggers::kContrastId));
    auto* profiles = static_cast<QComboBox*>(control(CCamTriggers::kProfileId));

    // The camera thread: a box that comes and goes, one analysis a frame.
    std::atomic<bool> stop {false};
    std::atomic<int> analyses {0};
    std::thread cameraThread([&] {
        std::vector<uint8_t> still(size_t(320) * 240 * 4, 128);
        std::vector<uint8_t> box = still;
        for (int y = 100; y < 160; ++y)
            std::fill_n(&box[(size_t(y) * 320 + 100) * 4], 60 * 4, 255);
        // Frames 0 and 1 are still, 2 and 3 show the box, and so on. Moving the fixture's clock
        // 500 ms per frame keeps the analysis rhythm independent of the real speed of the thread.
        for (int frame = 0; !stop; ++frame) {
            m_clock.Advance(500);
            // ProcessFrame takes a writable pointer, so it gets a fresh copy and the two source
            // pictures stay as they were.
            std::vector<uint8_t> picture = frame % 4 < 2 ? still : box;
            analyses += detector.ProcessFrame(picture.data());
            const CMotionDetector::Reading reading = detector.Read();
            StoreShared(camera->Slot()->motionValue,
                reading.threshold != 0 ? reading.value / reading.threshold : 0.0);
        }
    });

    // At least 300 steps, and on until the camera has analysed 100 frames
    // beside them (bounded).
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int step = 0; step < 300 || (analyses < 100 && std::chrono::steady_clock::now() < bound);
         ++step) {
        // Sweeps 1000 to 10000: step 1 gives 1037, step 243 gives 9991 and step 244 wraps to 1027.
        sense->setValue(1000 + (step * 37) % 9001);
        contrast->setValue(1 + step % 128);
        if (step % 25 == 0) {
            profiles->setCurrentIndex((step / 25) % 7);
            // Qt's setCurrentIndex does not emit activated, so the handler is called directly.
            page->OnProfileSwitch();
        }
        if (step % 40 == 10)
            static_cast<QCheckBox*>(control(CCamTriggers::kLuminanceId))->click();
        if (step % 40 == 20)
            static_cast<QCheckBox*>(control(CCamTriggers::kShowMotionId))->click();
        if (step % 50 == 30 && control(CCamTriggers::kEditMaskId)->isEnabled())
            static_cast<QPushButton*>(control(CCamTriggers::kEditMaskId))->click();
        if (step % 10 == 5)
            page->OnLevelTimer();
        QApplication::processEvents();
        std::this_thread::yield();
    }
    sense->setValue(6000);
    stop = true;
    cameraThread.join();
    EXPECT_GE(analyses.load(), 100);
    // The slider's 6000 stands for 2 to the power -6, which is 0.015625.
    EXPECT_DOUBLE_EQ(detector.Read().threshold, std::pow(2.0, -6.0));
    page->OnCancel();
    EXPECT_TRUE(camera->m_bReloadMotion);
}

} // namespace
} // namespace zk::test
