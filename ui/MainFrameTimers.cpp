// The main window's timers: the program's main loop.
#include "ui/MainFrame.h"

#include "app/CommandMailslot.h"
#include "app/GoTime.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/Utilities.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/paths/Paths.h"
#include "platform/ui/ExecutionState.h"
#include "res/strings/StringTable.h"
#include "ui/BackgroundUpdateCheck.h"
#include "ui/ForceForegroundWindow.h"
#include "ui/LayoutWnd.h"
#include "ui/LoadCameraList.h"
#include "ui/MainStatusBar.h"
#include "ui/MessageBox.h"
#include "ui/UpdateDownload.h"
#include "ui/WaitCursor.h"
#include "ui/menus/MenuBuilder.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QStorageInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the main window from its timers: OnTimer passes each id to a handler, and one-shot handlers
// kill their timer first. The heartbeat is the steady loop; in console mode it mirrors the shared
// status block, otherwise it serves commands and advances the countdown and wake request held
// there. An update goes from the found timer to the download timer, and the heartbeat then polls
// the download to its end. Display changes and camera set switches are waits spread over timer
// calls, going on once the cameras have answered or stopped.
const QString kOptions = QStringLiteral("Options");
constexpr unsigned kIdsLogSourceApp = 58614;
constexpr unsigned kIdsClipsFolder = 58643;
constexpr unsigned kIdsGoingLive = 58603;
constexpr unsigned kIdsUpdatePath = 58570;
constexpr unsigned kIdsDownloading = 58756;
constexpr unsigned kIdsUpdateFailed = 58757;
constexpr unsigned kIdsUpdateDownloaded = 58759;
// Taken off goTimeMs at each heartbeat, so the countdown keeps real time only while this equals
// the heartbeat period.
constexpr uint32_t kCountdownStepMs = 500;
constexpr unsigned kDiskTicks = 7;
constexpr unsigned kServiceTicks = 12;
// Valid set numbers are 0 to 7.
constexpr int kCameraSets = 8;
// Status given to a download that reported success but fails the size check; it differs from
// kRunning and kFinished, so it counts as a failure.
constexpr int32_t kEFail = int32_t(0x80004005u);
const QString kUpdateFileName = QStringLiteral("zk_update.exe");

QString AppSource()
{
    return zk::LoadString(kIdsLogSourceApp);
}

QString AltKey(int set)
{
    return QStringLiteral("Alt\\%1").arg(set);
}

// Kilobytes of a byte count in the block's 32-bit fields; larger values stay
// at the largest one instead of wrapping.
uint32_t SaturatedKb(uint64_t bytes)
{
    // For example 5 TiB is 5368709120 KB, which does not fit in 32 bits and is stored as
    // 4294967295.
    return uint32_t(std::min<uint64_t>(bytes / 1024, 0xFFFFFFFFu));
}

// Makes `folder` a directory of this user with mode 0700 that is not a link.
bool PrepareUpdateFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // An existing entry is accepted here and judged below: lstat does not follow a link, so a link
    // in place of the folder fails the directory test.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info { };
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::getuid())
        return false;
    // Needed even after a successful mkdir: an existing folder may have a wider mode, and the
    // umask can narrow a new one.
    return ::chmod(path.constData(), 0700) == 0;
}

// The size of a regular file (not followed through a link); -1 otherwise.
int64_t RegularFileSize(const QString& path)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return int64_t(info.st_size);
}

} // namespace

