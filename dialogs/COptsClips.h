#pragma once
// COptsClips: the options sheet's "Clips and archiving" page. It edits the
// values under "clips" that clip storage uses: the New and Stored clips
// folders, when clips are moved to storage and deleted from it (by age in
// days or folder size), the Trash, and the FTP backup to one of the entries
// of the "FTP servers" page. The sizes are held in MB and shown in GB with
// one decimal. OK writes the values and has the clips pane read its folders
// again.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

#include <functional>

class CSpinButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class CGigabyteEdit;

struct ClipsPageHooks {
    // A chosen folder titled `title`; false when cancelled.
    std::function<bool(QWidget* parent, QString& folder, const QString& title)> chooseFolder;
    // Has the clips pane read its folder settings again.
    std::function<void()> reloadFolders;

    ClipsPageHooks WithDefaults() const;
};

// "%d.%01d" of MB as GB: 1000 gives "1.0", 2500 "2.5", 1050 "1.0".
QString FormatGigabytes(int megabytes);
// Typed GB as MB: read like atof in the C locale, times 1000, truncated
// and clamped to 1..9999000; blank text keeps `current`.
int ParseGigabytes(const QString& text, int current);

class COptsClips : public CAppPropertyPage {
public:
    static constexpr int kDialogId = 139;
    static constexpr int kPathId = 1033;
    static constexpr int kPathBrowseId = 1034;
    static constexpr int kArchiveId = 1003;
    static constexpr int kArchiveBrowseId = 1014;
    static constexpr int kDoArchiveId = 1061;
    static constexpr int kArchDaysId = 1035;
    static constexpr int kArchDaysSpinId = 1036;
    static constexpr int kArchMbId = 1023;
    static constexpr int kArchMbSpinId = 1024;
    static constexpr int kDoRecycleId = 1062;
    static constexpr int kRecyDaysId = 1037;
    static constexpr int kRecyDaysSpinId = 1038;
    static constexpr int kRecyMbId = 1025;
    static constexpr int kRecyMbSpinId = 1026;
    static constexpr int kUseBinId = 1171;
    static constexpr int kFtpBackupId = 1065;
    static constexpr int kFtpServerId = 1046;
    static constexpr int kFtpFolderId = 1049;
    static constexpr int kFtpDeleteId = 1197;
    static constexpr int kMinMb = 1;
    static constexpr int kMaxMb = 9999000;
    static constexpr int kMinDays = 1;
    static constexpr int kMaxDays = 999;

    explicit COptsClips(ClipsPageHooks hooks = {});

    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnOK() override;

    int m_useBin = 0;
    int m_doArchive = 1;
    int m_doRecycle = 1;
    QString m_path;
    QString m_archive;
    int m_archMb = 1000;
    int m_recyMb = 2000;
    int m_archDays = 7;
    int m_recyDays = 14;
    int m_ftpBackup = 0;
    QString m_ftpServer;
    QString m_ftpFolder;
    int m_ftpDelete = 0;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    void ApplyRules();
    void FillFtpServers();

    ClipsPageHooks m_hooks;
    QLineEdit* m_pathEdit = nullptr;
    QPushButton* m_pathBrowse = nullptr;
    QLineEdit* m_archiveEdit = nullptr;
    QPushButton* m_archiveBrowse = nullptr;
    QCheckBox* m_doArchiveCheck = nullptr;
    QLineEdit* m_archDaysEdit = nullptr;
    CSpinButton* m_archDaysSpin = nullptr;
    CGigabyteEdit* m_archMbEdit = nullptr;
    CSpinButton* m_archMbSpin = nullptr;
    QCheckBox* m_doRecycleCheck = nullptr;
    QLineEdit* m_recyDaysEdit = nullptr;
    CSpinButton* m_recyDaysSpin = nullptr;
    CGigabyteEdit* m_recyMbEdit = nullptr;
    CSpinButton* m_recyMbSpin = nullptr;
    QCheckBox* m_useBinCheck = nullptr;
    QCheckBox* m_ftpBackupCheck = nullptr;
    QComboBox* m_ftpServerList = nullptr;
    QLineEdit* m_ftpFolderEdit = nullptr;
    QComboBox* m_ftpDeleteList = nullptr;
};
