/*
 * Carries out the application's window steps with widgets and remembers the splash window and the
 * main frame, so that later calls can set their timers. The caller owns the frame; m_frame only
 * points to it.
 */
#include "ui/ZkAppUi.h"

#include "app/ZorvKelmApp.h"
#include "platform/session/SessionMonitor.h"
#include "ui/MainFrame.h"
#include "ui/MessageBox.h"
#include "ui/SplashWnd.h"
#include "ui/TimedMessageDlg.h"

// Defined here, where CSplashWnd is a complete type, as its unique_ptr needs.
ZkAppUi::ZkAppUi() = default;
ZkAppUi::~ZkAppUi() = default;

void ZkAppUi::MessageBox(const QString& text, BoxIcon icon)
{
    ZkMessageBox(text, icon);
}

void ZkAppUi::TimedMessage(const QString& text)
{
    if (!MessageBoxesAreModal()) {
        ReportUnshownBox(text, 0);
        return;
    }
    CTimedMessageDlg dialog(text);
    dialog.exec();
}

void ZkAppUi::ShowSplash()
{
    m_splash = std::make_unique<CSplashWnd>();
    m_splash->Show();
}

bool ZkAppUi::HasSplash() const
{
    return m_splash && m_splash->IsShown();
}

void ZkAppUi::ArmSplashTimer(unsigned ms)
{
    if (HasSplash())
        m_splash->SetTimer(CSplashWnd::kCloseTimerId, ms);
}

std::unique_ptr<IMainFrame> ZkAppUi::CreateMainFrame()
{
    // The session monitor hooks are set before OnCreate, so they are in place while it runs. They
    // capture this object, which must outlive their use.
    auto frame = std::make_unique<CMainFrame>(ZkApp());
    // Remote desktop sessions beginning and ending, from the frame's creation
    // to its close.
    frame->Services().startSessionMonitor = [this](std::function<void(int event)> onChange) {
        m_sessionMonitor = std::make_shared<zk::SessionMonitor>(std::move(onChange));
        m_sessionMonitor->Start();
    };
    frame->Services().stopSessionMonitor = [this] {
        if (m_sessionMonitor)
            m_sessionMonitor->Stop();
    };
    // On failure the new frame is destroyed here and m_frame is left unchanged.
    if (!frame->OnCreate())
        return nullptr;
    m_frame = frame.get();
    return frame;
}

void ZkAppUi::SetMainFrameTimer(unsigned id, unsigned ms)
{
    if (m_frame)
        m_frame->SetTimer(id, ms);
}