void CMainFrame::InstallDefaultServices()
{
    m_services.askYesNo = [this](const QString& text) {
        // Where no modal box can be shown, the text is reported instead and the answer is No, so
        // nothing is started without consent.
        if (m_app.serviceMode || !MessageBoxesAreModal()) {
            ReportUnshownBox(text, 0);
            return false;
        }
        // The update notice holds text from the network: never rich text.
        QMessageBox box(
            QMessageBox::Question, windowTitle(), text, QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        return box.exec() == QMessageBox::Yes;
    };
    m_services.localNow = [] { return QDateTime::currentDateTime(); };
    m_services.createDownload = [] { return std::make_unique<CHttpUpdateDownload>(); };
    m_services.updateCheck = std::make_shared<CBackgroundUpdateCheck>();
    m_services.diskSpace = [](const QString& folder) -> std::optional<DiskSpace> {
        const QStorageInfo info(folder);
        if (!info.isValid() || !info.isReady())
            return std::nullopt;
        return DiskSpace {uint64_t(info.bytesAvailable()), uint64_t(info.bytesTotal())};
    };
    m_services.initDisplay = [this] {
        DirectDrawOptions options;
        options.serviceMode = m_app.serviceMode;
        options.clock = &m_app.Clock();
        options.showMessage
            = [this](unsigned id) { m_app.Ui().MessageBox(zk::LoadString(id), BoxIcon::Error); };
        // The display timer calls this again after a failure, so whatever an earlier attempt left
        // in the object is released first.
        ReleaseDirectDraw(m_app.m_directDraw);
        return InitDirectDraw(m_app.m_directDraw, options);
    };
    m_services.copyTree = [](zk::HKEY source, zk::HKEY destParent, const QString& name) {
        return CopyRegTree(source, destParent, name);
    };
    m_services.updateTrayIcon = [this] { UpdateTrayIcon(); };
    m_services.removeTrayIcon = [this] { RemoveTrayIcon(); };
    m_services.destroyTrayIcons = [this] {
        RemoveTrayIcon();
        m_pTray.reset();
    };
    m_services.createTrayIcon = [] { return CreateSystemTrayIcon(); };
    m_services.runTrayMenu = [](QMenu& menu, QPoint pos) {
        // exec returns null when the menu closes without a choice, which becomes command 0.
        const QAction* chosen = menu.exec(pos);
        return chosen ? zk::menus::CommandOf(chosen) : 0u;
    };
    m_services.bringToForeground = [this](bool forced) {
        if (forced) {
            ForceForegroundWindow(this);
            return;
        }
        raise();
        activateWindow();
    };
}

void CMainFrame::OnTimer(unsigned id)
{
    switch (id) {
    case kStartupTimerId:
        OnStartupTimer();
        break;
    case kHeartbeatTimerId:
        OnHeartbeatTimer();
        break;
    case kUpdateDownloadTimerId:
        OnUpdateDownloadTimer();
        break;
    case kCloseViewerTimerId:
        KillTimer(kCloseViewerTimerId);
        ShowViewer(std::nullopt);
        break;
    case kUpdateOfferTimerId:
    case kUpdateFoundTimerId:
        OnUpdateFoundTimer(id);
        break;
    case kSignalTimerId:
        KillTimer(kSignalTimerId);
        OnTrafficSignal();
        break;
    case kShutdownTimerId:
        OnShutdownTimer();
        break;
    case kCameraSetTimerId:
        OnCameraSetTimer();
        break;
    case kBringToFrontTimerId:
        OnBringToFrontTimer();
        break;
    case kDisplayChangeTimerId:
        OnDisplayChangeTimer();
        break;
    default:
        break;
    }
}

// ---- traffic signal ----

void CMainFrame::SetSignalBitmap(int bitmap)
{
    // Kept even while the button has no window: the console heartbeat compares it with the block
    // to notice that yellow has ended.
    m_nSignalBitmap = bitmap;
    if (m_btnSignal.IsWindow())
        m_btnSignal.SetBitmap(bitmap);
}

// Callers must have checked m_pStatus, which is used here without a test; the same holds for
// SetSignalYellow.
void CMainFrame::SetSignalGreen()
{
    SharedStatusBlock& block = *m_app.m_pStatus;
    // The countdown is cleared before the pause, and SetSignalYellow sets them in the reverse
    // order, so another reader does not find a running countdown while paused is 0.
    StoreShared(block.goTimeMs, uint32_t(0));
    StoreShared(block.paused, uint8_t(0));
    SetSignalBitmap(kSignalGreenBitmap);
}

void CMainFrame::SetSignalYellow()
{
    SharedStatusBlock& block = *m_app.m_pStatus;
    StoreShared(block.paused, uint8_t(1));
    StoreShared(block.goTimeMs, StoredGoTimeMs(m_app.m_registryRoot));
    SetSignalBitmap(kSignalYellowBitmap);
}

// The state is read from two fields: paused 0 is green, paused 1 with goTimeMs 0 is red, and
// paused 1 with goTimeMs above 0 is yellow. A click turns green to red and yellow to green; red
// goes to yellow when "gogreen" is set, which it is by default, and otherwise straight to green.
void CMainFrame::OnTrafficSignal()
{
    SharedStatusBlock* block = m_app.m_pStatus;
    if (!block)
        return;
    if (LoadShared(block->paused) == 0) {
        StoreShared(block->goTimeMs, uint32_t(0));
        StoreShared(block->paused, uint8_t(1));
        SetSignalBitmap(kSignalRedBitmap);
    } else if (LoadShared(block->goTimeMs) > 0) {
        SetSignalGreen();
        ShowIdlePromptAgain();
    } else if (GetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("gogreen"), 1) != 0) {
        SetSignalYellow();
    } else {
        SetSignalGreen();
    }
}

// ---- timer 222 ----

void CMainFrame::LoadAccelerators()
{
    SetAccelerators(zk::LoadAccelTable(m_app.m_registryRoot));
}

// Replaces the values OnStartupTimer read from the registry, so a change takes effect without a
// restart; updateTime is in seconds since midnight.
void CMainFrame::SetDailyUpdateCheck(int checkAtTime, int updateTime)
{
    m_bCheckAtTime = checkAtTime;
    m_nUpdateTime = updateTime;
}

void CMainFrame::SetAccelerators(std::vector<zk::AccelRecord> table)
{
    // The old shortcuts go before the new ones are made, otherwise a key present in both tables
    // would belong to two shortcuts and become ambiguous.
    for (QShortcut* shortcut : m_shortcuts)
        delete shortcut;
    m_shortcuts.clear();
    m_accelTable = std::move(table);
    for (const zk::AccelRecord& record : m_accelTable) {
        // A record with no usable key gets no shortcut, though it stays in m_accelTable.
        const std::optional<QKeyCombination> key = zk::AccelKeyCombination(record);
        if (!key)
            continue;
        // One shortcut a key: a second one would make the key ambiguous, and
        // OnAccelerator runs the first record of the key anyway.
        const QKeySequence sequence(*key);
        if (std::any_of(m_shortcuts.begin(), m_shortcuts.end(),
                [&](const QShortcut* s) { return s->key() == sequence; }))
            continue;
        auto* shortcut = new QShortcut(sequence, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this,
            [this, combination = *key] { OnAccelerator(combination); });
        m_shortcuts.push_back(shortcut);
    }
}

