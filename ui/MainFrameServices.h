#pragma once
// What the main window's timers reach in other parts of the program, as
// replaceable pieces: the update check and the update downloader, the tray
// icon, the question box, the local time, the disk-space query, the display
// layer and the registry tree copy. The main window fills them with the
// program's own forms; tests replace them with fakes.
//
// Threading: every member is called on the GUI thread; an update check's
// worker thread reports back only by arming a timer on the handle it got.

#include "platform/registry/Registry.h"
#include "platform/ui/WindowTimers.h"
#include "ui/TrayIcon.h"

#include <QDateTime>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The update downloader: fetches one file from the update server on its own
// thread. The local file is created new (O_CREAT | O_EXCL | O_NOFOLLOW,
// mode 0600), never through an existing file or link.
class QMenu;

class CUpdateDownload {
public:
    // Status values of GetProgress; any other value is a failure code.
    static constexpr int kRunning = 0;
    static constexpr int kFinished = 1;

    // Cancels a running download and waits for its thread.
    virtual ~CUpdateDownload() = default;
    // Starts fetching `urlPath` of the update server into `localPath`; false
    // when the thread could not be started.
    virtual bool Start(const QString& urlPath, const QString& localPath) = 0;
    // Bytes received so far, the status and the total size (0 while unknown).
    virtual void GetProgress(uint32_t& received, int& status, uint32_t& total) = 0;
};

// The check for a newer version of the program.
class CUpdateCheck {
public:
    virtual ~CUpdateCheck() = default;
    // Starts a check on a worker thread (the one at start-up or the daily
    // one); when it finds a newer version it arms timer 123 (offer it) or 124
    // (download it unattended when that is allowed) through `frame`.
    virtual void Start(bool daily, zk::TimerHandle frame) = 0;
    // The notice of the newer version found; lines separated by "\n".
    virtual QString NoticeText() const = 0;
};

// Free and total bytes of a file system.
struct DiskSpace {
    uint64_t availableBytes = 0; // what this process may still write
    uint64_t totalBytes = 0;
};

struct MainFrameServices {
    // A new downloader; none while the program has no downloader.
    std::function<std::unique_ptr<CUpdateDownload>()> createDownload;
    // The update check; none while the program has none.
    std::shared_ptr<CUpdateCheck> updateCheck;
    // Refreshes the tray icon (called on every heartbeat while it is shown).
    std::function<void()> updateTrayIcon;
    // A Yes/No question; true on Yes.
    std::function<bool(const QString& text)> askYesNo;
    // The local wall-clock time.
    std::function<QDateTime()> localNow;
    // Disk space of the file system holding `folder`; none on failure.
    std::function<std::optional<DiskSpace>(const QString& folder)> diskSpace;
    // Re-creates the display objects; false on failure.
    std::function<bool()> initDisplay;
    // Copies a registry tree (CopyRegTree).
    std::function<zk::LONG(zk::HKEY source, zk::HKEY destParent, const QString& name)> copyTree;
    // Brings the frame to the foreground, by the forced method when `forced`.
    std::function<void(bool forced)> bringToForeground;
    // The close's last steps: the tray icon goes, its three icons are
    // destroyed, the session notifications stop (none: nothing to do).
    std::function<void()> removeTrayIcon;
    std::function<void()> destroyTrayIcons;
    std::function<void()> stopSessionMonitor;
    // Starts watching for remote desktop sessions (events 3 and 4 go to
    // `onChange`); none: no watch.
    std::function<void(std::function<void(int event)> onChange)> startSessionMonitor;
    // A new tray icon (the desktop's by default).
    std::function<std::unique_ptr<TrayIcon>()> createTrayIcon;
    // Shows the tray menu at `pos` until it closes; the command chosen, or 0.
    std::function<unsigned(QMenu& menu, QPoint pos)> runTrayMenu;
};
