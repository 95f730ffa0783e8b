/*
 * Gathers the camera names from the registry, then builds a window per name, gives it a staggered
 * start timer and moves it into the layout's list. The names are collected in full before the
 * first window is made, so camera creation does not run inside the key enumeration. After the loop
 * the list is sorted, the group rebuild is scheduled and the names in the list go to the profile
 * migration.
 */
#include "ui/LoadCameraList.h"

#include "app/LegacyProfileMigration.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "res/strings/StringTable.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutWnd.h"
#include "ui/WaitCursor.h"

#include <memory>

using namespace zk;

namespace {

constexpr qsizetype kMaxCameras = 64;
// The longest camera key name the list takes (a 100-character buffer).
constexpr qsizetype kMaxNameChars = 99;
constexpr unsigned kIdsLogSourceApp = 58614;

// The first 64 usable subkey names of "Cameras", in enumeration order. A name
// too long to be a camera is logged and passed over.
QStringList CameraKeyNames(const QString& root)
{
    QStringList names;
    UniqueHKEY cameras(OpenAppSubKey(root, QStringLiteral("Cameras")));
    if (!cameras)
        return names;
    QString name;
    // The index also advances past skipped names, while the limit counts names kept. With two
    // overlong names among the first 66 subkeys, indexes 0 to 65 are read to gather 64.
    for (DWORD index = 0;
         names.size() < kMaxCameras && RegEnumKeyEx(cameras.get(), index, &name) == ERROR_SUCCESS;
         ++index) {
        if (name.size() > kMaxNameChars) {
            LogMessage(LoadString(kIdsLogSourceApp),
                QStringLiteral(
                    "Skipped the camera key \"%1\": the name is longer than %2 characters")
                    .arg(name)
                    .arg(kMaxNameChars),
                1);
            continue;
        }
        names << name;
    }
    return names;
}

} // namespace

void LoadCameraList(CLayoutWnd& layout, const CameraCreatedHook& created)
{
    WaitCursor cursor;
    const QString root = CameraAppRoot();

    int started = 0;
    for (const QString& name : CameraKeyNames(root)) {
        auto camera = std::make_unique<CCameraWnd>(name);
        if (created)
            created(*camera);
        // On failure the unique_ptr destroys the camera, and started does not grow, so the next
        // camera takes the unused start slot.
        if (!CreateCameraWindow(*camera, &layout, QRect(), name, layout.CameraNames()))
            continue;
        camera->Engine()->ArmTimer(CCameraWnd::kStartTimerId, CameraStartDelayMs(started++));
        // Taken after the window exists, so other threads do not wait for window creation.
        SemaphoreGuard guard(layout.CameraListSemaphore());
        layout.CameraList().push_back(camera.release());
    }
    layout.SortCameras();
    layout.ScheduleGroupRebuild();

    QStringList names;
    {
        // The inner scope frees the semaphore before the migration runs.
        SemaphoreGuard guard(layout.CameraListSemaphore());
        for (const CCameraWnd* camera : layout.CameraList())
            names << camera->Name();
    }
    MigrateLegacyProfiles(root, names);
}
