#pragma once
// CCopyProgressDlg (dialog 438, "Copying..."): copies one file on its own
// thread while a progress bar (1007, 0 to 10,000) shows how far it got; its
// Cancel button stops the copy between steps. exec() ends with Accepted when
// the copy completed and Rejected when it failed or was cancelled; a failure
// shows string 58455 first. The copy goes through a temporary beside the
// target (CopyFileWithProgress), so a failed or cancelled copy leaves an
// existing target as it was.
//
// Threading: GUI thread; the copy thread only sets atomics that timer 1
// (100 ms) reads. Destroying the dialog cancels the copy and waits for it.

#include "platform/ui/WindowTimers.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <thread>

class QProgressBar;
class QPushButton;

class CCopyProgressDlg : public QDialog, public zk::TimerTarget {
public:
    static constexpr int kDialogId = 438;
    static constexpr int kProgressId = 1007;
    static constexpr unsigned kPollTimerId = 1;
    static constexpr unsigned kPollMs = 100;
    static constexpr int kRange = 10000;
    static constexpr unsigned kCopyFailed = 58455;

    // `error` shows the failure text (default: an error message box).
    CCopyProgressDlg(const QString& sourcePath, const QString& targetPath,
        QWidget* parent = nullptr, std::function<void(const QString& text)> error = {});
    ~CCopyProgressDlg() override;

    // Ends at the next poll with Rejected, once the copy thread has ended.
    void Cancel() { m_cancelled = true; }
    bool Cancelled() const { return m_cancelled; }
    QProgressBar* Progress() const { return m_progress; }
    QPushButton* CancelButton() const { return m_cancelButton; }

    void OnTimer(unsigned id) override;

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override; // Escape and the close box cancel as the button does

private:
    void CopyThread();

    QProgressBar* m_progress;
    QPushButton* m_cancelButton;
    QString m_targetPath;
    QString m_sourcePath;
    std::function<void(const QString&)> m_error;
    std::atomic<bool> m_cancelled {false};
    std::atomic<bool> m_failed {false};
    std::atomic<bool> m_ended {false};
    std::atomic<int> m_position {0};
    std::thread m_copyThread;
};