// Runs the command of the first record with this key and returns it, or returns 0 when the table
// has none.
unsigned CMainFrame::OnAccelerator(QKeyCombination key)
{
    for (const zk::AccelRecord& record : m_accelTable) {
        if (zk::AccelKeyCombination(record) == key) {
            OnCmdMsg(record.command);
            return record.command;
        }
    }
    return 0;
}

void CMainFrame::ApplyExecutionState()
{
    const QString& root = m_app.m_registryRoot;
    // ES_CONTINUOUS makes the state last until the next call; without it the other flags would
    // only reset the idle timers once. By default suspend is blocked and the display may turn off.
    uint32_t state = zk::ES_CONTINUOUS;
    if (GetRegDword(root, kOptions, QStringLiteral("nosuspend"), 1) != 0)
        state |= zk::ES_SYSTEM_REQUIRED;
    if (GetRegDword(root, kOptions, QStringLiteral("nodisplay"), 0) != 0)
        state |= zk::ES_DISPLAY_REQUIRED;
    zk::SetThreadExecutionState(state);
}

// Runs once and brings the program up in order: window, accelerators, web server, signal, then the
// heartbeat. The "startup" value rises from 1000 to 1400 along the way, so after a failed start
// the registry shows the last step reached.
void CMainFrame::OnStartupTimer()
{
    const QString& root = m_app.m_registryRoot;
    SetRegDword(root, QString(), QStringLiteral("startup"), 1000);
    KillTimer(kStartupTimerId);

    const bool quiet = GetRegDword(root, kOptions, QStringLiteral("quiet"), 0) != 0;
    if (!m_app.serviceMode && !quiet) {
        OnSize(-1, 0, 0);
        if (GetRegDword(root, QStringLiteral("WindowMetrics"), QStringLiteral("Maximized"), 0))
            SysCommand(SC_MAXIMIZE);
        else
            showNormal();
        SetShown(true);
        if (GetRegDword(root, QStringLiteral("WindowMetrics"), QStringLiteral("FullScreen"), 0))
            m_wndLayout->OnCommand(kFullScreenCommand, nullptr);
        // Selects the camera whose name SaveSelectedCamera stored at the last close.
        m_wndLayout->SelectCameraByName(
            GetRegString(root, QStringLiteral("layout"), QStringLiteral("selcam"), QString()));
    } else {
        if (m_bTrayIcon) {
            // Hidden in the tray, off the task bar, until restored.
            hide();
            setWindowFlag(Qt::Tool, true);
            m_wndLayout->SetDesktopWindowStyle(false);
        } else {
            showMinimized();
        }
        SetShown(false);
        OnSize(1, 0, 0);
    }

    SetRegDword(root, QString(), QStringLiteral("startup"), 1100);
    if (!m_app.serviceMode)
        LoadAccelerators();

    SetRegDword(root, QString(), QStringLiteral("startup"), 1110);
    if (!m_app.consoleMode)
        m_app.StartWebServer();
    if (m_services.updateCheck)
        m_services.updateCheck->Start(false, Handle());

    // In console mode the signal is left alone, because the heartbeat there takes its colour from
    // the block and must not overwrite the state kept by the other side.
    if (!m_app.consoleMode && m_app.m_pStatus) {
        if (GetRegDword(root, kOptions, QStringLiteral("beginpaused"), 0) != 0) {
            SetSignalBitmap(kSignalRedBitmap);
        } else if (GetRegDword(root, kOptions, QStringLiteral("gogreen"), 1) != 0) {
            SetSignalYellow();
        } else {
            SetSignalGreen();
        }
    }

    SetRegDword(root, QString(), QStringLiteral("startup"), 1200);
    if (!m_app.serviceMode && !m_app.m_commandLineFile.isEmpty())
        ShowViewer(m_app.m_commandLineFile);

    // The time is in seconds since midnight; the default 7200 is 02:00.
    m_bCheckAtTime = int(GetRegDword(root, kOptions, QStringLiteral("checkattime"), 0));
    m_nUpdateTime = int(GetRegDword(root, kOptions, QStringLiteral("updatetime"), 7200));
    SetTimer(kHeartbeatTimerId, kHeartbeatMs);
    ApplyExecutionState();

    SetRegDword(root, QString(), QStringLiteral("startup"), 1300);
    // The options page stores 1 to 30; anything else is brought into that
    // range so the interval stays defined.
    int interval = 0;
    // With the limit on, 10 frames a second gives 100 ms and 30 gives 33 ms; a stored 0 is raised
    // to 1 and gives 1000 ms instead of a division by zero. With the limit off the interval stays
    // 0.
    if (GetRegDword(root, kOptions, QStringLiteral("limitlive"), 1) != 0) {
        const zk::DWORD fps = std::clamp<zk::DWORD>(
            GetRegDword(root, kOptions, QStringLiteral("livefps"), 10), 1, 30);
        interval = int(1000 / fps);
    }
    m_app.m_liveFrameIntervalMs = interval;

    // Set only after the steps above, so the service does not announce itself as ready half
    // started; OnClose takes it back.
    if (m_app.serviceMode && m_app.m_pStatus)
        SetOwnerReady(*m_app.m_pStatus, true);
    SetRegDword(root, QString(), QStringLiteral("startup"), 1400);
}

