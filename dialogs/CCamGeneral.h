#pragma once
// CCamGeneral: the camera sheet's first page. It edits the camera's name,
// short name, enabled state and group, keeps the sheet's new name and short
// name current as the user types, enables OK only while the name check
// passes, and offers reset, delete, export and import of the camera's whole
// key. The name itself is not written here; the short name is.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

class CCameraProps;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class CCamGeneral : public CAppPropertyPage {
public:
    // Control ids (objectNames).
    static constexpr int kEnabledId = 1079;
    static constexpr int kNameId = 1001;
    static constexpr int kShortNameId = 1002;
    static constexpr int kGroupId = 1226;
    static constexpr int kLeaderId = 1061;
    static constexpr int kResetId = 1132;
    static constexpr int kDeleteId = 1021;
    static constexpr int kImportId = 1022;
    static constexpr int kExportId = 1133;
    static constexpr int kMaxShortNameChars = 20;
    static constexpr unsigned kIdsNoName = 58520;
    static constexpr unsigned kIdsDeleteQuestion = 58583;

    CCamGeneral();

    bool OnInitDialog() override;
    void OnOK() override;

    // The controls' handlers.
    void OnNameChange();
    void OnShortNameChange();
    void OnReset();
    void OnDelete();
    void OnExport();
    void OnImport();

    // The name check over the sheet's names; sets the OK button. True when
    // it passes.
    bool CheckCameraNames();

    // Members (the data exchange moves them to and from the controls).
    QString m_name;
    QString m_shortName;
    int m_enabled = 1;
    QString m_group;
    int m_leader = 0;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    CCameraProps* Props() const;
    QString CameraKey(const QString& name) const;
    // A writable store stands for the backup and restore privileges.
    bool HavePrivilege() const;
    // Saves the key to a fresh file beside `target` and renames it over
    // `target`; 0 or the error.
    long SaveKeyReplacing(const QString& keyName, const QString& target);

    QCheckBox* m_enabledCheck = nullptr;
    QLineEdit* m_nameEdit = nullptr;
    QLineEdit* m_shortNameEdit = nullptr;
    QComboBox* m_groupCombo = nullptr;
    QCheckBox* m_leaderCheck = nullptr;
    QPushButton* m_resetButton = nullptr;
    QPushButton* m_deleteButton = nullptr;
    QPushButton* m_importButton = nullptr;
    QPushButton* m_exportButton = nullptr;
};
