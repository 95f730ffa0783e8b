#pragma once
// The window-creating steps of the start-up and exit processing. The
// application object (engine, no widgets) calls them; ui/ provides the
// implementation that main() hands to CZorvKelmApp, and tests provide fakes.
//
// Threading: GUI thread only.

#include <QString>

#include <memory>

class IMainFrame;

enum class BoxIcon {
    Information,
    Exclamation,
    Error,
};

class IAppUi {
public:
    virtual ~IAppUi() = default;

    // A message box: modal only while a display is visible; in service mode or
    // on the offscreen platform the text goes to standard error and the log.
    virtual void MessageBox(const QString& text, BoxIcon icon) = 0;
    // CTimedMessageDlg: the notice that closes itself after 5000 ms; shown
    // under the same rule as MessageBox.
    virtual void TimedMessage(const QString& text) = 0;

    // CSplashWnd::Show; the splash window's timer 1 (armed by
    // ArmSplashTimer) removes it.
    virtual void ShowSplash() = 0;
    virtual bool HasSplash() const = 0;
    virtual void ArmSplashTimer(unsigned ms) = 0;

    // Creates the main window (CMainFrame, whose creation creates the layout
    // window). Nothing when creation failed.
    virtual std::unique_ptr<IMainFrame> CreateMainFrame() = 0;
    // Arms a timer of the main window created above.
    virtual void SetMainFrameTimer(unsigned id, unsigned ms) = 0;
};
