#pragma once
// COptsEmail: the options sheet's "Email servers" page, the SMTP servers of
// the e-mail and SMS alerts under "server\email", edited with
// CEmailServerDlg. Renaming an entry makes the cameras' alert settings follow
// the new name.
//
// Threading: GUI thread only.

#include "dialogs/CEmailTestDlg.h"
#include "dialogs/COptsEntryList.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

// What a provider preset sets.
struct MailPreset {
    QString host;
    int port = 25;
    bool ssl = true;
    bool authenticate = true;
};

// The provider presets in list order, "User defined" first.
QStringList MailPresetNames();
// The servers fields of the preset `text`, tested in order: equals "GMail",
// contains "Windows", "AOL", "Zoho", "Yahoo"; none for anything else.
std::optional<MailPreset> MailPresetFor(const QString& text);

struct EmailServerServices {
    // The existing entry other than this one named `name` ignoring case;
    // empty when the name is free.
    std::function<QString(const QString& name)> clashingName;
    // Runs the test dialog on `request` (by default CEmailTestDlg, modal).
    std::function<void(QWidget* parent, const CEmailTestDlg::Request& request)> runTest;
    std::function<void(QWidget* parent, const QString& text)> message;

    EmailServerServices WithDefaults() const;
};

class CEmailServerDlg : public QDialog {
public:
    static constexpr int kDialogId = 454;
    static constexpr int kServerId = 1046;
    static constexpr int kPortId = 1049;
    static constexpr int kSslId = 1061;
    static constexpr int kAuthenticateId = 1149;
    static constexpr int kLoginId = 1047;
    static constexpr int kPasswordId = 1048;
    static constexpr int kFromId = 1066;
    static constexpr int kPresetId = 1206;
    static constexpr int kDescriptionId = 1050;
    static constexpr int kTestId = 3;
    static constexpr unsigned kIdsNameTaken = 59120;

    explicit CEmailServerDlg(EmailServerServices services, QWidget* parent = nullptr);

    // In: the values shown; out after OK: the values to store (the password
    // in clear).
    QString m_description;
    QString m_preset;
    QString m_server;
    int m_port = 25;
    QString m_from;
    int m_ssl = 0;
    int m_authenticate = 0;
    QString m_login;
    QString m_password;

    int exec() override;
    // Loads the members into the controls and runs the preset rules (exec
    // calls it; tests call it to look at the dialog without running it).
    void OnInitDialog();
    void accept() override;
    void OnTest();

    QPushButton* OkButton() const { return m_ok; }
    QPushButton* TestButton() const { return m_test; }

private:
    void CreateControls();
    void ReadControls();
    void ShowServerFields();
    void OnPreset();
    void OnSsl();
    void UpdateLogin();
    void UpdateOk();

    EmailServerServices m_services;
    QLineEdit* m_descriptionEdit = nullptr;
    QComboBox* m_presetList = nullptr;
    QLineEdit* m_serverEdit = nullptr;
    QLineEdit* m_portEdit = nullptr;
    QCheckBox* m_sslCheck = nullptr;
    QCheckBox* m_authenticateCheck = nullptr;
    QLineEdit* m_loginEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QLineEdit* m_fromEdit = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_test = nullptr;
};

// The key names of the cameras of the layout window, in list order.
QStringList LayoutCameraNames();

class COptsEmail : public COptsEntryList {
public:
    static constexpr int kDialogId = 452;
    // The example server and sender a new entry starts with.
    static constexpr unsigned kIdsPlaceholderServer = 58577;
    static constexpr unsigned kIdsPlaceholderSender = 58576;

    // `cameraNames` lists the cameras whose alert settings follow a rename
    // (by default LayoutCameraNames).
    explicit COptsEmail(EntryListHooks hooks = {}, EmailServerServices services = {},
        std::function<QStringList()> cameraNames = {});

protected:
    QStringList ColumnTexts(const QString& name) const override;
    std::optional<QString> RunEntryDialog(const QString& name, bool isNew) override;
    bool WriteEntry(const QString& keyPath) override;
    void OnRenamed(const QString& oldName, const QString& newName) override;

private:
    EmailServerServices m_services;
    std::function<QStringList()> m_cameraNames;
    // The values of the last dialog closed with OK.
    QString m_server;
    int m_port = 25;
    int m_ssl = 0;
    int m_authenticate = 0;
    QString m_from;
    QString m_preset;
    QString m_login;
    QString m_password;
};

// Rewrites the string value `value` of key `key` to `newName` when it equals
// `oldName` exactly (a missing value reads as empty).
void FollowRename(
    const QString& key, const QString& value, const QString& oldName, const QString& newName);
