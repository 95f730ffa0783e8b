/*
 * Builds the camera property sheet and gives its pages what they need from outside. The
 * constructor fills in missing services from DefaultServices, then adds one page for each entry of
 * kPages, taken from the factory, a built-in class or a placeholder, in that order. Pages reach
 * the camera request and the services through the sheet. CommitPagesForExport stores the pages'
 * edits while the sheet is still open, and RunCameraPropsSheet shows the sheet and reduces its
 * result to three outcomes.
 */
#include "dialogs/CCameraProps.h"

#include "camera/CameraWnd.h"
#include "dialogs/CCamAlerts.h"
#include "dialogs/CCamAudio.h"
#include "dialogs/CCamClips.h"
#include "dialogs/CCamGeneral.h"
#include "dialogs/CCamHardware.h"
#include "dialogs/CCamPTZ.h"
#include "dialogs/CCamTimer.h"
#include "dialogs/CCamTriggers.h"
#include "dialogs/CCamWatchdog.h"
#include "dialogs/CCamWebCam.h"
#include "dialogs/CCamWebcast.h"
#include "dialogs/CPlaceholderPage.h"
#include "res/strings/StringTable.h"
#include "ui/MessageBox.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

// Indexed by PageIndex, so the rows must keep the order of that enumeration; it is also the order
// in which the pages are added. The constructor hands each row to the factory and uses its texts
// for a placeholder.
const std::array<CCameraProps::PageInfo, CCameraProps::kPageCount> CCameraProps::kPages {{
    {"CCamGeneral", "General", "::/Camera.htm"},
    {"CCamHardware", "Video", "::/Video.htm"},
    {"CCamAudio", "Audio", "::/audio.htm"},
    {"CCamTriggers", "Motion sensor", "::/Motion.htm"},
    {"CCamClips", "Record", "::/Recording.htm"},
    {"CCamWebCam", "Post", "::/post.htm"},
    {"CCamWebcast", "Webcast", "::/webcast.htm"},
    {"CCamAlerts", "Alerts", "::/alerts.htm"},
    {"CCamTimer", "Schedule", "::/Schedule.htm"},
    {"CCamPTZ", "PTZ", "::/PTZ.htm"},
    {"CCamWatchdog", "Watchdog", "::/Watchdog.htm"},
}};

// The order in which CommitPagesForExport runs the pages, which is not the tab order: Alerts is
// second here but eighth in kPages. A page takes part in the export commit only if it is listed.
const std::array<CCameraProps::PageIndex, 10> CCameraProps::kExportOrder {{
    kGeneralPage,
    kAlertsPage,
    kAudioPage,
    kVideoPage,
    kRecordPage,
    kSchedulePage,
    kMotionPage,
    kPtzPage,
    kPostPage,
    kWebcastPage,
}};

