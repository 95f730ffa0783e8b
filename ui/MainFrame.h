#pragma once
// CMainFrame: the program's one main window ("Zorv Kelm"). It exists in every
// run mode (in service mode it stays minimised) and its window timers are the
// program's main loop: 222 finishes the start-up, 1 is the 500 ms heartbeat
// (the command dispatcher outside a console, the owner's requests inside
// one) and 666 waits for the cameras and the clips pane at shutdown.
//
// Threading: a GUI-thread widget. InvalidateStatusBar may be called from any
// thread; other threads otherwise arm a timer (SetTimer) instead of calling
// in. Handler logic lives in the On... methods so tests call them directly.

#include "app/MainFrameAccess.h"
#include "platform/ui/WindowTimers.h"
#include "ui/ClipViewerWnd.h"
#include "ui/ClipsPane.h"

#include <QWidget>

#include <atomic>
#include <optional>

class CZorvKelmApp;
class CLayoutWnd;

class CMainFrame : public QWidget, public IMainFrame, public zk::TimerTarget {
public:
    static constexpr unsigned kHeartbeatTimerId = 1;
    static constexpr unsigned kHeartbeatMs = 500;
    static constexpr unsigned kStartupTimerId = 222;
    static constexpr unsigned kShutdownTimerId = 666;
    static constexpr unsigned kShutdownPollMs = 50;
    static constexpr unsigned kCameraStopTimerMs = 100;

    // Traffic-signal button bitmaps.
    static constexpr int kSignalRedBitmap = 170;
    static constexpr int kSignalGreenBitmap = 172;
    static constexpr int kSignalYellowBitmap = 227;

    // Idle prompts of status-bar part 0.
    static constexpr unsigned kIdleHelpPrompt = 58507;
    static constexpr unsigned kConsolePrompt = 58459;

    explicit CMainFrame(CZorvKelmApp& app);
    ~CMainFrame() override;

    // Creation (LoadFrame): creates the layout window, whose creation loads
    // the camera list, and the clips pane. False when the layout window
    // cannot be created.
    bool OnCreate();

    // IMainFrame
    ILayoutWnd& Layout() override;
    void ShowViewer(const std::optional<QString>& path) override;
    void UpdateControls() override;
    void InvalidateStatusBar() override;
    void RestoreAndActivate() override;
    void SendClose() override;
    bool IsShown() const override { return m_bShown; }

    CLayoutWnd& LayoutWnd() { return *m_wndLayout; }
    CClipsPane& ClipsPane() { return m_wndClipsPane; }
    CClipViewerWnd& ClipViewer() { return m_wndClipViewer; }

    // Sets the prompt shown in status-bar part 0 (58507 becomes 58459 in a
    // console).
    void SetPrompt(unsigned id);
    unsigned PromptId() const { return m_nIDTracking; }
    const QString& PromptText() const { return m_strPromptText; }

    int SignalBitmap() const { return m_nSignalBitmap; }
    int StatusBarRepaints() const { return m_nStatusBarRepaints.load(); }
    bool QuitPosted() const { return m_bQuitPosted; }

    void OnTimer(unsigned id) override;
    void OnStartupTimer();
    void OnHeartbeatTimer();
    void OnShutdownTimer();
    // WM_CLOSE: starts the shutdown (the window is not destroyed here).
    void OnClose();

    // Lays the frame out again (OnSize(-1, 0, 0)).
    void OnSize(int type, int cx, int cy);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void SetShown(bool shown);
    void ShowIdlePromptAgain();
    void SetSignalGreen();
    void SetSignalYellow();
    void UpdateClipsDiskSpace();

    CZorvKelmApp& m_app;

    bool m_bTrayIcon = false;
    bool m_bShown = true;
    bool m_bSizeMove = false;
    bool m_bTrayMenu = false;
    CClipViewerWnd m_wndClipViewer;
    CClipsPane m_wndClipsPane;
    CLayoutWnd* m_wndLayout = nullptr; // child widget, owned by Qt
    int m_nLastCheckDay = -1;
    int m_nUpdateTime = 0;
    int m_bCheckAtTime = 0;
    int m_nPendingConfig = -1;
    bool m_bConfigButtons = false;
    unsigned m_nPromptShown = 0;
    unsigned m_nIDTracking = kIdleHelpPrompt;
    QString m_strPromptText;

    int m_nSignalBitmap = kSignalRedBitmap;
    unsigned m_nTicks7 = 0;
    unsigned m_nTicks12 = 0;
    bool m_bClosing = false;
    bool m_bQuitPosted = false;
    std::atomic<int> m_nStatusBarRepaints {0};
};