// ---- timer 1 ----

void CMainFrame::BringFrameToFront()
{
    if (isMinimized())
        SysCommand(SC_RESTORE);
    // Asks for the display to be lit. The heartbeat of the side not in console mode answers it,
    // going from 1 to 2 and back to 0.
    if (m_app.m_pStatus)
        StoreShared(m_app.m_pStatus->wakeRequest, uint32_t(1));
    const bool forced
        = GetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("forceforeground"), 0) != 0;
    m_services.bringToForeground(forced);
}

void CMainFrame::UpdateClipsDiskSpace()
{
    const QString folder = zk::MapWindowsPath(GetRegString(m_app.m_registryRoot,
        QStringLiteral("clips"), QStringLiteral("path"), zk::LoadString(kIdsClipsFolder)));
    // When the query fails the block keeps its last figures. The block is used without a test, so
    // the caller must have one; the heartbeat returns earlier if it has none.
    const std::optional<DiskSpace> space = m_services.diskSpace(folder);
    if (!space)
        return;
    StoreShared(m_app.m_pStatus->clipsDiskFreeKb, SaturatedKb(space->availableBytes));
    StoreShared(m_app.m_pStatus->clipsDiskTotalKb, SaturatedKb(space->totalBytes));
}

void CMainFrame::CheckDailyUpdate()
{
    const QDateTime now = m_services.localNow();
    const int today = now.date().dayOfYear();
    // The first call only notes the day, because the check at start-up has already run. Say it is
    // day 100 at 15:00: 100 is stored. On day 101 at 01:59:59 the time is 7199, below the default
    // 7200, so nothing happens; the first call from 02:00 on starts the check and stores 101.
    if (m_nLastCheckDay == -1)
        m_nLastCheckDay = today;
    const QTime time = now.time();
    const int seconds = time.hour() * 3600 + time.minute() * 60 + time.second();
    // Testing for a different day rather than a later one keeps this working at new year, when the
    // number falls from 365 or 366 to 1.
    if (today != m_nLastCheckDay && seconds >= m_nUpdateTime) {
        m_nLastCheckDay = today;
        if (m_services.updateCheck)
            m_services.updateCheck->Start(true, Handle());
    }
}

