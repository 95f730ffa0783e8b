#pragma once
// CCameraProps: the property sheet of one camera, existing or being added.
// It edits the request record it was given: the key name stays, the new name
// and short name follow the General page. All eleven pages are created and
// read the camera's key "Cameras\<key name>" when the sheet opens, so OK
// writes every page, opened or not. Results: kIdOk (also after a confirmed
// delete, then with an empty new name), kImported after a camera file was
// imported into "Cameras\<new name>", kIdCancel.
//
// Threading: GUI thread only.

#include "app/SheetRequests.h"
#include "dialogs/CAppPropertySheet.h"
#include "platform/registry/Registry.h"

#include <array>
#include <functional>
#include <optional>

class CCameraProps : public CAppPropertySheet {
public:
    static constexpr unsigned kIdsCaption = 58755;
    static constexpr int kImported = kSheetImported;
    // The command that restarts the camera ("Reset driver connection to
    // camera").
    static constexpr unsigned kResetCommand = 58491;

    enum PageIndex : int {
        kGeneralPage,
        kVideoPage,
        kAudioPage,
        kMotionPage,
        kRecordPage,
        kPostPage,
        kWebcastPage,
        kAlertsPage,
        kSchedulePage,
        kPtzPage,
        kWatchdogPage,
        kPageCount,
    };
    struct PageInfo {
        const char* className;
        const char* caption;
        const char* helpTopic;
    };
    static const std::array<PageInfo, kPageCount> kPages;
    // The pages an export commits, in this order (the Watchdog page is not
    // among them).
    static const std::array<PageIndex, 10> kExportOrder;

    // What the sheet's pages reach outside the sheet; tests give fakes.
    struct Services {
        // A Yes/No question; true on Yes.
        std::function<bool(const QString& text)> askYesNo;
        // A plain message box.
        std::function<void(const QString& text)> message;
        // The file pickers: the chosen path, none when cancelled.
        std::function<std::optional<QString>(
            QWidget* owner, const QString& title, const QString& initialPath)>
            pickSaveFile;
        std::function<std::optional<QString>(
            QWidget* owner, const QString& title, const QString& initialPath)>
            pickOpenFile;
        // Saves a key to a new file (RegSaveKey).
        std::function<zk::LONG(zk::HKEY key, const QString& path)> saveKey;
        // Sends a command to the owning camera window.
        std::function<void(unsigned id)> cameraCommand;
    };
    // The program's own: message boxes, non-native file dialogs, the store,
    // the camera's OnReset.
    static Services DefaultServices(CCameraWnd* camera);

    using PageFactory = std::function<CAppPropertyPage*(int index, const PageInfo& info)>;

    explicit CCameraProps(
        CameraSheetRequest& request, const PageFactory& factory = {}, Services services = {});

    CameraSheetRequest& Request() { return m_request; }
    const Services& SheetServices() const { return m_services; }
    bool IsInitialised() const { return m_bInitialised; }
    // Pages reach each other through the sheet.
    CAppPropertyPage* Page(PageIndex index) const { return GetPage(int(index)); }
    // Runs the OK step of the pages an export commits, in kExportOrder.
    void CommitPagesForExport();

protected:
    void OnInitDialog() override;

private:
    CameraSheetRequest& m_request;
    Services m_services;
    bool m_bInitialised = false;
};

// Runs the camera sheet for a request; what main installs as the runner.
int RunCameraPropsSheet(CameraSheetRequest& request);
