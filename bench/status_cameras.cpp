// The status window's Cameras page with 64 cameras in 8 groups: how long one
// refresh holds the camera-list semaphore, when nothing changed (the slotted
// rows redrawn) and when the rows are rebuilt, against a bare walk of the
// camera list copying the same slot fields under the same semaphore, all in
// the same run and interleaved so that the machine's load falls on all
// three alike. Offscreen, the page shown. Medians of many rounds; the ratios
// are the figures.

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"
#include "tests/app/FakeAppUi.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutWnd.h"
#include "ui/StatusPages.h"

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's order alone. The values must not be empty. For an
// even count this is the upper of the two middle ones: of 2000, index 1000.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What a row shows of a slot.
struct SlotCopy {
    int32_t errorCode;
    int64_t creationTime;
    uint32_t frames;
    uint32_t ring[kFrameTimeRingSize];
    uint32_t counter;
    uint32_t counts[10];
    uint8_t flags[4];
    uint8_t alerts[kAlertIndicatorCount];
    uint32_t inUse;
    int32_t index;
};

// Loads each field singly through LoadShared and takes no lock itself; the caller holds the
// semaphore around the whole walk.
void CopySlot(const CameraStatus& s, SlotCopy& c)
{
    c.inUse = LoadShared(s.inUse);
    c.index = LoadShared(s.slotIndex);
    c.errorCode = LoadShared(s.errorCode);
    c.creationTime = LoadShared(s.creationTime);
    c.frames = LoadShared(s.framesProcessed);
    // Copies the whole ring whatever the counter says, so the cost per slot is the same for every
    // camera.
    for (int i = 0; i < kFrameTimeRingSize; ++i)
        c.ring[i] = LoadShared(s.frameTimes[i]);
    c.counter = LoadShared(s.frameTimeCounter);
    c.counts[0] = LoadShared(s.motionTriggers);
    c.counts[1] = LoadShared(s.smsSent);
    c.counts[2] = LoadShared(s.programsRun);
    c.counts[3] = LoadShared(s.soundsPlayed);
    c.counts[4] = LoadShared(s.callsMade);
    c.counts[5] = LoadShared(s.emailsSent);
    c.counts[6] = LoadShared(s.imagesPosted);
    c.counts[7] = LoadShared(s.clipsRecorded);
    c.counts[8] = LoadShared(s.webFramesSent);
    c.counts[9] = LoadShared(s.watchdogEvents);
    c.flags[0] = LoadShared(s.triggered);
    c.flags[1] = LoadShared(s.postingActivity);
    c.flags[2] = LoadShared(s.recording);
    c.flags[3] = LoadShared(s.motion);
    for (int i = 0; i < kAlertIndicatorCount; ++i)
        c.alerts[i] = LoadShared(s.alertActivity[i]);
}

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin when the QApplication is constructed, so this has to be set
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    constexpr int kCameras = 64, kGroups = 8;
    // At least 50 rounds: an argument of 10, or one that is not a number, gives 50; no argument
    // gives 2000.
    const int rounds = argc > 1 ? std::max(50, std::atoi(argv[1])) : 2000;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    ::setenv("ZORVKELM_HOME", qPrintable(dir.path()), 1);
    // Chosen before the first setting is written, so the bench's camera keys land in the temporary
    // folder.
    zk::RegUseStore(dir.filePath(QStringLiteral("registry.db")));
    // Kept outside the block below, so that the widgets and the application are destroyed before
    // main returns, while the temporary folder still exists.
    int status = 0;
    {
        QApplication qapp(argc, argv);
        FakeAppUi ui;
        CZorvKelmApp app(ui);
        auto block = std::make_unique<SharedStatusBlock>();
        ResetSharedStatusBlock(*block);
        app.m_pStatus = block.get();

        CLayoutWnd layout(nullptr);
        layout.SetHostState([] { return CLayoutWnd::HostState {}; });
        layout.CreateControls();
        for (int i = 0; i < kCameras; ++i) {
            const QString name = QStringLiteral("Camera %1").arg(i + 1);
            const QString key = QStringLiteral("Cameras\\") + name;
            // Positions run against the list order: the first camera gets 64, the last gets 1.
            SetRegDword(kRegistryRoot, key, QStringLiteral("pos"), zk::DWORD(kCameras - i));
            // Neighbours fall into different groups: cameras 1, 9, 17 and so on share group 0,
            // eight cameras to each group.
            SetRegString(kRegistryRoot, key, QStringLiteral("group %1").arg(i % kGroups),
                QStringLiteral("group"));
            auto* camera = new CCameraWnd(name);
            if (!CreateCameraWindow(*camera, &layout, QRect(), name, true))
                return 1;
            // Stopped so that it cannot fire in the processEvents calls below and disturb the
            // measured state.
            camera->KillTimer(CCameraWnd::kStartTimerId);
            // Comes after the registry writes above, so that the position and group are there to
            // be read.
            camera->ReadKeySettings();
            layout.CameraList().push_back(camera);
            CameraStatus* slot = camera->Slot();
            if (!slot)
                return 1;
            StoreShared(slot->framesProcessed, uint32_t(1000 + i));
            StoreShared(slot->creationTime, int64_t(1700000000));
            // Fills every entry with evenly spaced times, 100000, 100066, 100132 and on, and the
            // counter is then set to the ring's size to match.
            for (int f = 0; f < kFrameTimeRingSize; ++f)
                StoreShared(slot->frameTimes[f], uint32_t(100000 + f * 66));
            StoreShared(slot->frameTimeCounter, uint32_t(kFrameTimeRingSize));
        }
        // The timer's handler is called directly, so the groups exist before the page is made
        // instead of after a turn of the event loop.
        layout.ScheduleGroupRebuild();
        layout.OnGroupRebuildTimer();

        StatusSources sources;
        sources.layout = &layout;
        CStatusCameras page(sources, nullptr);
        page.resize(760, 1400); // every row visible
        page.show();
        // Builds the rows once outside the timings, so that the first measured refresh finds
        // nothing changed.
        page.Refresh();
        QApplication::processEvents();
        std::printf("status_cameras: %d cameras, %d groups, %d rows, %d rounds\n", kCameras,
            int(layout.GroupList().size()) - 1, page.Model().rowCount(), rounds);

        // Allocated up front, so the timed walk only copies.
        std::vector<SlotCopy> copies(kCameras);
        std::vector<double> walk, redraw, rebuild;
        std::vector<CCameraWnd*>& list = layout.CameraList();
        zk::Semaphore& semaphore = layout.CameraListSemaphore();
        bool wrong = false;
        // Each round times the walk, a refresh of an unchanged list and a refresh after a swap.
        // The swap partner wraps round: in round 63 the last camera trades with the first.
        for (int r = 0; r < rounds; ++r) {
            {
                // Started before the guard, so that taking the semaphore is part of the walk's
                // time.
                const auto begin = Steady::now();
                zk::SemaphoreGuard guard(semaphore);
                size_t n = 0;
                for (const CCameraWnd* camera : list) {
                    if (const CameraStatus* slot = camera->Slot())
                        CopySlot(*slot, copies[n++]);
                }
                // Released by hand before the clock is read; left to the guard's destructor, the
                // release would fall outside the measured time.
                guard.Release();
                walk.push_back(
                    std::chrono::duration<double, std::micro>(Steady::now() - begin).count());
            }
            {
                const auto begin = Steady::now();
                page.Refresh();
                redraw.push_back(
                    std::chrono::duration<double, std::micro>(Steady::now() - begin).count());
                // The rebuild that ended the previous round already took in its swap, so a rebuild
                // here would mean the redraw figure measures something else.
                wrong = wrong || page.LastRefreshRebuilt();
            }
            // Two cameras trade places in the list: the next refresh rebuilds.
            std::swap(list[size_t(r % kCameras)], list[size_t((r + 1) % kCameras)]);
            {
                const auto begin = Steady::now();
                page.Refresh();
                rebuild.push_back(
                    std::chrono::duration<double, std::micro>(Steady::now() - begin).count());
                // The opposite check: the swap just made must have led to a rebuild.
                wrong = wrong || !page.LastRefreshRebuilt();
            }
            if (r % 50 == 0)
                QApplication::processEvents(); // paint what was redrawn, outside the timings
        }
        // The figures are still printed, but the exit status tells a script not to rely on them.
        if (wrong) {
            std::fprintf(stderr, "status_cameras: a refresh did not do what was measured\n");
            status = 1;
        }
        const double w = Median(walk), d = Median(redraw), b = Median(rebuild);
        std::printf("bare walk copying the slot fields: %.2f us (median)\n", w);
        std::printf("refresh, redraw only:              %.2f us = %.2fx the walk (target <= 2x)\n",
            d, d / w);
        std::printf("refresh, rebuild:                  %.2f us = %.2fx the walk\n", b, b / w);
        // The cameras were made with plain new and are deleted while the layout still exists;
        // clearing the list then leaves no dangling pointers in it for the destructors that run at
        // the end of the block.
        for (CCameraWnd* camera : list)
            delete camera;
        list.clear();
    }
    return status;
}
