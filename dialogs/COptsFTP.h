#pragma once
// COptsFTP: the options sheet's "FTP servers" page, the FTP servers of image
// posting and clip backup under "server\ftp", edited with CFtpServerDlg.
// Renaming an entry makes the cameras' posting settings and the clip backup
// setting follow the new name.
//
// CFtpServerDlg's Test uploads a small file through CFtpSession, one step per
// tick of a 500 ms timer. Logging in and changing folders block, so Connect
// and StartUpload run on a worker thread and the step after them waits for
// it; every wait of the session is bounded, so the test always ends. While it
// runs every input and OK and Cancel are disabled and the dialog cannot be
// closed.
//
// Threading: GUI thread only; the session is used by one thread at a time
// (the worker while it runs, the GUI thread otherwise).

#include "dialogs/COptsEntryList.h"
#include "platform/paths/Paths.h"
#include "recording/FtpSession.h"

#include <QDialog>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The base folder as the dialog stores it: trimmed, "/" appended, then each
// "//" replaced by "/" in one left-to-right pass ("" gives "/", "a//b" gives
// "a/b/", "x//" stays "x//").
QString NormaliseFtpBaseFolder(const QString& folder);

struct FtpServerServices {
    // The existing entry other than this one named `name` ignoring case;
    // empty when the name is free.
    std::function<QString(const QString& name)> clashingName;
    std::function<void(QWidget* parent, const QString& text)> message;
    // The bounds (and port) of the test's session.
    CFtpSession::Limits limits;

    FtpServerServices WithDefaults() const;
};

class CFtpServerDlg : public QDialog {
public:
    static constexpr int kDialogId = 455;
    static constexpr int kServerId = 1046;
    static constexpr int kFolderId = 1052;
    static constexpr int kLoginId = 1047;
    static constexpr int kPasswordId = 1048;
    static constexpr int kPassiveId = 1064;
    static constexpr int kTempFilesId = 1180;
    static constexpr int kPresetId = 1206;
    static constexpr int kDescriptionId = 1050;
    static constexpr int kLogId = 1063;
    static constexpr int kTestId = 3;
    static constexpr int kTimerMs = 500;
    static constexpr unsigned kIdsNameTaken = 59120;

    explicit CFtpServerDlg(FtpServerServices services, QWidget* parent = nullptr);
    ~CFtpServerDlg() override;

    // In: the values shown; out after OK: the values to store (the password
    // in clear).
    QString m_description;
    QString m_preset;
    QString m_server;
    QString m_login;
    QString m_password;
    int m_passive = 1;
    int m_tempFiles = 1;
    QString m_folder = QStringLiteral("/");

    int exec() override;
    // Loads the members into the controls and applies the rules (exec calls
    // it; tests call it to look at the dialog without running it).
    void OnInitDialog();
    void accept() override;
    // Refused while a test runs.
    void reject() override;
    void OnTest();

    // -1 idle, 0..4 the steps of a running test.
    int TestState() const { return m_state; }
    // Ticks of the test timer so far.
    int TimerTicks() const { return m_ticks; }
    // The log's text as appended: each line followed by "\r\n".
    QString LogText() const { return m_logText; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* TestButton() const { return m_test; }

private:
    void CreateControls();
    void ReadControls();
    void UpdateOk();
    void SetInputsEnabled(bool on);
    void Log(const QString& line);
    void OnTimer();
    // Runs `call` on the worker; the next ticks wait for its result.
    void RunOnWorker(std::function<zk::LONG()> call);
    // The worker's result once it has returned.
    std::optional<zk::LONG> WorkerResult();
    void EndTest();

    FtpServerServices m_services;
    QLineEdit* m_descriptionEdit = nullptr;
    QComboBox* m_presetList = nullptr;
    QLineEdit* m_serverEdit = nullptr;
    QLineEdit* m_folderEdit = nullptr;
    QLineEdit* m_loginEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QCheckBox* m_passiveCheck = nullptr;
    QCheckBox* m_tempFilesCheck = nullptr;
    QPlainTextEdit* m_log = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_test = nullptr;
    QTimer* m_timer = nullptr;

    QString m_logText;
    int m_state = -1;
    int m_ticks = 0;
    // The error of a failed Connect or StartUpload, which stands for the
    // session's status in the last step.
    std::optional<zk::LONG> m_failure;
    std::unique_ptr<CFtpSession> m_session;
    std::optional<zk::TempFile> m_localFile;
    QString m_remoteName;
    std::thread m_worker;
    std::atomic<bool> m_workerDone {false};
    zk::LONG m_workerResult = 0;
};

class COptsFTP : public COptsEntryList {
public:
    static constexpr int kDialogId = 453;

    // `cameraNames` lists the cameras whose posting settings follow a rename
    // (by default the layout window's).
    explicit COptsFTP(EntryListHooks hooks = {}, FtpServerServices services = {},
        std::function<QStringList()> cameraNames = {});

protected:
    QStringList ColumnTexts(const QString& name) const override;
    std::optional<QString> RunEntryDialog(const QString& name, bool isNew) override;
    bool WriteEntry(const QString& keyPath) override;
    void OnRenamed(const QString& oldName, const QString& newName) override;

private:
    FtpServerServices m_services;
    std::function<QStringList()> m_cameraNames;
    // The values of the last dialog closed with OK.
    int m_passive = 1;
    int m_tempFiles = 1;
    QString m_server;
    QString m_folder;
    QString m_preset;
    QString m_login;
    QString m_password;
};
