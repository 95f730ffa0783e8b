/*
 * Keeps one replaceable callable per sheet and forwards each run request to whichever is
 * installed. The setters and the run functions share it through two accessor functions, with no
 * lock around it. The snapshot function is separate from these and fills the list members of a
 * camera request.
 */
#include "app/SheetRequests.h"

#include "app/MainFrameAccess.h"
#include "app/NeighbourServices.h"

namespace {

CameraSheetRunner& CameraRunner()
{
    // Built on first use, so a setter called during static initialisation still finds a
    // constructed, empty runner.
    static CameraSheetRunner runner;
    return runner;
}

OptionsSheetRunner& OptionsRunner()
{
    static OptionsSheetRunner runner;
    return runner;
}

} // namespace

void SetCameraSheetRunner(CameraSheetRunner runner)
{
    CameraRunner() = std::move(runner);
}

void SetOptionsSheetRunner(OptionsSheetRunner runner)
{
    OptionsRunner() = std::move(runner);
}

int RunCameraSheet(CameraSheetRequest& request)
{
    return CameraRunner() ? CameraRunner()(request) : kSheetIdCancel;
}

int RunOptionsSheet(int startPage, QWidget* parent)
{
    return OptionsRunner() ? OptionsRunner()(startPage, parent) : kSheetIdCancel;
}

bool SnapshotLayoutNames(ILayoutWnd& layout, const CCameraWnd* own, const CameraNamesOf& namesOf,
    CameraSheetRequest& request, uint32_t waitMs)
{
    // Held until return, so both lists are read within one hold and `namesOf` runs inside it.
    zk::SemaphoreGuard guard(layout.CameraListSemaphore(), waitMs);
    if (!guard)
        return false;
    for (const CCameraWnd* camera : layout.CameraList()) {
        if (camera != own)
            request.otherCameras.push_back(namesOf(camera));
    }
    const std::vector<CCameraGroup*>& groups = layout.GroupList();
    // Starting at 1 also copes with an empty group list.
    for (size_t i = 1; i < groups.size(); ++i)
        request.groups.append(groups[i]->name);
    return true;
}
