#pragma once
// CTrimExportDlg: the modal dialog "Trim/Export". It takes the clip and the
// viewer's two marks (reversed marks cut the marked part out), lets the user
// choose AVI or Windows Media and whether the result replaces the clip or
// becomes a new file, then runs the export in a worker thread and shows its
// progress. The choices are remembered under "Defaults" after a successful
// run; "Properties..." edits the Windows Media export values under
// "Clips\Export".
//
// Threading: GUI thread, apart from the worker (recording/TrimExport.h), which
// shares only the progress, the cancel request and its messages: those are
// queued and shown by the dialog in the GUI thread.

#include "dialogs/CWmFormatDlg.h"
#include "recording/TrimExport.h"
#include "ui/ClipViewerWnd.h"

#include <QDialog>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QButtonGroup;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;

class CTrimExportDlg : public QDialog, public ITrimExportDialog {
public:
    // Control ids (objectNames).
    static constexpr int kPropertiesId = 1202;
    static constexpr int kWindowsMediaId = 1113;
    static constexpr int kAviId = 1201;
    static constexpr int kReplaceId = 1167;
    static constexpr int kNewFileId = 1168;
    static constexpr int kBrowseId = 1169;
    static constexpr int kPathId = 1102;
    static constexpr int kProgressId = 1007;
    static constexpr int kOkId = 1;
    static constexpr int kCancelId = 2;
    static constexpr int kTimerMs = 1000;

    explicit CTrimExportDlg(const QString& registryRoot, QWidget* parent = nullptr);
    ~CTrimExportDlg() override;

    // The clip and the viewer's marks; then exec().
    void SetClip(const QString& path, uint32_t startMark, uint32_t endMark);
    TrimExportResult Run(const QString& path, uint32_t startMark, uint32_t endMark) override;

    void OnInitDialog();
    // A click on "AVI" or "Windows Media".
    void OnFormat(int format);
    void OnBrowse();
    void OnProperties();
    void OnOK();
    void OnTimer();
    void OnCancel();
    int exec() override;

    bool IsRunning() const { return m_worker.joinable(); }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }
    QPushButton* PropertiesButton() const { return m_properties; }
    QString OutputPath() const;
    QString ProposedName() const { return m_proposedName; }

    // Seams for tests: the save dialog (from the proposal; none when
    // cancelled), the Windows Media format dialog (true on OK), the message
    // box, and the worker's own settings before it starts.
    std::function<std::optional<QString>(const QString& proposal)> m_askSavePath;
    std::function<bool(WmFormatValues& values)> m_runWmFormat;
    std::function<void(const QString& text)> m_message;
    std::function<void(zk::trim::TrimExportJob& job)> m_prepareJob;

    // The choices: 0 replace the clip, 1 a new file; 0 AVI, 1 Windows Media.
    int m_replace = 0;
    int m_format = 0;
    bool m_cutOut = false;
    int32_t m_first = 0;
    int32_t m_last = 0;
    QString m_clipPath;
    bool m_succeeded = false;

private:
    void CreateControls();
    void closeEvent(class QCloseEvent* event) override;
    void reject() override;
    void accept() override;
    void ShowMessages();
    void PostMessage(const QString& text);
    void SetControlsEnabled(bool enabled);

    QString m_registryRoot;
    QString m_proposedName;
    QRadioButton* m_aviButton = nullptr;
    QRadioButton* m_wmvButton = nullptr;
    QRadioButton* m_replaceButton = nullptr;
    QRadioButton* m_newFileButton = nullptr;
    QLineEdit* m_path = nullptr;
    QPushButton* m_browse = nullptr;
    QPushButton* m_properties = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QProgressBar* m_progress = nullptr;
    QTimer* m_timer = nullptr;

    std::unique_ptr<zk::trim::TrimExportJob> m_job;
    std::thread m_worker;
    std::atomic<bool> m_workerEnded {false};
    std::atomic<bool> m_jobSucceeded {false};
    bool m_cancelRequested = false;
    std::mutex m_messageLock;
    std::deque<QString> m_messages;
};