// Runs one of two sides, then a common part. In console mode it copies the block's state into the
// window and obeys requests left there; otherwise it is the side that changes the block: it serves
// commands, measures the disk and counts down. Both sides return early without a block, so the
// common part can use it untested.
void CMainFrame::OnHeartbeatTimer()
{
    SharedStatusBlock* block = m_app.m_pStatus;
    if (m_app.consoleMode) {
        InvalidateStatusBar();
        if (!block)
            return;
        const bool counting = LoadShared(block->goTimeMs) > 0;
        const bool paused = LoadShared(block->paused) != 0;
        // The lamp still shows the previous heartbeat's state, so yellow with paused now 0 means
        // the countdown has just ended. This must come before SetSignalBitmap overwrites that
        // state.
        if (!paused && m_nSignalBitmap == kSignalYellowBitmap)
            ShowIdlePromptAgain();
        // Counting is tested first because yellow also has paused set; the other order would show
        // red during a countdown.
        SetSignalBitmap(counting ? kSignalYellowBitmap
                : paused         ? kSignalRedBitmap
                                 : kSignalGreenBitmap);
        if (TakeBringToFront(*block))
            BringFrameToFront();
        if (LoadShared(block->closeRequest) != 0) {
            // The request stays set: the closing console ends with it.
            SysCommand(SC_CLOSE);
            return;
        }
        if (std::optional<QString> path = TakeOpenFile(*block))
            ShowViewer(*path);
    } else {
        // Comes before the block test, so commands are served even without a shared block.
        DispatchCommands(m_app);
        if (!block)
            return;
        // A wake takes two heartbeats. At 1 the display is requested once and the value becomes 2;
        // at 2 the state from the options is put back and the value returns to 0. With "nodisplay"
        // set the display is already kept on, so the request is simply cleared.
        const uint32_t wake = LoadShared(block->wakeRequest);
        if (wake == 1) {
            if (GetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("nodisplay"), 0) != 0) {
                StoreShared(block->wakeRequest, uint32_t(0));
            } else {
                zk::SetThreadExecutionState(zk::ES_DISPLAY_REQUIRED);
                StoreShared(block->wakeRequest, uint32_t(2));
            }
        } else if (wake == 2) {
            ApplyExecutionState();
            StoreShared(block->wakeRequest, uint32_t(0));
        }
        // The query runs on every seventh heartbeat, and the group below on every twelfth, to keep
        // slower work out of the others.
        if (++m_nTicks7 >= kDiskTicks) {
            m_nTicks7 = 0;
            UpdateClipsDiskSpace();
        }
        if (++m_nTicks12 >= kServiceTicks) {
            m_nTicks12 = 0;
            if (m_app.startedAsService)
                SetRegDword(m_app.m_registryRoot, kOptions, QStringLiteral("service"), 1);
            if (m_bCheckAtTime)
                CheckDailyUpdate();
        }
        const uint32_t goTime = LoadShared(block->goTimeMs);
        if (goTime > 0) {
            // The subtraction stops at 0, since the unsigned value would otherwise wrap to a huge
            // countdown. A goTimeMs of 1200 goes to 700, 200 and 0, and the third heartbeat turns
            // the signal green.
            const uint32_t left = goTime > kCountdownStepMs ? goTime - kCountdownStepMs : 0;
            StoreShared(block->goTimeMs, left);
            if (left == 0) {
                SetSignalGreen();
                ShowIdlePromptAgain();
            }
        }
    }

    const uint32_t freeKb = LoadShared(block->clipsDiskFreeKb);
    // A free figure of 0 is taken as not measured yet. Remembering the last figure avoids setting
    // the pane again on each heartbeat when nothing changed.
    if (!m_app.serviceMode && freeKb != 0 && freeKb != m_nFreeKbShown) {
        if (m_wndStatusBar) {
            m_wndStatusBar->SetPaneText(
                1, freeKb < 1000 ? QStringLiteral("%1K").arg(freeKb) : FormatSize(freeKb));
        }
        m_nFreeKbShown = freeKb;
    }
    if (LoadShared(block->updateDownloading) != 0) {
        // The download text and the countdown share pane 0, and the download wins while both are
        // active.
        ServeUpdateDownload(*block);
    } else if (const uint32_t left = LoadShared(block->goTimeMs); left > 0 && m_wndStatusBar) {
        // For example 95500 ms left gives 95 seconds, shown as 1 minute and 35 seconds.
        const uint32_t seconds = left / 1000;
        m_wndStatusBar->SetPaneText(0,
            QString::asprintf(
                qPrintable(zk::LoadString(kIdsGoingLive)), int(seconds / 60), int(seconds % 60)));
    }
    StoreTrayLamps();
    if (m_bTrayIcon && m_services.updateTrayIcon)
        m_services.updateTrayIcon();
}

// The side that holds the downloader polls it and publishes the figures in the block; a side
// without one only shows what it finds there. That way both can display the progress of a single
// download.
void CMainFrame::ServeUpdateDownload(SharedStatusBlock& block)
{
    if (m_pUpdateDownload) {
        uint32_t received = 0;
        uint32_t total = 0;
        int status = CUpdateDownload::kRunning;
        m_pUpdateDownload->GetProgress(received, status, total);
        StoreShared(block.updateBytesReceived, received);
        StoreShared(block.updateBytesTotal, total);
        if (status != CUpdateDownload::kRunning) {
            // Destroying the downloader first waits for its thread, so nothing writes to the file
            // while it is checked. It also means that a heartbeat arriving while the closing
            // message box is open finds no downloader and cannot finish the same download twice.
            m_pUpdateDownload.reset();
            FinishUpdateDownload(received, total, status);
            // Cleared last: until then OnUpdateDownloadTimer refuses to start another download,
            // which would remove the file being finished here.
            StoreShared(block.updateDownloading, uint8_t(0));
            return;
        }
    }
    if (!m_app.serviceMode && m_wndStatusBar) {
        m_wndStatusBar->SetPaneText(0,
            QString::asprintf(qPrintable(zk::LoadString(kIdsDownloading)),
                int(LoadShared(block.updateBytesReceived) / 1024),
                int(LoadShared(block.updateBytesTotal) / 1024)));
    }
}

void CMainFrame::FinishUpdateDownload(uint32_t received, uint32_t total, int status)
{
    const QByteArray path = QFile::encodeName(m_updateFilePath);
    // A finished status alone is not enough: the total must be known, and both the bytes received
    // and the size on disk must equal it. With 5000 of 5000 bytes received but 4096 on disk, the
    // status becomes kEFail and the file is removed.
    if (status == CUpdateDownload::kFinished
        && (total == 0 || received != total || RegularFileSize(m_updateFilePath) != int64_t(total)))
        status = kEFail;
    if (status != CUpdateDownload::kFinished) {
        ::unlink(path.constData());
        LogMessage(AppSource(),
            QString::asprintf(qPrintable(zk::LoadString(kIdsUpdateFailed)), status), 2);
        return;
    }
    // The file is only handed to the user: never executable, never run.
    ::chmod(path.constData(), 0600);
    const QString text = QString::asprintf(
        qPrintable(zk::LoadString(kIdsUpdateDownloaded)), qPrintable(m_updateFilePath));
    LogMessage(AppSource(), text, 0);
    m_app.Ui().MessageBox(text, BoxIcon::Information);
}

// ---- timers 2, 123 and 124 ----

