#include "dialogs/SheetRunners.h"

#include "app/SheetRequests.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/COptions.h"
#include "dialogs/CTrimExportDlg.h"

void InstallSheetRunners()
{
    SetCameraSheetRunner([](CameraSheetRequest& request) { return RunCameraPropsSheet(request); });
    SetOptionsSheetRunner([](int startPage, QWidget* parent) {
        COptions sheet(startPage, parent);
        return sheet.DoModal() == COptions::kIdOk ? kSheetIdOk : kSheetIdCancel;
    });
    SetTrimExportDialogFactory([](const QString& registryRoot, QWidget* parent) {
        return std::unique_ptr<ITrimExportDialog>(new CTrimExportDlg(registryRoot, parent));
    });
}
