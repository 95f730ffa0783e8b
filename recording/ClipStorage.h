#pragma once
// CClipStorage: keeps the two clip folders within their limits. The storage
// thread runs a pass one second after start and every 600 s after that: it
// rescans New into the clip index, queues the oldest unprotected clips of New
// for storing and those of Storage for recycling or destroying while a folder
// is older or larger than allowed or its disk runs short, removes empty
// sub-folders and queues archive-flagged clips for FTP backup. A disk runs
// short below its free-space target: 1,024 MB, or a tenth of a volume smaller
// than about 10 GB (never less than the 1 MB a recording needs); where even
// every clip of the folder would not free that target, the recording's 1 MB,
// and where not even that, the free space takes nothing. The free space alone
// never takes a folder's newest clip while an older one stays (protected).
// Each clip taken is logged with the rule that took it. The move-queue
// thread carries the file commands out, one at a time. The clips pane owns
// one and forwards its entry points to it. A clip disk that runs short of
// space asks for a pass at once (RequestPass): the storage thread runs it at
// its next wake, and when the pass stored clips into Storage it waits for the
// moves and removes from Storage what its rules then ask for, so that clips
// moved within one volume free their space in the same go.
//
// Threading: every public member may be called from any thread. Lock order:
// the clip index lock, then `queueMutex` (checked in debug builds: no index
// call is made while `queueMutex` is held).

#include "app/ClipIndexAccess.h"
#include "platform/clock/Clock.h"
#include "platform/clock/FileTime.h"
#include "platform/sync/Sync.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

// File command ids (also the pane's menu command ids).
inline constexpr uint32_t ID_CLIP_RECYCLE = 32803;
inline constexpr uint32_t ID_CLIP_DESTROY = 32804;
inline constexpr uint32_t ID_CLIP_STORE = 32818;

// The "clips" settings a pass reads.
struct ClipStorageSettings {
    uint32_t doArchive = 1; // "doarchive": store old clips of New
    uint32_t archDays = 7; // "archdays"
    uint32_t archMb = 1000; // "archmb"
    uint32_t doRecycle = 1; // "dorecycle": remove old clips of Storage
    uint32_t recyDays = 14; // "recydays"
    uint32_t recyMb = 2000; // "recymb"
    uint32_t useBin = 0; // "usebin": recycle (1) instead of destroying (0)

    // The values under the application key's "clips" key.
    static ClipStorageSettings Read();
};

// The folders and the backup switch the pane holds (file-system paths).
struct ClipStorageFolders {
    QString newFolder;
    QString storageFolder;
    bool ftpBackupOn = false;
};

// What the manager needs of the program; tests replace any of it.
struct ClipStorageServices {
    IClipIndex* index = nullptr;
    std::function<ClipStorageSettings()> settings = ClipStorageSettings::Read;
    // Free bytes of the volume of a folder; nothing when unknown.
    std::function<std::optional<uint64_t>(const QString& folder)> freeBytes;
    // The size of the volume of a folder; nothing when unknown.
    std::function<std::optional<uint64_t>(const QString& folder)> volumeBytes;
    // The local time as an OLE date.
    std::function<double()> now = zk::OleDateNow;
    // A line of the message log under "Clip storage".
    std::function<void(const QString& text, int level)> log;
    // Times the move-queue's retries and the threads' sleeps.
    zk::Clock* clock = &zk::SystemClock();
    // The pause after each clip file the storage walks index (a pass from the
    // thread; direct calls pass none).
    uint32_t clipPauseMs = 1;
};

class CClipStorage {
public:
    enum class Threads {
        Start, // the storage and move-queue threads run (not in a console)
        None, // a console, or tests that call the work directly
    };

    // Seconds between passes, and the first pass after start.
    static constexpr int kPassEverySeconds = 600;
    // After a pass asked for space, the storage thread waits at most this
    // long for the stores it queued, looking every kStoreCheckMs.
    static constexpr uint64_t kStoreWaitMs = 10000;
    static constexpr uint64_t kStoreCheckMs = 100;
    // A command queued again waits this long; one still failing after
    // kGiveUpMs is dropped with one log line.
    static constexpr uint64_t kRetryDelayMs = 1000;
    static constexpr uint64_t kGiveUpMs = 600000;

    struct FileCommand {
        QString path;
        uint32_t id = 0;
        uint64_t dueMs = 0; // clock time before which it is not tried
        std::optional<uint64_t> firstFailureMs;
    };

    CClipStorage(ClipStorageServices services, ClipStorageFolders folders, Threads threads);
    // Stops the threads and waits for them.
    ~CClipStorage();
    CClipStorage(const CClipStorage&) = delete;
    CClipStorage& operator=(const CClipStorage&) = delete;

    // The pane's entry points.
    void QueueFileCommand(const QString& path, uint32_t commandId);
    void QueueFtpBackup(const QString& path);
    void RemoveFtpBackup(const QString& path);
    void RenameFtpBackup(const QString& oldPath, const QString& newPath);
    // Removes and returns the first path of the FTP backup queue.
    std::optional<QString> TakeFtpBackup();
    bool IsInNewFolder(const QString& path) const;
    // Clears `threadsRun`; the threads end at their next check.
    void StopThreads();
    // True once neither thread runs any more (they are then joined).
    bool ThreadsStopped();
    void SetFolders(ClipStorageFolders folders);
    ClipStorageFolders Folders() const;

    // One storage pass at local time `now` (OLE days). Returns how many
    // store commands it queued.
    size_t RunStoragePass(double now, const ClipStorageSettings& settings);
    // Any thread: a clip disk is short of space (`reason` says how short, for
    // the log); the storage thread runs a pass for it at once. Requests that
    // come while one waits are one request.
    void RequestPass(const QString& reason);
    // A request waits for the storage thread.
    bool PassRequested() const;
    // Works the first due command; false when none is due.
    bool RunMoveQueueTurn();
    // Milliseconds until the next command is due (kRetryDelayMs when none).
    uint64_t MsUntilNextCommand();

