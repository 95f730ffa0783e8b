#pragma once
// CUpdateCheckDlg (dialog 176, "Checking for update..."): asks the update host
// for a newer version on a worker thread, so the dialog paints and Cancel
// works meanwhile, and reports what it found. When the user chooses to
// download, the main window's timer 2 is armed and the dialog ends with 2;
// otherwise it ends with 1 (Cancel: 2, as IDCANCEL). With a download already
// running it says so and ends with 1 at once.
//
// Threading: GUI thread; the check alone runs on the worker, which the
// destructor waits for.

#include "app/UpdateCheck.h"
#include "platform/ui/WindowTimers.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class QPushButton;
class WaitCursor;

class CUpdateCheckDlg : public QDialog, public zk::TimerTarget {
public:
    static constexpr int kDialogId = 176;
    static constexpr unsigned kCheckTimerId = 1;
    static constexpr unsigned kCheckMs = 100;
    // Polls the worker for its answer.
    static constexpr unsigned kAnswerTimerId = 2;
    static constexpr unsigned kAnswerMs = 20;
    // The main window's timer that starts the download.
    static constexpr unsigned kFrameDownloadTimerId = 2;
    static constexpr unsigned kFrameDownloadMs = 100;
    static constexpr int kResultDone = 1;
    static constexpr int kResultDownload = 2;

    // What the dialog reaches; empty members get the program's own.
    struct Services {
        // The check itself (default: the update host, against GetExeVersion).
        std::function<UpdateOffer()> check;
        // An information box.
        std::function<void(const QString& text)> show;
        // A Yes/No question, its text shown as plain text; true on Yes.
        std::function<bool(const QString& text)> askYesNo;
    };

    CUpdateCheckDlg(bool downloadRunning, zk::TimerHandle frame, QWidget* parent = nullptr,
        Services services = {});
    ~CUpdateCheckDlg() override;

    // The dialog's start (run once it is shown).
    void OnInitDialog();
    void OnTimer(unsigned id) override;
    // Whether the worker has its answer.
    bool HasAnswer() const { return m_answered.load(); }
    QPushButton* CancelButton() const { return m_cancelButton; }

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void Answer(const UpdateOffer& offer);
    void JoinWorker();

    bool m_downloadRunning;
    bool m_started = false;
    zk::TimerHandle m_frame;
    Services m_services;
    QPushButton* m_cancelButton;
    std::unique_ptr<WaitCursor> m_waitCursor;
    std::thread m_worker;
    std::atomic<bool> m_answered {false};
    UpdateOffer m_offer; // written by the worker before m_answered
};