QString CMainFrame::UpdateFolder() const
{
    return zk::JoinPath(m_app.m_programFolder, QStringLiteral("update"));
}

// Starts a download unless one is running here or marked in the block. The mark is set before the
// folder work and withdrawn if any step fails.
void CMainFrame::OnUpdateDownloadTimer()
{
    KillTimer(kUpdateDownloadTimerId);
    SharedStatusBlock* block = m_app.m_pStatus;
    if (!block || LoadShared(block->updateDownloading) != 0 || m_pUpdateDownload
        || !m_services.createDownload)
        return;
    m_pUpdateDownload = m_services.createDownload();
    if (!m_pUpdateDownload)
        return;
    StoreShared(block->updateDownloading, uint8_t(1));
    // Zeroed so that the status text does not show the figures of an earlier download.
    StoreShared(block->updateBytesReceived, uint32_t(0));
    StoreShared(block->updateBytesTotal, uint32_t(0));

    const QString folder = UpdateFolder();
    m_updateFilePath = zk::JoinPath(folder, kUpdateFileName);
    bool started = PrepareUpdateFolder(folder);
    if (started) {
        const QByteArray path = QFile::encodeName(m_updateFilePath);
        // The downloader creates its file new and would fail on a leftover one. A file that was
        // not there is fine, and errno is read only when unlink has failed.
        started = ::unlink(path.constData()) == 0 || errno == ENOENT;
    }
    if (started)
        started = m_pUpdateDownload->Start(zk::LoadString(kIdsUpdatePath), m_updateFilePath);
    if (!started) {
        // Both marks must go on failure, or the test at the top would refuse every later attempt.
        StoreShared(block->updateDownloading, uint8_t(0));
        m_pUpdateDownload.reset();
    }
}

// Logs the first line of the notice, then decides whether to arm the download timer.
// kUpdateFoundTimerId downloads only when "autoupdate" is set. The other id is an offer: it needs
// "checkupdates", and asks the user; a service has nobody to ask and goes by "autoupdate" instead.
void CMainFrame::OnUpdateFoundTimer(unsigned id)
{
    KillTimer(id);
    const QString notice
        = m_services.updateCheck ? m_services.updateCheck->NoticeText() : QString();
    LogMessage(AppSource(), notice.section(u'\n', 0, 0), 0);
    SharedStatusBlock* block = m_app.m_pStatus;
    if (m_pUpdateDownload || (block && LoadShared(block->updateDownloading) != 0))
        return;
    const QString& root = m_app.m_registryRoot;
    const bool autoUpdate = GetRegDword(root, kOptions, QStringLiteral("autoupdate"), 0) != 0;
    if (id == kUpdateFoundTimerId) {
        if (autoUpdate)
            SetTimer(kUpdateDownloadTimerId, kUpdateDownloadMs);
        return;
    }
    if (GetRegDword(root, kOptions, QStringLiteral("checkupdates"), 1) == 0)
        return;
    if (m_app.serviceMode) {
        if (autoUpdate)
            SetTimer(kUpdateDownloadTimerId, kUpdateDownloadMs);
    } else if (m_services.askYesNo(notice)) {
        // Going through the timer means that its handler tests again for a running download, as
        // one may have begun while the question was open.
        SetTimer(kUpdateDownloadTimerId, kUpdateDownloadMs);
    }
}

// ---- timer 777 ----

void CMainFrame::OnBringToFrontTimer()
{
    KillTimer(kBringToFrontTimerId);
    // A service has no window to raise, so it leaves the request in the block, where the console's
    // heartbeat picks it up.
    if (m_app.serviceMode) {
        if (m_app.m_pStatus)
            PostBringToFront(*m_app.m_pStatus);
        return;
    }
    BringFrameToFront();
}

// ---- timer 888 ----

QRect CMainFrame::FitIntoMonitor(const QRect& frame, const QRect& target)
{
    // Edges as right and bottom exclusive, as the window rectangle has them.
    int64_t left = frame.x();
    int64_t top = frame.y();
    int64_t right = left + frame.width();
    int64_t bottom = top + frame.height();
    const int64_t tRight = int64_t(target.x()) + target.width();
    const int64_t tBottom = int64_t(target.y()) + target.height();
    // A frame over the right edge is moved, not cut: its width goes into right and left becomes 0.
    // On a monitor from 0 to 1920, a frame from 1500 to 2300 becomes 0 to 800. The vertical step
    // below works the same way.
    if (right > tRight) {
        right -= left;
        left = 0;
    }
    if (bottom > tBottom) {
        bottom -= top;
        top = 0;
    }
    // Moves the frame to the start of a monitor that does not begin at 0. On one from 1920 to
    // 3840, a frame from 3500 to 4300 was just turned into 0 to 800 and now becomes 1920 to 2720.
    if (left < target.x()) {
        right += target.x() - left;
        left = target.x();
    }
    if (top < target.y()) {
        bottom += target.y() - top;
        top = target.y();
    }
    // What is still too long is cut: 0 to 2500 on a monitor ending at 1920 keeps a width of 1920.
    right = std::min(right, tRight);
    bottom = std::min(bottom, tBottom);
    return QRect(int(left), int(top), int(right - left), int(bottom - top));
}