    // Copies of the queues, and the mutex that guards them.
    std::vector<FileCommand> FileCommands();
    QStringList FtpBackupQueue();
    zk::RecursiveMutex& QueueMutex() { return m_queueMutex; }
    // The storage thread's seconds so far (its counter plus one).
    int64_t StorageTicks() const { return m_storageTicks.load(); }

    // The age rule: whole days from `lastWrite` to `now`, moved half a second
    // away from zero and truncated.
    static int64_t AgeDays(double now, const zk::OleDateTime& lastWrite);

    // What a walk over one folder (its clips oldest first) takes, and why.
    enum class TakenBy : uint8_t { None, Age, Size, FreeSpace };
    struct RuleClip {
        int64_t ageDays = 0;
        uint64_t size = 0;
        bool isProtected = false; // stays, and still counts
    };
    // The volume of the folder; either figure unknown when it cannot be read.
    struct RuleVolume {
        std::optional<uint64_t> freeBytes;
        std::optional<uint64_t> sizeBytes;
    };
    struct RuleStep {
        TakenBy by = TakenBy::None;
        uint64_t totalBytes = 0; // the folder's clips before this one went
        std::optional<uint64_t> freeBytes; // free before this one went
    };
    struct WalkPlan {
        std::vector<RuleStep> steps; // one for each clip, in the same order
        // The free space the walk works toward (0: it asks for none).
        uint64_t targetBytes = 0;
        // Below what a recording needs, and all the folder's clips would not
        // free that: the free space takes none of them.
        bool spaceOutOfReach = false;
    };
    // The walk ends at the first clip younger than `limitDays` while the
    // folder holds at most `limitMb` and the free space is at its target.
    static WalkPlan PlanWalk(const std::vector<RuleClip>& oldestFirst, uint32_t limitDays,
        uint32_t limitMb, RuleVolume volume);

private:
    struct StorageClip {
        QString path;
        uint64_t size = 0;
        uint32_t attributes = 0;
        zk::OleDateTime lastWriteTime;
    };
    struct WalkedClip {
        QString path;
        uint64_t size;
        uint32_t attributes;
    };

    // Breadth-first over `root`, never entering `skipFolder`; removes empty
    // sub-folders; calls `clip` for each clip file found.
    void WalkFolder(const QString& root, const QString& skipFolder,
        const std::function<void(const WalkedClip&)>& clip);
    // Returns how many store commands it queued.
    size_t PassNewFolder(
        double now, const ClipStorageSettings& settings, const ClipStorageFolders& f);
    void PassStorageFolder(
        double now, const ClipStorageSettings& settings, const ClipStorageFolders& f);
    RuleVolume Volume(const QString& folder);
    // Queues a command unless the same one waits already; true when queued.
    bool Enqueue(const QString& path, uint32_t commandId);
    // Whether a store command waits in the queue or is being carried out.
    bool StoresQueued();
    // Logs a clip the walk took with the rule that took it ("Deleting" ...).
    void LogTaken(const QString& path, const char* action, const RuleStep& step, int64_t ageDays,
        uint32_t limitDays, uint32_t limitMb, uint64_t targetBytes);
    // Logs a walk whose folder holds clips the free space would take but
    // which would not free what a recording needs.
    void LogSpaceOutOfReach(const WalkPlan& plan, const QString& folder, RuleVolume volume);

    // The move-queue's work on one command; false when it goes back to the queue.
    enum class Outcome { Done, Retry };
    Outcome Recycle(const QString& path);
    Outcome Destroy(const QString& path);
    Outcome Store(const QString& path, const ClipStorageFolders& f);
    void Requeue(FileCommand command);
    static QString CommandKey(const QString& path, uint32_t id);
    // True when the path may be acted on; logs a refusal (once per command).
    bool Accept(
        const FileCommand& command, const ClipStorageFolders& f, QString& path, bool& missing);
    void ClipGone(const QString& path);
    void Log(const QString& text, int level);
    void AssertNoQueueLock();

    // The storage thread's work on a request: a pass, then, when it stored
    // clips and Storage is kept within its limits, the wait for those stores
    // (at most kStoreWaitMs of the clock) and the Storage folder's part again.
    void RunPassForSpace(const QString& reason);
    void StorageThread();
    void MoveQueueThread();
    // Sleeps up to ms on the clock, or less when the threads are told to stop
    // (or, with `wakeForPass`, when a pass is requested).
    void Nap(uint64_t ms, bool wakeForPass = false);
    std::optional<QString> TakePassRequest();

    ClipStorageServices m_services;
    mutable std::mutex m_foldersMutex;
    ClipStorageFolders m_folders;

    // Guards both queues. Taken after the index lock, never before it.
    zk::RecursiveMutex m_queueMutex;
    std::deque<FileCommand> m_fileCommands;
    // Id and path of every queued command, so that a pass does not queue a
    // command still waiting from an earlier one.
    QSet<QString> m_queuedKeys;
    // The move-queue is carrying a store out.
    bool m_storeInFlight = false;
    QStringList m_ftpBackupQueue;

    std::atomic<bool> m_threadsRun {false};
    std::atomic<int> m_threadsRunning {0};
    std::atomic<int64_t> m_storageTicks {0};
    mutable std::mutex m_napMutex;
    std::condition_variable_any m_napCv;
    // The reason of the pass requested and not yet started, under m_napMutex.
    std::optional<QString> m_passRequest;
    std::thread m_storageThread;
    std::thread m_moveQueueThread;
};
