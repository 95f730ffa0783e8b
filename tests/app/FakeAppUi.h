/*
 * Lets the application object be driven without widgets: the fakes answer interface calls with
 * preset values or do nothing, and many calls leave a record in public members that a test reads
 * afterwards. FakeAppUi hands out a new FakeMainFrame on request, and that frame holds its
 * FakeLayout by value, so references from Layout() end with the frame. Answers that a test wants
 * to steer, such as yes, fullScreen or the two callbacks of the layout, have to be set before the
 * code under test asks for them.
 */
#pragma once
// Stand-ins for the window-creating steps and the main window, for tests of
// the application object that run without widgets.

#include "app/AppUi.h"
#include "app/MainFrameAccess.h"

#include <QStringList>

#include <functional>

#include <vector>

class FakeLayout : public ILayoutWnd {
public:
    zk::Semaphore& CameraListSemaphore() override { return semaphore; }
    std::vector<CCameraWnd*>& CameraList() override { return cameras; }
    std::vector<CRemoteConnection*>& ConnectionList() override { return connections; }
    std::vector<CCameraGroup*>& GroupList() override { return groups; }
    void SortCameras() override { }
    CCameraWnd* GetSelectedCamera() override { return nullptr; }
    CCameraWnd* SelectCameraByName(const QString&) override { return nullptr; }
    void ScheduleGroupRebuild() override { }
    void SendSize() override { ++sizes; }
    CCameraWnd* SelectCamera(CCameraWnd* camera) override
    {
        selections.push_back(camera);
        // The return value does not depend on the argument, so a test learns of a selection from
        // `selections`, where null cameras are recorded too.
        return nullptr;
    }
    bool IsFullScreen() const override { return fullScreen; }
    bool OnLayoutCommand(unsigned id) override
    {
        layoutCommands.push_back(id);
        return true;
    }
    void CrossTriggerGroup(CMotionDetector& detector, const QString& groups) override
    {
        // Stores the detector's address, not a copy, so following the pointer later requires the
        // detector to be still alive.
        crossTriggers.push_back({&detector, groups});
    }
    CRemoteConnection* RegisterConnection(uint32_t address, const QString& object) override
    {
        return registerConnection ? registerConnection(address, object) : nullptr;
    }
    bool CaptureCardImage(int channel, uint8_t* buffer, uint32_t& size) override
    {
        // The empty check comes first because calling an empty std::function throws. Without a
        // callback the answer is false, and buffer and size stay as the caller left them.
        return cardImage && cardImage(channel, buffer, size);
    }

    zk::Semaphore semaphore;
    std::function<CRemoteConnection*(uint32_t address, const QString& object)> registerConnection;
    std::function<bool(int channel, uint8_t* buffer, uint32_t& size)> cardImage;
    std::vector<std::pair<CMotionDetector*, QString>> crossTriggers;
    std::vector<CCameraWnd*> cameras;
    std::vector<CRemoteConnection*> connections;
    std::vector<CCameraGroup*> groups;
    int sizes = 0;
    bool fullScreen = false;
    std::vector<CCameraWnd*> selections;
    std::vector<unsigned> layoutCommands;
};

class FakeMainFrame : public IMainFrame {
public:
    ILayoutWnd& Layout() override { return layout; }
    void ShowViewer(const std::optional<QString>& path) override
    {
        viewerPaths.push_back(path.value_or(QStringLiteral("<none>")));
    }
    void UpdateControls() override { }
    void InvalidateStatusBar() override { }
    void RestoreAndActivate() override { ++restores; }
    void SendClose() override { ++closes; }
    bool IsShown() const override { return true; }
    void PostFrameCommand(unsigned id) override { posted.push_back(id); }
    void SendFrameCommand(unsigned id) override { sent.push_back(id); }
    void SetFrameTimer(unsigned id, unsigned ms) override { timers.push_back({id, ms}); }
    void SetPromptId(unsigned id) override { prompts.push_back(id); }
    void OpenWebPageNone() override { ++webPages; }
    bool AskYesNo(const QString& text) override
    {
        questions << text;
        return yes;
    }
    void ShowStatusPage(int page) override { statusPages.push_back(page); }
    void ResizeFrame() override { ++frameSizes; }

    FakeLayout layout;
    std::vector<unsigned> posted;
    std::vector<unsigned> sent;
    std::vector<std::pair<unsigned, unsigned>> timers;
    std::vector<unsigned> prompts;
    int webPages = 0;
    QStringList questions;
    bool yes = false;
    std::vector<int> statusPages;
    int frameSizes = 0;
    std::vector<QString> viewerPaths;
    int restores = 0;
    int closes = 0;
};

class FakeAppUi : public IAppUi {
public:
    // Shares `boxes` with TimedMessage, so the order across both kinds is kept but not which kind
    // each text was.
    void MessageBox(const QString& text, BoxIcon) override { boxes << text; }
    void TimedMessage(const QString& text) override { boxes << text; }
    void ShowSplash() override { ++splashes; }
    bool HasSplash() const override { return false; }
    void ArmSplashTimer(unsigned) override { }
    std::unique_ptr<IMainFrame> CreateMainFrame() override
    {
        // The caller becomes the sole owner and no pointer is kept here, so a test must reach the
        // records through the frame it was given.
        return std::make_unique<FakeMainFrame>();
    }
    void SetMainFrameTimer(unsigned, unsigned) override { }

    QStringList boxes;
    int splashes = 0;
};