void CMainFrame::FitIntoMonitor()
{
    QScreen* monitor = screen();
    if (!monitor)
        return;
    // A maximized frame is measured against the whole screen, any other against the area left free
    // by panels and task bars.
    const QRect target = IsMaximizedState() ? monitor->geometry() : monitor->availableGeometry();
    const QRect fitted = FitIntoMonitor(geometry(), target);
    if (fitted != geometry())
        setGeometry(fitted);
}

// Resets the display layer in phases, one timer call at a time. Start closes the viewer and lets
// the change settle; Settle raises displayReset and starts the clock; Acknowledge polls until each
// running camera reports displayPaused or the limit has passed. Only then are the surfaces
// released and the display objects made anew.
void CMainFrame::OnDisplayChangeTimer()
{
    zk::Clock& clock = m_app.Clock();
    const auto showsVideo = [](const CCameraWnd* camera) { return camera->m_bRunning.load(); };
    std::vector<CCameraWnd*>& cameras = m_wndLayout->CameraList();
    switch (m_displayPhase) {
    case DisplayPhase::Start:
        ShowViewer(std::nullopt);
        m_displayPhase = DisplayPhase::Settle;
        SetTimer(kDisplayChangeTimerId, kDisplaySettleMs);
        return;
    case DisplayPhase::Settle:
        m_app.displayReset = true;
        m_displayAckStartMs = clock.NowMs();
        // Leaves the switch rather than returning, so the cameras are tested in this same call and
        // an immediate answer costs no extra poll.
        m_displayPhase = DisplayPhase::Acknowledge;
        break;
    case DisplayPhase::Acknowledge:
        break;
    }

    QStringList waiting;
    for (const CCameraWnd* camera : cameras) {
        if (showsVideo(camera) && !camera->Engine()->displayPaused)
            waiting << camera->Name();
    }
    if (!waiting.isEmpty()) {
        if (clock.NowMs() - m_displayAckStartMs < kDisplayAckLimitMs) {
            SetTimer(kDisplayChangeTimerId, kDisplayAckPollMs);
            return;
        }
        // Past the limit the reset goes on without the missing answers, so one hanging camera
        // cannot block the display for the rest; the log names those that did not answer.
        LogMessage(AppSource(),
            QStringLiteral("Display change: no answer from %1")
                .arg(waiting.join(QStringLiteral(", "))),
            2);
    }
    KillTimer(kDisplayChangeTimerId);
    // The surfaces belong to the display objects that initDisplay releases, so the cameras let go
    // of them first.
    for (CCameraWnd* camera : cameras)
        camera->ReleaseDisplaySurfaces();
    // Set before the attempt, so that a failed one is retried from the beginning. displayReset
    // stays true until an attempt succeeds.
    m_displayPhase = DisplayPhase::Start;
    if (!m_services.initDisplay()) {
        SetTimer(kDisplayChangeTimerId, kDisplayRetryMs);
        return;
    }
    m_app.displayReset = false;
    for (CCameraWnd* camera : cameras) {
        if (showsVideo(camera))
            camera->SetTimer(CCameraWnd::kDisplayTimerId, kHeartbeatMs);
    }
    FitIntoMonitor();
}

// ---- camera sets ----

void CMainFrame::OnAltConfig(int set)
{
    const QString& root = m_app.m_registryRoot;
    // Ignored while another switch is pending, for a number outside 0 to 7, and for the set
    // already in use. Only after these tests are the cameras told to stop.
    if (m_nPendingConfig != -1 || set < 0 || set >= kCameraSets
        || zk::DWORD(set) == GetRegDword(root, QString(), QStringLiteral("CurrentConfig"), 0))
        return;
    for (CCameraWnd* camera : m_wndLayout->CameraList()) {
        camera->m_bStopping = true;
        camera->m_bStopFrameInput = true;
        camera->SetTimer(CCameraWnd::kStopTimerId, kCameraStopTimerMs);
    }
    // A set used for the first time starts as a copy of the current one.
    const zk::UniqueHKEY app(OpenAppKey(root));
    zk::HKEY existing = nullptr;
    // Failing to open the key is taken as the set not existing yet.
    if (app && zk::RegOpenKeyEx(app.get(), AltKey(set), 0, zk::KEY_READ, &existing) != 0) {
        zk::HKEY current = nullptr;
        if (zk::RegOpenKeyEx(app.get(), QStringLiteral("Cameras"), 0, zk::KEY_READ, &current)
            == 0) {
            const zk::UniqueHKEY currentKey(current);
            zk::RegBatch batch;
            zk::HKEY alt = nullptr;
            // The temporary key owner lives until the whole condition has been evaluated, so alt
            // stays open during the copy and is closed right after it.
            if (zk::RegCreateKeyEx(app.get(), AltKey(set), 0, zk::KEY_ALL_ACCESS, &alt) != 0
                || m_services.copyTree(
                       current, zk::UniqueHKEY(alt).get(), QStringLiteral("Cameras"))
                    != 0) {
                // A partial copy must not remain, since its key would pass for an existing set
                // next time.
                batch.Rollback();
                LogMessage(AppSource(), QStringLiteral("Camera set %1 not created").arg(set), 2);
            }
        }
    } else if (existing) {
        zk::RegCloseKey(existing);
    }
    m_nPendingConfig = set;
    // The switch itself waits for OnCameraSetTimer, because the cameras have only been asked to
    // stop at this point.
    SetTimer(kCameraSetTimerId, kCameraSetPollMs);
}

