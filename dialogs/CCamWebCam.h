#pragma once
// CCamWebCam: the camera sheet's "Post" page. It edits how the camera posts
// still images (read by the image posting thread): whether and at which
// quality and size, the file name and an optional ring of numbered files,
// what queues an update, the schedule and start-up/shut-down folders, and
// the targets, a local folder and/or an FTP server profile with a remote
// folder. Everything lives in "Cameras\<key name>\WebCam", shared with the
// Webcast page. OK holds the numbers to their ranges and writes every value.
//
// Threading: GUI thread only.

#include "dialogs/CameraPage.h"
#include "dialogs/WebCamPageRules.h"

#include <QStringList>

#include <functional>
#include <optional>

class CSpinButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CCamWebCam : public CCameraPage {
public:
    static constexpr int kDialogId = 135;
    // Control ids (objectNames).
    static constexpr int kEnableId = 1000;
    static constexpr int kQualityId = 1116;
    static constexpr int kQualitySpinId = 1118;
    static constexpr int kSizeId = 1051;
    static constexpr int kFileNameId = 1050;
    static constexpr int kRingId = 1001;
    static constexpr int kRingSizeId = 1031;
    static constexpr int kRingSizeSpinId = 1032;
    static constexpr int kRingUnitId = 1105;
    static constexpr int kRenameId = 32810;
    static constexpr int kTimedId = 1065;
    static constexpr int kRateId = 1029;
    static constexpr int kRateSpinId = 1030;
    static constexpr int kMotionId = 1112;
    static constexpr int kMotionTimeId = 1033;
    static constexpr int kMotionTimeSpinId = 1035;
    static constexpr int kSnapshotId = 1062;
    static constexpr int kUseTimerId = 1063;
    static constexpr int kPostStartId = 1002;
    static constexpr int kTargetFileId = 1043;
    static constexpr int kFolderId = 1052;
    static constexpr int kBrowseId = 1034;
    static constexpr int kTargetFtpId = 1044;
    static constexpr int kServerId = 1046;
    static constexpr int kServersId = 1237;
    static constexpr int kFtpFolderId = 1049;

    static constexpr unsigned kIdsBrowseTitle = 58599;
    static constexpr unsigned kIdsDefaultFolder = 58642;
    // The FTP servers page of the program options.
    static constexpr int kFtpOptionsPage = 9;
    // How many server profiles the list shows.
    static constexpr int kMaxServers = 16;

    static constexpr int kMinRate = 1;
    static constexpr int kMaxRate = 3600;
    static constexpr int kMinMotionTime = 1;
    static constexpr int kMaxMotionTime = 600;
    static constexpr int kMinRing = 1;
    static constexpr int kMaxRing = 999;

    // What the page reaches outside the sheet; tests give fakes.
    struct Services {
        // The folder picker: the chosen folder, none when cancelled.
        std::function<std::optional<QString>(QWidget* owner, const QString& title)> pickFolder;
        // Opens the program options at `page`.
        std::function<void(int page)> showOptions;
    };

    CCamWebCam();
    void SetServices(Services services);

    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnOK() override;

    // The handlers.
    void OnPosting();
    void OnRing();
    void OnTimed();
    void OnMotion();
    void OnTargets();
    void OnBrowse();
    void OnServers();
    void OnSizeSelected(int index);
    void OnSizeEdited();

    // The FTP server profiles the list offers, in key order.
    static QStringList ServerProfiles();

    // The page's values, with the defaults of a missing value.
    int m_enable = 0;
    QString m_fileName = QStringLiteral("&CAM");
    QString m_folder;
    int m_rate = 10;
    int m_ring = 0;
    int m_ringSize = 10;
    int m_snapshot = 0;
    int m_motion = 0;
    int m_timed = 1;
    int m_quality = 50;
    QString m_ftpFolder;
    int m_targetFtp = 0;
    int m_targetFile = 0;
    int m_postStart = 0;
    int m_motionTime = 10;
    int m_useTimer = 1;
    int m_rename = 1;
    zk::webcampage::PostSize m_size;
    QString m_ftpServer;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString KeyPath() const;
    void FillServers();
    void ShowSize();
    zk::webcampage::PostFlags Flags() const;
    void ApplyEnabling();

    Services m_services;
    QCheckBox* m_enableCheck = nullptr;
    QLineEdit* m_qualityEdit = nullptr;
    CSpinButton* m_qualitySpin = nullptr;
    QComboBox* m_sizeBox = nullptr;
    QLineEdit* m_fileNameEdit = nullptr;
    QCheckBox* m_ringCheck = nullptr;
    QLineEdit* m_ringSizeEdit = nullptr;
    CSpinButton* m_ringSizeSpin = nullptr;
    QLabel* m_ringUnit = nullptr;
    QCheckBox* m_renameCheck = nullptr;
    QCheckBox* m_timedCheck = nullptr;
    QLineEdit* m_rateEdit = nullptr;
    CSpinButton* m_rateSpin = nullptr;
    QCheckBox* m_motionCheck = nullptr;
    QLineEdit* m_motionTimeEdit = nullptr;
    CSpinButton* m_motionTimeSpin = nullptr;
    QCheckBox* m_snapshotCheck = nullptr;
    QCheckBox* m_useTimerCheck = nullptr;
    QCheckBox* m_postStartCheck = nullptr;
    QCheckBox* m_targetFileCheck = nullptr;
    QLineEdit* m_folderEdit = nullptr;
    QPushButton* m_browseButton = nullptr;
    QCheckBox* m_targetFtpCheck = nullptr;
    QComboBox* m_serverBox = nullptr;
    QPushButton* m_serversButton = nullptr;
    QLineEdit* m_ftpFolderEdit = nullptr;
};
