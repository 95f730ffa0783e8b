#pragma once
// The window-creating steps of the application object, done with widgets:
// message boxes, the timed notice, the splash window and the main window.

#include "app/AppUi.h"

#include <memory>

namespace zk {
class SessionMonitor;
}

class CMainFrame;
class CSplashWnd;

class ZkAppUi : public IAppUi {
public:
    ZkAppUi();
    ~ZkAppUi() override;

    void MessageBox(const QString& text, BoxIcon icon) override;
    void TimedMessage(const QString& text) override;
    void ShowSplash() override;
    bool HasSplash() const override;
    void ArmSplashTimer(unsigned ms) override;
    std::unique_ptr<IMainFrame> CreateMainFrame() override;
    void SetMainFrameTimer(unsigned id, unsigned ms) override;

    // The splash window once ShowSplash ran (tests).
    CSplashWnd* Splash() const { return m_splash.get(); }

private:
    std::unique_ptr<CSplashWnd> m_splash;
    CMainFrame* m_frame = nullptr; // owned by the application object
    std::shared_ptr<zk::SessionMonitor> m_sessionMonitor;
};