// Exchanges the active "Cameras" tree for that of another set. Going from 0 to 3, it copies
// Cameras to Alt\0\Cameras, sets CurrentConfig to 3, deletes Cameras and copies Alt\3\Cameras into
// its place. The steps share one batch, and a failing step rolls it back, so set 0 stays both
// current and complete.
void CMainFrame::SwitchCameraSetInRegistry(int current, int next)
{
    const QString& root = m_app.m_registryRoot;
    const zk::UniqueHKEY app(OpenAppKey(root));
    zk::RegBatch batch;
    const auto fail = [&](const QString& step) {
        batch.Rollback();
        LogMessage(AppSource(),
            QStringLiteral("Camera set %1 not loaded (%2); set %3 stays")
                .arg(next)
                .arg(step)
                .arg(current),
            2);
    };
    if (!app)
        return fail(QStringLiteral("application key"));
    const auto open = [&](const QString& path) {
        // The key stays null when opening fails, which lets the callers skip a tree that does not
        // exist.
        zk::HKEY key = nullptr;
        zk::RegOpenKeyEx(app.get(), path, 0, zk::KEY_ALL_ACCESS, &key);
        return zk::UniqueHKEY(key);
    };
    // Save the active set back as set `current`.
    zk::HKEY altRaw = nullptr;
    if (zk::RegCreateKeyEx(app.get(), AltKey(current), 0, zk::KEY_ALL_ACCESS, &altRaw) != 0)
        return fail(QStringLiteral("create"));
    const zk::UniqueHKEY alt(altRaw);
    // The previous copy is removed first, so that a camera deleted from the set does not survive
    // in it. Not found is normal for a set never saved before.
    const zk::LONG deleted = zk::RegDeleteTree(alt.get(), QStringLiteral("Cameras"));
    if (deleted != 0 && deleted != zk::ERROR_FILE_NOT_FOUND)
        return fail(QStringLiteral("delete"));
    if (const zk::UniqueHKEY cameras = open(QStringLiteral("Cameras"))) {
        if (m_services.copyTree(cameras.get(), alt.get(), QStringLiteral("Cameras")) != 0)
            return fail(QStringLiteral("save"));
    }
    if (!SetRegDword(root, QString(), QStringLiteral("CurrentConfig"), zk::DWORD(next)))
        return fail(QStringLiteral("CurrentConfig"));
    const zk::LONG cleared = zk::RegDeleteTree(app.get(), QStringLiteral("Cameras"));
    if (cleared != 0 && cleared != zk::ERROR_FILE_NOT_FOUND)
        return fail(QStringLiteral("clear"));
    // A set without a saved tree leaves Cameras deleted, so the set starts without cameras.
    if (const zk::UniqueHKEY saved = open(AltKey(next) + QStringLiteral("\\Cameras"))) {
        if (m_services.copyTree(saved.get(), app.get(), QStringLiteral("Cameras")) != 0)
            return fail(QStringLiteral("load"));
    }
    if (batch.Commit() != 0)
        LogMessage(AppSource(), QStringLiteral("Camera set %1 not loaded (commit)").arg(next), 2);
}

// Polls until no camera is stopping, then deletes the cameras, swaps the registry trees and loads
// the new list. Returning early leaves the timer armed for the next poll.
void CMainFrame::OnCameraSetTimer()
{
    if (m_nPendingConfig == -1) {
        KillTimer(kCameraSetTimerId);
        return;
    }
    std::vector<CCameraWnd*>& cameras = m_wndLayout->CameraList();
    for (const CCameraWnd* camera : cameras) {
        if (camera->m_bStopping)
            return;
    }
    KillTimer(kCameraSetTimerId);
    WaitCursor cursor;
    std::vector<CCameraWnd*> stopped;
    {
        zk::SemaphoreGuard guard(m_wndLayout->CameraListSemaphore());
        // Only the swap happens under the semaphore; the deletions follow outside it, so another
        // user of the list sees it empty at once and does not wait for the cameras to be
        // destroyed.
        stopped.swap(cameras);
    }
    for (CCameraWnd* camera : stopped)
        delete camera;

    // Read before the switch, which overwrites this value with the new set's number.
    const int current
        = int(GetRegDword(m_app.m_registryRoot, QString(), QStringLiteral("CurrentConfig"), 0));
    SwitchCameraSetInRegistry(current, m_nPendingConfig);
    LoadCameraList(*m_wndLayout);
    // The size has not changed, so Qt would send no resize event by itself; this one makes the
    // layout arrange the newly loaded cameras.
    QResizeEvent resize(m_wndLayout->size(), m_wndLayout->size());
    QCoreApplication::sendEvent(m_wndLayout, &resize);
    // Cleared last, so that OnAltConfig refuses another switch until this one is complete.
    m_nPendingConfig = -1;
}
