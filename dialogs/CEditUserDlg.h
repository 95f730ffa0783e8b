#pragma once
// CEditUserDlg: "Edit user", the values of one web user. The password is
// stored as a salted hash, which cannot be shown: for a user with a stored
// password the edit starts empty, and left empty it keeps the stored value
// (an old Base64 value is turned into a hash). OK needs a name and either a
// typed or a stored password, and refuses a name another user has.
//
// Threading: GUI thread only.

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QLineEdit;
class QPushButton;

// The connect-sound chooser: a file dialog for wave files starting in the
// program's "Sounds" folder; the chosen path, empty on Cancel.
QString ChooseWaveSound(QWidget* parent);

struct EditUserServices {
    // The existing user other than this one named `name` ignoring case;
    // empty when the name is free.
    std::function<QString(const QString& name)> clashingName;
    // The camera-group chooser: the new group list text, none on Cancel.
    std::function<std::optional<QString>(QWidget* parent, const QString& groups)> selectGroups;
    // A chosen sound file's path, empty on Cancel.
    std::function<QString(QWidget* parent)> chooseSound;
    // The stored form of a password (HashPassword).
    std::function<QString(const QString& password)> hashPassword;
    std::function<void(QWidget* parent, const QString& text)> message;

    EditUserServices WithDefaults() const;
};

class CEditUserDlg : public QDialog {
public:
    static constexpr int kDialogId = 226;
    static constexpr int kNameId = 1004;
    static constexpr int kPasswordId = 1005;
    static constexpr int kAdminId = 1061;
    static constexpr int kRemoteAudioId = 1063;
    static constexpr int kUseGroupsId = 1036;
    static constexpr int kSelectGroupsId = 1037;
    static constexpr int kSoundOnConnectId = 1062;
    static constexpr int kConnectPathId = 1055;
    static constexpr int kBrowseId = 1056;
    static constexpr int kMaxChars = 20;
    static constexpr unsigned kIdsNameTaken = 59120;

    CEditUserDlg(EditUserServices services, QWidget* parent);

    // In: the values shown; out after OK: the values to store.
    QString m_name;
    // The stored password (a hash, or an old Base64 value); after OK the
    // value to store.
    QString m_storedPassword;
    int m_admin = 0;
    int m_remoteAudio = 1;
    int m_useGroups = 0;
    QString m_selGroups;
    int m_soundOnConnect = 0;
    QString m_connectPath;

    int exec() override;
    void accept() override;

    QPushButton* OkButton() const { return m_ok; }

private:
    void CreateControls();
    void UpdateOk();
    void UpdateEnabling();
    // The value to store for the typed password; empty when it cannot be
    // made.
    QString StoredPassword(const QString& typed) const;

    EditUserServices m_services;
    QLineEdit* m_nameEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QCheckBox* m_adminCheck = nullptr;
    QCheckBox* m_remoteAudioCheck = nullptr;
    QCheckBox* m_useGroupsCheck = nullptr;
    QPushButton* m_selectGroups = nullptr;
    QCheckBox* m_soundCheck = nullptr;
    QLineEdit* m_pathEdit = nullptr;
    QPushButton* m_browse = nullptr;
    QPushButton* m_ok = nullptr;
};
