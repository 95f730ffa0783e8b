#pragma once
// CClipFtpBackup: the clips pane's FTP backup thread. It takes the clips the
// storage manager queued for backup one at a time and uploads each that still
// carries the archive attribute to the FTP server profile named by the
// "clips" value "ftpserver", into "ftpfolder" (joined to the profile's
// "folder" when relative). A clip that went up has its archive attribute
// cleared and, by "ftpdelete", is queued to be stored, recycled or destroyed.
// A failed clip is logged under "Web backup" with the server and the reason,
// and not queued again: it keeps its archive attribute, so the next storage
// pass queues it anew. An upload that hands no byte to the connection for 30
// seconds is cancelled and logged; once all of a clip went out, curl's own
// bounds time the server's replies. Failures in a row pace the turns (5 s,
// doubling up to 5 minutes, until a clip goes up); a connect failure that
// repeats, a refused login above all, is logged once until a login succeeds.
//
// The loop body is RunTurn, which tests call directly with their clock.
//
// Threading: the thread is the only user of its FTP session. StopThread and
// ThreadStopped may be called from any thread.

#include "recording/ClipStorage.h"
#include "recording/FtpSession.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// The "clips" values the backup reads for each clip.
struct FtpBackupSettings {
    uint32_t ftpDelete = 0; // "ftpdelete": 0 keep, 1 store, 2 recycle, 3 destroy
    QString server; // "ftpserver": the name of the server profile
    QString folder; // "ftpfolder"

    static FtpBackupSettings Read();
};

// The values of an FTP server profile ("server\ftp\<name>").
struct FtpServerProfile {
    QString server;
    QString user;
    QString password; // decoded
    QString folder = QStringLiteral("/");
    bool passive = true;
    bool tempFiles = true;

    // The profile, or nothing when its key cannot be opened (or the name
    // would leave the profiles' key).
    static std::optional<FtpServerProfile> Read(const QString& name);
};

// What the backup needs of the program; tests replace any of it.
struct ClipFtpBackupServices {
    CClipStorage* storage = nullptr;
    std::function<FtpBackupSettings()> settings = FtpBackupSettings::Read;
    std::function<std::optional<FtpServerProfile>(const QString& name)> profile
        = FtpServerProfile::Read;
    // A line of the message log under "Web backup".
    std::function<void(const QString& text, int level)> log;
    // Sets the status block's "FTP backup runs" flag and repaints the status bar.
    std::function<void(bool running)> setRunning;
    // Times the thread's waits and the upload's progress checks.
    zk::Clock* clock = &zk::SystemClock();
    CFtpSession::Limits limits;
    // Progress checks (every 100 ms) without progress before an upload is cancelled.
    int stallChecks = 300;
};

namespace zk::ftpbackup {

// Where an error arose, for its log text.
enum class Stage { Connect, Start, Send };

// The remote folder: "ftpfolder" trimmed; a relative one is joined to the
// profile's folder (with a "/" between them when that has none at its end).
QString BackupFolder(const QString& ftpFolder, const QString& profileFolder);
// The remote path of a clip: its file name, behind the folder when there is one.
QString RemotePath(const QString& clipPath, const QString& folder);
// The file command "ftpdelete" asks for after a successful upload, if any.
std::optional<uint32_t> AfterUploadCommand(
    uint32_t ftpDelete, bool inStorageFolder, uint32_t clipAttributes);
// The log text of an error.
QString ErrorText(Stage stage, zk::LONG error, zk::LONG responseCode, const QString& responseText);
// The log text of an upload cancelled after `ms` without progress.
QString StallText(uint64_t sent, uint64_t length, uint32_t ms);
// "host:port" as a log names the server ("[address]:port" for IPv6).
QString ServerName(const QString& host, uint16_t port);
// The pause after the `failures`-th failure in a row (1 or more).
uint32_t RetryPause(int failures);

} // namespace zk::ftpbackup

class CClipFtpBackup {
public:
    enum class Threads { Start, None };

    // Pauses of the loop: before each clip, and after a failure (doubling
    // with each failure in a row, up to kMaxErrorPauseMs).
    static constexpr uint32_t kTurnPauseMs = 2000;
    static constexpr uint32_t kErrorPauseMs = 5000;
    static constexpr uint32_t kMaxErrorPauseMs = 5 * 60 * 1000;
    static constexpr uint32_t kCheckMs = 100;

    CClipFtpBackup(ClipFtpBackupServices services, Threads threads);
    // Stops the thread and waits for it.
    ~CClipFtpBackup();
    CClipFtpBackup(const CClipFtpBackup&) = delete;
    CClipFtpBackup& operator=(const CClipFtpBackup&) = delete;

    // Clears `threadsRun`: every wait ends at once, an upload is cancelled.
    void StopThread();
    // True once the thread no longer runs (it is then joined).
    bool ThreadStopped();

    // Backs up the first queued clip, if any. Returns the pause the loop
    // takes before its next turn's own pause (RetryPause after a failure).
    uint32_t RunTurn(zk::Clock& clock);

    CFtpSession& Session() { return m_session; }

private:
    enum class UploadEnd { Ended, Stalled, Stopped };

    uint32_t Upload(zk::Clock& clock, const QString& path, const QString& folder,
        const FtpBackupSettings& settings);
    UploadEnd WaitForUpload(zk::Clock& clock);
    void Succeeded(const QString& path, uint32_t ftpDelete);
    uint32_t Failed(zk::ftpbackup::Stage stage, zk::LONG error);
    uint32_t Failed(zk::ftpbackup::Stage stage, const QString& reason);
    void Nap(zk::Clock& clock, uint32_t ms, const std::function<bool()>& done = {});
    void Thread();

    ClipFtpBackupServices m_services;
    CFtpSession m_session;
    std::atomic<bool> m_threadsRun {true};
    std::atomic<bool> m_running {false};
    // The server of the turn ("host:port"), the failures in a row and the
    // connect failure logged last in that run.
    QString m_server;
    int m_failures = 0;
    QString m_loggedConnectFailure;
    std::mutex m_napMutex;
    std::condition_variable_any m_napCv;
    std::thread m_thread;
};