namespace {

constexpr const char* kRegFilter = "Registration files (*.reg)";

// Splits initialPath into a start folder and a preselected name. Saving accepts a new name, and
// "cam" typed without a suffix becomes "cam.reg"; opening requires an existing file. A cancel
// gives nullopt.
std::optional<QString> PickFile(
    QWidget* owner, const QString& title, const QString& initialPath, bool save)
{
    QFileDialog dialog(
        owner, title, QFileInfo(initialPath).path(), QString::fromLatin1(kRegFilter));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setDefaultSuffix(QStringLiteral("reg"));
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.selectFile(QFileInfo(initialPath).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

// The camera may be null. Its pointer is captured by the command service, so the camera must live
// as long as the returned services are used.
CCameraProps::Services CCameraProps::DefaultServices(CCameraWnd* camera)
{
    Services services;
    services.askYesNo = [](const QString& text) {
        // When boxes cannot be shown modally, the question is only reported and counts as answered
        // No, so nothing that needs consent goes ahead.
        if (!MessageBoxesAreModal()) {
            ReportUnshownBox(text, 0);
            return false;
        }
        return QMessageBox::question(QApplication::activeModalWidget(), zk::LoadString(57344), text)
            == QMessageBox::Yes;
    };
    services.message = [](const QString& text) { ZkMessageBox(text); };
    services.pickSaveFile = [](QWidget* owner, const QString& title, const QString& path) {
        return PickFile(owner, title, path, true);
    };
    services.pickOpenFile = [](QWidget* owner, const QString& title, const QString& path) {
        return PickFile(owner, title, path, false);
    };
    services.saveKey = [](zk::HKEY key, const QString& path) { return zk::RegSaveKey(key, path); };
    // With no camera the command is silently dropped, so callers need no test of their own.
    services.cameraCommand = [camera](unsigned id) {
        if (camera)
            camera->OnCommand(id);
    };
    return services;
}

CCameraProps::CCameraProps(
    CameraSheetRequest& request, const PageFactory& factory, Services services)
    : CAppPropertySheet(zk::LoadString(kIdsCaption), request.parent, 0, PageCreation::AllAtOpen)
    , m_request(request)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("CCameraProps"));
    // Each service is filled in separately, so a caller can replace one, such as the file picker,
    // and keep the defaults for the rest.
    const Services defaults = DefaultServices(request.camera);
    if (!m_services.askYesNo)
        m_services.askYesNo = defaults.askYesNo;
    if (!m_services.message)
        m_services.message = defaults.message;
    if (!m_services.pickSaveFile)
        m_services.pickSaveFile = defaults.pickSaveFile;
    if (!m_services.pickOpenFile)
        m_services.pickOpenFile = defaults.pickOpenFile;
    if (!m_services.saveKey)
        m_services.saveKey = defaults.saveKey;
    if (!m_services.cameraCommand)
        m_services.cameraCommand = defaults.cameraCommand;

    for (int index = 0; index < kPageCount; ++index) {
        const PageInfo& info = kPages[size_t(index)];
        // The factory is asked first for every index, and a null answer means it declines. Each
        // test below checks page again, so a page from the factory is never replaced.
        CAppPropertyPage* page = factory ? factory(index, info) : nullptr;
        if (!page && index == kGeneralPage)
            page = new CCamGeneral();
        if (!page && index == kVideoPage)
            page = new CCamHardware();
        if (!page && index == kAudioPage)
            page = new CCamAudio();
        if (!page && index == kMotionPage)
            page = new CCamTriggers();
        if (!page && index == kRecordPage)
            page = new CCamClips();
        if (!page && index == kPostPage)
            page = new CCamWebCam();
        if (!page && index == kWebcastPage)
            page = new CCamWebcast();
        if (!page && index == kAlertsPage)
            page = new CCamAlerts();
        if (!page && index == kSchedulePage)
            page = new CCamTimer();
        if (!page && index == kPtzPage)
            page = new CCamPTZ();
        if (!page && index == kWatchdogPage)
            page = new CCamWatchdog();
        // Reached only when neither the factory nor a built-in class gave a page. The placeholder
        // keeps the tab positions in step with PageIndex and carries the real page's class name as
        // its object name.
        if (!page) {
            page = new CPlaceholderPage(
                0, QString::fromUtf8(info.caption), QString::fromUtf8(info.helpTopic));
            page->setObjectName(QString::fromUtf8(info.className));
        }
        AddPage(page);
    }
}

void CCameraProps::OnInitDialog()
{
    m_bInitialised = true;
    // Without a camera the title stays the caption loaded in the constructor.
    if (m_request.camera)
        setWindowTitle(m_request.newName);
}

void CCameraProps::CommitPagesForExport()
{
    for (PageIndex index : kExportOrder) {
        // A page whose controls were not created has no edits to store, so it is skipped.
        if (CAppPropertyPage* page = Page(index); page && page->IsCreated())
            page->OnOK();
    }
}

int RunCameraPropsSheet(CameraSheetRequest& request)
{
    CCameraProps sheet(request);
    const int result = sheet.DoModal();
    // Only OK and a finished import are passed on; any other way of closing the sheet is reported
    // as a cancel, so callers have just three results to handle.
    return result == CCameraProps::kIdOk || result == CCameraProps::kImported
        ? result
        : CCameraProps::kIdCancel;
}
