#include "dialogs/SheetRunners.h"

#include "app/SheetRequests.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/COptions.h"

void InstallSheetRunners()
{
    SetCameraSheetRunner([](CameraSheetRequest& request) { return RunCameraPropsSheet(request); });
    SetOptionsSheetRunner([](int startPage, QWidget* parent) {
        COptions sheet(startPage, parent);
        return sheet.DoModal() == COptions::kIdOk ? kSheetIdOk : kSheetIdCancel;
    });
}
