#pragma once
// COptsGeneral: the options sheet's "About" page. It shows the program's
// version as the build knows it and a link to the maker's site (the update
// host), and edits the software-update settings under "Options"; OK also
// hands the daily check to the running main window. Without an update host
// those settings are greyed (and kept as stored), their tooltip saying why.
// "Check for software update now" runs the update check dialog; when that
// starts a download the sheet ends with 2.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

#include <QTime>

#include <functional>

class CHyperLink;
class QCheckBox;
class QLabel;
class QPushButton;
class QTimeEdit;

class COptsGeneral : public CAppPropertyPage {
public:
    static constexpr int kDialogId = 177;
    static constexpr int kVersionId = 1303;
    static constexpr int kCheckUpdatesId = 1098;
    static constexpr int kCheckAtTimeId = 1062;
    static constexpr int kUpdateTimeId = 1204;
    static constexpr int kAutoUpdateId = 1063;
    static constexpr int kCheckNowId = 1097;
    static constexpr int kLinkId = 1027;
    static constexpr int kBitmapId = 284;
    // The update check dialog's answer when a download was started.
    static constexpr int kResultDownload = 2;

    struct Hooks {
        // Runs the update check dialog modally; its result. By default
        // CUpdateCheckDlg with the running main window's timers.
        std::function<int(QWidget* parent)> runUpdateCheck;
        // Hands the daily check to the main window; by default the running
        // main window's, when there is one.
        std::function<void(int checkAtTime, int updateTime)> applyToFrame;
    };

    explicit COptsGeneral(Hooks hooks = {});

    bool OnInitDialog() override;
    void OnOK() override;
    void OnDailyCheck();
    void OnCheckNow();

    QString m_link;
    QString m_version;
    int m_checkUpdates = 1;
    int m_checkAtTime = 0;
    int m_autoUpdate = 0;
    QTime m_updateTime;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    Hooks m_hooks;
    bool m_hasSource = false;
    QPushButton* m_checkNow = nullptr;
    CHyperLink* m_hyperLink = nullptr;
    QLabel* m_versionLabel = nullptr;
    QCheckBox* m_checkUpdatesCheck = nullptr;
    QCheckBox* m_checkAtTimeCheck = nullptr;
    QCheckBox* m_autoUpdateCheck = nullptr;
    QTimeEdit* m_timeEdit = nullptr;
};
