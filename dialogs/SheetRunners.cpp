/*
 * Connects the code that asks for a sheet or dialog to the classes that implement them, by
 * registering callbacks. Requests arrive later through those callbacks, which build the dialog on
 * demand and return its result or an owning pointer. The registration has to come before the first
 * request that relies on it. The lambdas capture nothing, so none of them depends on a local of
 * the installing function.
 */
#include "dialogs/SheetRunners.h"

#include "app/SheetRequests.h"
#include "app/ZorvKelmApp.h"
#include "dialogs/CCamTriggers.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/COptions.h"
#include "dialogs/COptsClips.h"
#include "dialogs/COptsEmail.h"
#include "dialogs/COptsFTP.h"
#include "dialogs/COptsGeneral.h"
#include "dialogs/COptsKeyboard.h"
#include "dialogs/COptsMacros.h"
#include "dialogs/COptsServer.h"
#include "dialogs/COptsSoftware.h"
#include "dialogs/COptsStartup.h"
#include "dialogs/COptsUsers.h"
#include "dialogs/CPasswordDlg.h"
#include "dialogs/CSelectGroupsDlg.h"
#include "dialogs/CTrimExportDlg.h"
#include "ui/RestorePassword.h"

namespace {

// Adapts CPasswordDlg to the interface the factory returns. The dialog is a member, so the
// reference from Dialog() is valid as long as this object lives.
class PasswordDialog final : public IPasswordDialog {
public:
    explicit PasswordDialog(QWidget* parent)
        : m_dialog(parent)
    {
    }
    QDialog& Dialog() override { return m_dialog; }
    QString Password() const override { return m_dialog.Password(); }

private:
    CPasswordDlg m_dialog;
};

} // namespace

void InstallSheetRunners()
{
    SetCameraSheetRunner([](CameraSheetRequest& request) { return RunCameraPropsSheet(request); });
    SetOptionsSheetRunner([](int startPage, QWidget* parent) {
        // The sheet is given a callback that makes the page for a tab; a tab without a branch gets
        // a null pointer. The new page is handed over as a raw pointer and not kept here.
        COptions sheet(
            startPage, parent, [](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab == 3) {
                    StartupPageHooks hooks;
                    // The mode is read when the hook is called, not when the page is created.
                    hooks.inConsole = [] { return ZkApp().consoleMode; };
                    return new COptsStartup(hooks);
                }
                if (tab == COptions::kAboutTab)
                    return new COptsGeneral;
                if (tab == COptions::kServerTab)
                    return new COptsServer;
                if (tab == COptions::kSoftwareTab)
                    return new COptsSoftware;
                if (tab == COptions::kKeyboardTab)
                    return new COptsKeyboard;
                if (tab == COptions::kMacrosTab)
                    return new COptsMacros;
                if (tab == COptions::kUsersTab)
                    return new COptsUsers;
                if (tab == COptions::kClipsTab)
                    return new COptsClips;
                if (tab == COptions::kEmailTab)
                    return new COptsEmail;
                if (tab == COptions::kFtpTab)
                    return new COptsFTP;
                return nullptr;
            });
        // Any result other than kIdOk is reported as cancelled.
        return sheet.DoModal() == COptions::kIdOk ? kSheetIdOk : kSheetIdCancel;
    });
    CCamTriggers::SetSelectGroupsRunner([](QWidget* parent, const QString& groups) {
        return CSelectGroupsDlg::Run(parent, groups);
    });
    SetPasswordDialogFactory(
        [](QWidget* parent) { return std::make_unique<PasswordDialog>(parent); });
    SetTrimExportDialogFactory([](const QString& registryRoot, QWidget* parent) {
        return std::unique_ptr<ITrimExportDialog>(new CTrimExportDlg(registryRoot, parent));
    });
}
