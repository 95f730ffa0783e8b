#include "dialogs/SheetRunners.h"

#include "app/SheetRequests.h"
#include "app/ZorvKelmApp.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/COptions.h"
#include "dialogs/COptsStartup.h"
#include "dialogs/CTrimExportDlg.h"

void InstallSheetRunners()
{
    SetCameraSheetRunner([](CameraSheetRequest& request) { return RunCameraPropsSheet(request); });
    SetOptionsSheetRunner([](int startPage, QWidget* parent) {
        COptions sheet(
            startPage, parent, [](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab == 3) {
                    StartupPageHooks hooks;
                    hooks.inConsole = [] { return ZkApp().consoleMode; };
                    return new COptsStartup(hooks);
                }
                return nullptr;
            });
        return sheet.DoModal() == COptions::kIdOk ? kSheetIdOk : kSheetIdCancel;
    });
    SetTrimExportDialogFactory([](const QString& registryRoot, QWidget* parent) {
        return std::unique_ptr<ITrimExportDialog>(new CTrimExportDlg(registryRoot, parent));
    });
}
