/*
 * Turns folder limits into file commands and carries them out. A pass works on one copy of the
 * folder paths: it walks New into the clip index, lets PlanWalk mark the clips to take, oldest
 * first, and queues a command for each; Storage is then handled the same way from a list of its
 * own. Moving, recycling and deleting clips is left to RunMoveQueueTurn, which checks each path
 * afresh and puts a command back when its clip is busy. The two threads meet in the command queue,
 * under the queue mutex, and in the stop flag and pass request, under the nap mutex. Index calls
 * must be made with the queue mutex released.
 */
#include "recording/ClipStorage.h"

#include "app/ClipCommandPaths.h"
#include "app/DirectoryPath.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "platform/errors/Errors.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FileOps.h"
#include "platform/paths/Paths.h"
#include "platform/paths/Trash.h"
#include "recording/InterruptedClip.h"
#include "res/strings/StringTable.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zk;

// "Clip storage"
constexpr unsigned kIdsClipStorage = 58920;
constexpr uint64_t kMiB = 1048576;
// The free space a walk works toward on a volume of 10 GB or more: more than
// 1,023 MB.
constexpr uint64_t kFullTargetBytes = 1024 * kMiB;
// On a smaller volume, a tenth of it.
constexpr uint64_t kVolumeShare = 10;
// A recording pauses below 1,024 KB free and resumes once they are there.
constexpr uint64_t kRecordingNeedsBytes = kMiB;
constexpr double kHalfSecondDays = 0.5 / 86400.0;
// Below-normal priority of the storage and move-queue threads.
constexpr int kBelowNormalNice = 5;

QByteArray Encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// A copy sharing no buffer with `text` (the index's strings; see ClipIndex.cpp).
QString Unshared(const QString& text)
{
    // The constructor taking a pointer and a length copies the characters; a plain QString copy
    // would only share the buffer and its reference count.
    return QString(text.constData(), text.size());
}

bool SamePath(const QString& a, const QString& b)
{
    // A comparison of the text only: "." parts, doubled slashes and case do not matter, but links
    // are not resolved.
    return QDir::cleanPath(a).compare(QDir::cleanPath(b), Qt::CaseInsensitive) == 0;
}

// "1015 MB", or on small figures "6.4 MB".
QString MbText(uint64_t bytes)
{
    // From 100 MB on the figure is whole and rounded down; below that it keeps one decimal, so 512
    // KB reads "0.5 MB" and not "0 MB".
    if (bytes >= 100 * kMiB)
        return QStringLiteral("%1 MB").arg(bytes / kMiB);
    return QStringLiteral("%1 MB").arg(double(bytes) / double(kMiB), 0, 'f', 1);
}

// The free space a walk on `volume` works toward, where taking every clip it
// may take frees `removable` bytes; 0 when it cannot free what a recording
// needs.
uint64_t FreeSpaceTarget(const CClipStorage::RuleVolume& volume, uint64_t removable)
{
    // Example: a volume of 4,096 MB gives a target of about 410 MB. With 100 MB free and 200 MB
    // removable only 300 MB can be reached, so the target falls to 1 MB, which is met already, and
    // the free space takes nothing. With 0.2 MB free and 0.5 MB removable even 1 MB is out of
    // reach and the result is 0.
    uint64_t target = kFullTargetBytes;
    if (volume.sizeBytes)
        target = std::clamp(*volume.sizeBytes / kVolumeShare, kRecordingNeedsBytes, target);
    // With the free space unknown the target has no effect: PlanWalk compares it only with a known
    // figure.
    if (!volume.freeBytes)
        return target;
    const uint64_t reachable = *volume.freeBytes + removable;
    if (reachable < target)
        target = reachable < kRecordingNeedsBytes ? 0 : kRecordingNeedsBytes;
    return target;
}

// On Linux a thread id given to setpriority changes that one thread, so this has to be called from
// the thread that is to be slowed. A failure is ignored and leaves the priority as it was.
void LowerThreadPriority()
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBelowNormalNice);
}

// The callers hold the queue mutex, since the index returned is good only until the list changes.
// Case is ignored, but the paths are not cleaned, so another spelling of the same path is another
// entry.
int IndexOfPath(const QStringList& list, const QString& path)
{
    for (int i = int(list.size()) - 1; i >= 0; --i) {
        if (list[i].compare(path, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

} // namespace

ClipStorageSettings ClipStorageSettings::Read()
{
    const QString key = QStringLiteral("clips");
    // Each call below passes the member's own initial value as the fallback, which keeps the
    // defaults in one place, the struct.
    const auto dword = [&key](const char* name, uint32_t fallback) {
        return GetRegDword(kRegistryRoot, key, QString::fromLatin1(name), fallback);
    };
    ClipStorageSettings s;
    s.doArchive = dword("doarchive", s.doArchive);
    s.archDays = dword("archdays", s.archDays);
    s.archMb = dword("archmb", s.archMb);
    s.doRecycle = dword("dorecycle", s.doRecycle);
    s.recyDays = dword("recydays", s.recyDays);
    s.recyMb = dword("recymb", s.recyMb);
    s.useBin = dword("usebin", s.useBin);
    return s;
}

CClipStorage::CClipStorage(
    ClipStorageServices services, ClipStorageFolders folders, Threads threads)
    : m_services(std::move(services))
    // Its waits have no limit: they never wait on the test clock.
    , m_queueMutex(SystemClock())
{
    SetFolders(std::move(folders));
    // These two functions and the log have no default in the struct and are called without a check
    // later on, so they must be filled in before a thread starts.
    if (!m_services.freeBytes)
        m_services.freeBytes = DiskFreeBytes;
    if (!m_services.volumeBytes)
        m_services.volumeBytes = DiskSizeBytes;
    if (!m_services.log) {
        m_services.log = [](const QString& text, int level) {
            LogMessage(LoadString(kIdsClipStorage), text, level);
        };
    }
    // Set with Threads::None too: the walks and passes test this flag at each step, and a pass
    // called directly would do nothing without it.
    m_threadsRun = true;
    if (threads == Threads::Start) {
        // Counted before the threads exist, because each one subtracts itself when it ends; a
        // count set afterwards could overwrite that.
        m_threadsRunning = 2;
        m_storageThread = std::thread([this] { StorageThread(); });
        m_moveQueueThread = std::thread([this] { MoveQueueThread(); });
    }
}

// The joinable() tests cover both a storage object that never started threads and one whose
// threads ThreadsStopped has joined already.
CClipStorage::~CClipStorage()
{
    StopThreads();
    if (m_storageThread.joinable())
        m_storageThread.join();
    if (m_moveQueueThread.joinable())
        m_moveQueueThread.join();
}

void CClipStorage::StopThreads()
{
    {
        // The flag changes under the mutex Nap waits with. Otherwise the change and its
        // notification could fall between a nap's test of the flag and its sleep, and the thread
        // would sleep its full time.
        std::lock_guard lock(m_napMutex);
        m_threadsRun = false;
    }
    m_napCv.notify_all();
}

// Does not ask the threads to stop; StopThreads has to come first. The count reaches zero in the
// threads' last statements, so the joins here hardly wait.
bool CClipStorage::ThreadsStopped()
{
    if (m_threadsRunning.load() != 0)
        return false;
    if (m_storageThread.joinable())
        m_storageThread.join();
    if (m_moveQueueThread.joinable())
        m_moveQueueThread.join();
    return true;
}

// May be called while the threads run. A pass or a move-queue turn under way goes on with the copy
// it took through Folders(), so new folders count from the next one.
void CClipStorage::SetFolders(ClipStorageFolders folders)
{
    // Compared by prefix below: no trailing "/" and no "." parts.
    folders.newFolder = QDir::cleanPath(folders.newFolder);
    folders.storageFolder = QDir::cleanPath(folders.storageFolder);
    std::lock_guard lock(m_foldersMutex);
    m_folders = std::move(folders);
}

ClipStorageFolders CClipStorage::Folders() const
{
    std::lock_guard lock(m_foldersMutex);
    return {
        Unshared(m_folders.newFolder), Unshared(m_folders.storageFolder), m_folders.ftpBackupOn};
}

bool CClipStorage::IsInNewFolder(const QString& path) const
{
    const QString folder = Folders().newFolder;
    // An empty folder would make the prefix below a lone "/", which every absolute path starts
    // with. The "/" added to a real folder keeps "/clips/Newer/a" from passing as a path inside
    // "/clips/New".
    if (folder.isEmpty())
        return false;
    // The pane's own test (a prefix without case), or the same folder
    // reached through a link.
    return (path.size() > folder.size() + 1 && path.startsWith(folder + u'/', Qt::CaseInsensitive))
        || IsInsideFolder(path, folder);
}

void CClipStorage::Log(const QString& text, int level)
{
    m_services.log(text, level);
}

void CClipStorage::AssertNoQueueLock()
{
    // Lock order: the index lock is never taken while the queue mutex is held.
    assert(!m_queueMutex.HeldByCurrentThread());
}

// --- Queues ---------------------------------------------------------------

void CClipStorage::QueueFileCommand(const QString& path, uint32_t commandId)
{
    // Any id gets in here; Accept drops the unknown ones when their turn comes. A repeat of a
    // waiting command is left out silently.
    Enqueue(path, commandId);
}

bool CClipStorage::Enqueue(const QString& path, uint32_t commandId)
{
    const QString own = Unshared(path);
    QString key = CommandKey(own, commandId);
    zk::RecursiveMutexGuard guard(m_queueMutex);
    if (m_queuedKeys.contains(key))
        return false; // queued already: the earlier one does it
    // The key set mirrors the command queue: a key goes in and out under the same lock as its
    // command. A key left behind would keep that command from being queued again.
    m_queuedKeys.insert(std::move(key));
    // A due time of 0 makes the command due at the next turn.
    m_fileCommands.push_back({own, commandId, 0, std::nullopt});
    return true;
}

bool CClipStorage::StoresQueued()
{
    zk::RecursiveMutexGuard guard(m_queueMutex);
    // The flag closes the gap while a store is in neither state: it is set under the same lock
    // that takes the store from the queue, and cleared only after a failed one is back in it.
    return m_storeInFlight
        || std::any_of(m_fileCommands.begin(), m_fileCommands.end(),
            [](const FileCommand& c) { return c.id == ID_CLIP_STORE; });
}

QString CClipStorage::CommandKey(const QString& path, uint32_t id)
{
    // A store of "/clips/New/a" has the key "32818:/clips/New/a". The id lets a store and a
    // destroy of one clip wait side by side. Unlike the backup queue, the keys tell upper from
    // lower case.
    return QString::number(id) + u':' + path;
}

void CClipStorage::QueueFtpBackup(const QString& path)
{
    // Read before the queue mutex is taken, so the two locks are not nested here. Switching the
    // backup off stops new entries; those already waiting stay.
    if (!Folders().ftpBackupOn)
        return;
    zk::RecursiveMutexGuard guard(m_queueMutex);
    if (IndexOfPath(m_ftpBackupQueue, path) < 0)
        m_ftpBackupQueue.append(Unshared(path));
}

void CClipStorage::RemoveFtpBackup(const QString& path)
{
    zk::RecursiveMutexGuard guard(m_queueMutex);
    if (const int at = IndexOfPath(m_ftpBackupQueue, path); at >= 0)
        m_ftpBackupQueue.removeAt(at);
}

void CClipStorage::RenameFtpBackup(const QString& oldPath, const QString& newPath)
{
    zk::RecursiveMutexGuard guard(m_queueMutex);
    // The new path takes over the old one's place in the queue; a path that is not queued changes
    // nothing.
    if (const int at = IndexOfPath(m_ftpBackupQueue, oldPath); at >= 0)
        m_ftpBackupQueue[at] = Unshared(newPath);
}

std::optional<QString> CClipStorage::TakeFtpBackup()
{
    zk::RecursiveMutexGuard guard(m_queueMutex);
    if (m_ftpBackupQueue.isEmpty())
        return std::nullopt;
    // The entry is gone once it is returned. While backup is on, a later pass queues the clip
    // again if it still finds the archive flag on it.
    return Unshared(m_ftpBackupQueue.takeFirst());
}

std::vector<CClipStorage::FileCommand> CClipStorage::FileCommands()
{
    zk::RecursiveMutexGuard guard(m_queueMutex);
    std::vector<FileCommand> copy;
    for (const FileCommand& c : m_fileCommands)
        copy.push_back({Unshared(c.path), c.id, c.dueMs, c.firstFailureMs});
    return copy;
}

QStringList CClipStorage::FtpBackupQueue()
{
    zk::RecursiveMutexGuard guard(m_queueMutex);
    QStringList copy;
    for (const QString& path : m_ftpBackupQueue)
        copy.append(Unshared(path));
    return copy;
}

// --- The storage rules ----------------------------------------------------

int64_t CClipStorage::AgeDays(double now, const OleDateTime& lastWrite)
{
    // The half second absorbs rounding in the day fractions: a clip written 6 days 23:59:59.7 ago
    // counts as 7 days, not 6. A clip dated in the future gives a negative difference and is
    // nudged the other way, so half a day ahead is still 0.
    const double days = now - lastWrite.days;
    return int64_t(std::trunc(days + (days < 0 ? -kHalfSecondDays : kHalfSecondDays)));
}

CClipStorage::WalkPlan CClipStorage::PlanWalk(const std::vector<RuleClip>& oldestFirst,
    uint32_t limitDays, uint32_t limitMb, RuleVolume volume)
{
    uint64_t total = 0;
    uint64_t removable = 0;
    // A protected clip counts toward the folder's size but not toward what can be freed, so
    // protected clips alone can keep a folder over its size limit and make the walk take the
    // others.
    for (const RuleClip& clip : oldestFirst) {
        total += clip.size;
        if (!clip.isProtected)
            removable += clip.size;
    }
    WalkPlan plan;
    plan.steps.resize(oldestFirst.size());
    plan.targetBytes = FreeSpaceTarget(volume, removable);
    plan.spaceOutOfReach = volume.freeBytes && plan.targetBytes == 0 && removable > 0;
    std::optional<uint64_t> free = volume.freeBytes;
    bool olderStays = false;
    for (size_t i = 0; i < oldestFirst.size(); ++i) {
        const RuleClip& clip = oldestFirst[i];
        // A clip exactly at the limit is taken: with a limit of 7 days, 7 is old and 6 is not. A
        // limit of 0 takes every unprotected clip not dated a day or more ahead.
        const bool old = clip.ageDays >= int64_t(limitDays);
        // Whole megabytes are compared, so with a limit of 1,000 a folder of 1,000.9 MB still
        // passes and one of 1,001 MB does not.
        const bool large = total / kMiB > limitMb;
        const bool lowSpace = free && *free < plan.targetBytes;
        // Ending here is right only because the list is oldest first: the clips left are no older,
        // and total and free space change only when a clip is taken. Example with limits of 7 days
        // and 1,000 MB and four clips of 400 MB aged 9, 5, 3 and 1 days: the first goes by age
        // (1,600 MB held), the second by size (1,200 MB), and at the third the folder holds 800 MB
        // and the walk ends.
        if (!old && !large && !lowSpace)
            break;
        if (clip.isProtected) {
            // Remembered for the test on the newest clip below. Where no older clip stays, the
            // free space may take the newest one as well, even the only clip of a folder.
            olderStays = true;
            continue;
        }
        // One rule is named for each clip, age before size before free space, whichever others
        // apply too.
        const TakenBy by = old ? TakenBy::Age : large ? TakenBy::Size : TakenBy::FreeSpace;
        // The newest clip (the one a full disk just ended, say) is the last
        // the free space takes.
        if (by == TakenBy::FreeSpace && i + 1 == oldestFirst.size() && olderStays)
            break;
        // The figures are stored before they change, so the log shows the state that made the rule
        // act.
        plan.steps[i] = {by, total, free};
        // From here the walk reckons as if the clip were gone, though nothing has been moved yet.
        // The free space is therefore an estimate: a store within one volume is counted as freeing
        // its size.
        total -= std::min(total, clip.size);
        if (free)
            *free += clip.size;
    }
    return plan;
}

void CClipStorage::LogTaken(const QString& path, const char* action, const RuleStep& step,
    int64_t ageDays, uint32_t limitDays, uint32_t limitMb, uint64_t targetBytes)
{
    // One arg() each: a "%1" in a path stays as it is.
    const QString head = QLatin1String(action) + u' ' + path;
    // Age and size lines go out at level 0, free-space lines at level 1. The size quoted includes
    // the clip being taken, for example "holds 1200 MB, the limit is 1000 MB".
    switch (step.by) {
    case TakenBy::Age:
        Log(QStringLiteral("%1 by the age rule: %2 days old, the limit is %3 days")
                .arg(head, QString::number(ageDays), QString::number(limitDays)),
            0);
        break;
    case TakenBy::Size:
        Log(QStringLiteral("%1 by the size rule: the folder holds %2 MB, the limit is %3 MB")
                .arg(head, QString::number(step.totalBytes / kMiB), QString::number(limitMb)),
            0);
        break;
    case TakenBy::FreeSpace:
        Log(QStringLiteral("%1 by the free-space rule: %2 free on its volume, the target is %3")
                .arg(head, MbText(step.freeBytes.value_or(0)), MbText(targetBytes)),
            1);
        break;
    case TakenBy::None:
        break;
    }
}

void CClipStorage::LogSpaceOutOfReach(
    const WalkPlan& plan, const QString& folder, RuleVolume volume)
{
    if (!plan.spaceOutOfReach)
        return;
    Log(QStringLiteral("Low disk space (%1 free) in %2: all its clips would not free the %3 a "
                       "recording needs, the free-space rule takes none")
            .arg(MbText(volume.freeBytes.value_or(0)), folder, MbText(kRecordingNeedsBytes)),
        1);
}

CClipStorage::RuleVolume CClipStorage::Volume(const QString& folder)
{
    return {m_services.freeBytes(folder), m_services.volumeBytes(folder)};
}

void CClipStorage::WalkFolder(const QString& root, const QString& skipFolder,
    const std::function<void(const WalkedClip&)>& clip)
{
    // Sub-folders join at the back and are taken from the front, so only one directory is open at
    // a time, however deep the tree is.
    std::deque<QString> folders {root};
    while (!folders.empty() && m_threadsRun) {
        const QString folder = folders.front();
        folders.pop_front();
        // A read-only folder protects the clips directly in it: its bit is merged into the
        // attributes of each. Read-only sub-folders are not queued below at all, so this mostly
        // concerns the root.
        const uint32_t folderReadOnly
            = GetClipAttributes(folder).value_or(0) & FILE_ATTRIBUTE_READONLY;
        // Counts every entry but "." and "..", whether a clip or not, since any of them makes the
        // folder worth keeping. A folder that held only an empty sub-folder counts 1 and goes in a
        // later pass, so nested empty folders disappear one level at a time. Should a folder with
        // contents still count 0, rmdir refuses to remove it.
        int held = 0;
        if (DIR* dir = ::opendir(Encoded(folder).constData())) {
            while (const dirent* item = ::readdir(dir)) {
                const QByteArray name(item->d_name);
                if (name == "." || name == "..")
                    continue;
                ++held;
                const QString path = folder + u'/' + QFile::decodeName(name);
                struct stat st { };
                // lstat does not follow links: a linked folder or clip is neither a directory nor
                // a regular file here and is passed over, which also keeps the walk from going in
                // circles.
                if (::lstat(Encoded(path).constData(), &st) != 0)
                    continue;
                if (S_ISDIR(st.st_mode)) {
                    const uint32_t a = GetClipAttributes(path).value_or(0);
                    // The other clip folder may lie inside this one; entering it would put its
                    // clips under the wrong folder's limits.
                    if (!SamePath(path, skipFolder)
                        && !(a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM)))
                        folders.push_back(path);
                    continue;
                }
                if (!S_ISREG(st.st_mode) || !IsClipFileName(path))
                    continue;
                // The file may have gone since it was listed; without attributes its protection is
                // unknown, so it is left out of this pass.
                const std::optional<uint32_t> a = GetClipAttributes(path);
                if (!a)
                    continue;
                clip({path, uint64_t(st.st_size),
                    folderReadOnly | (*a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE))});
                // Spreads the disk load over time: at 1 ms a clip, 10,000 clips add at least ten
                // seconds to a walk. This sleep is real time, not the clock of the services.
                if (m_services.clipPauseMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(m_services.clipPauseMs));
                // Leaves only the inner loop, so the directory is still closed; the outer loop
                // then ends on the same flag.
                if (!m_threadsRun)
                    break;
            }
            ::closedir(dir);
        }
        // A folder that cannot be listed counts as empty; the root always stays.
        if (held == 0 && folder != root)
            ::rmdir(Encoded(folder).constData());
    }
}

size_t CClipStorage::RunStoragePass(double now, const ClipStorageSettings& settings)
{
    const ClipStorageFolders folders = Folders();
    size_t stores = 0;
    if (m_threadsRun)
        stores = PassNewFolder(now, settings, folders);
    // With recycling off, Storage is still walked when backup is on, to find clips carrying the
    // archive flag.
    if (m_threadsRun && (settings.doRecycle || folders.ftpBackupOn))
        PassStorageFolder(now, settings, folders);
    return stores;
}

void CClipStorage::RequestPass(const QString& reason)
{
    {
        std::lock_guard lock(m_napMutex);
        // The first reason stands until the storage thread takes the request; later ones are
        // covered by the same pass.
        if (!m_passRequest)
            m_passRequest = Unshared(reason);
    }
    m_napCv.notify_all();
}

bool CClipStorage::PassRequested() const
{
    std::lock_guard lock(m_napMutex);
    return m_passRequest.has_value();
}

std::optional<QString> CClipStorage::TakePassRequest()
{
    std::lock_guard lock(m_napMutex);
    std::optional<QString> reason = std::move(m_passRequest);
    // Needed because an optional that has been moved from still holds a value: without the reset
    // the request would look pending for ever and the thread would run pass after pass.
    m_passRequest.reset();
    return reason;
}

void CClipStorage::RunPassForSpace(const QString& reason)
{
    Log(QStringLiteral("Freeing space at once: %1").arg(reason), 1);
    // Read once, so that both parts of this run follow the same limits; the time, the folders and
    // the volume figures are read again for the second part.
    const ClipStorageSettings settings = m_services.settings();
    const size_t stores = RunStoragePass(m_services.now(), settings);
    // (Stores queued by an earlier pass count too; those of this one may be
    // done already.)
    if (!settings.doRecycle || !m_threadsRun || (stores == 0 && !StoresQueued()))
        return;
    // A store within one volume frees nothing: the clips it moved leave by
    // the Storage folder's rules once they are there.
    const uint64_t until = m_services.clock->NowMs() + kStoreWaitMs;
    // Looks every 100 ms for at most 10 s. These naps do not end for a new request, which waits
    // for the next round of the thread.
    while (m_threadsRun && StoresQueued() && m_services.clock->NowMs() < until)
        Nap(kStoreCheckMs);
    // Runs after a timeout too, with whatever has arrived in Storage by then.
    if (m_threadsRun)
        PassStorageFolder(m_services.now(), settings, Folders());
}

size_t CClipStorage::PassNewFolder(
    double now, const ClipStorageSettings& settings, const ClipStorageFolders& f)
{
    IClipIndex* index = m_services.index;
    // Without an index New is not walked at all, so its unfinished clips and empty sub-folders
    // stay as they are as well.
    if (!index)
        return 0;
    AssertNoQueueLock();
    const RuleVolume volume = Volume(f.newFolder);
    index->BeginClipScan();
    WalkFolder(f.newFolder, f.storageFolder, [&](const WalkedClip& clip) {
        ClipScanFacts facts;
        facts.size = clip.size;
        facts.attributes = clip.attributes;
        // A clip a killed writer left unfinished gets its index and counts
        // before it is listed (the first pass runs a second after the start).
        if (zk::recording::IsFinishableClip(clip.path)
            && zk::recording::FinishInterruptedClip(clip.path)
                == zk::recording::ClipFinish::Finished) {
            // Finishing rewrites the file, so the size the walk saw may be out of date. If the new
            // size cannot be read, the old one is kept.
            struct stat st { };
            if (::stat(Encoded(clip.path).constData(), &st) == 0)
                facts.size = uint64_t(st.st_size);
        }
        index->AddClip(clip.path, facts);
    });
    index->EndClipScan();

    size_t stores = 0;
    if (settings.doArchive) {
        std::vector<QString> paths;
        std::vector<RuleClip> clips;
        // paths, clips and the plan's steps are matched by position, so both lists must grow
        // together. A stop request may leave them short, but still in step.
        index->VisitClips(ClipIndexOrder::OldestFirst, [&](const IndexedClipView& clip) {
            paths.push_back(Unshared(clip.path));
            clips.push_back({AgeDays(now, clip.lastWriteTime), clip.size,
                (clip.attributes & FILE_ATTRIBUTE_READONLY) != 0});
            return m_threadsRun.load();
        });
        const WalkPlan plan = PlanWalk(clips, settings.archDays, settings.archMb, volume);
        LogSpaceOutOfReach(plan, f.newFolder, volume);
        for (size_t i = 0; i < clips.size() && m_threadsRun; ++i) {
            const RuleStep& step = plan.steps[i];
            // Enqueue is reached only for clips the plan takes. One still waiting from an earlier
            // pass is neither counted nor logged again, which is why RunPassForSpace also asks
            // StoresQueued.
            if (step.by == TakenBy::None || !Enqueue(paths[i], ID_CLIP_STORE))
                continue;
            ++stores;
            // Moves for age and size are the folder's routine: only those the
            // free space asked for are logged.
            if (step.by == TakenBy::FreeSpace)
                LogTaken(paths[i], "Moving", step, clips[i].ageDays, settings.archDays,
                    settings.archMb, plan.targetBytes);
        }
    }
    if (f.ftpBackupOn) {
        index->VisitClips(ClipIndexOrder::ByName, [&](const IndexedClipView& clip) {
            // Takes the queue mutex from inside an index visit, which is the permitted order:
            // index lock first, queue mutex second.
            if (clip.seen && (clip.attributes & FILE_ATTRIBUTE_ARCHIVE))
                QueueFtpBackup(clip.path);
            return true;
        });
    }
    return stores;
}

void CClipStorage::PassStorageFolder(
    double now, const ClipStorageSettings& settings, const ClipStorageFolders& f)
{
    const RuleVolume volume = Volume(f.storageFolder);
    std::vector<StorageClip> clips;
    WalkFolder(f.storageFolder, f.newFolder, [&](const WalkedClip& clip) {
        const std::optional<FileTimes> times = ReadFileTimes(clip.path);
        StorageClip entry {clip.path, clip.size, clip.attributes, {}};
        if (times)
            entry.lastWriteTime = OleDateFromUnixSeconds(times->lastWrite);
        clips.push_back(std::move(entry));
    });
    // Oldest first; clips of the same time keep the order the walk found them in.
    std::stable_sort(clips.begin(), clips.end(), [](const StorageClip& a, const StorageClip& b) {
        return a.lastWriteTime.days < b.lastWriteTime.days;
    });

    // Kept outside the recycle branch so that the backup step below can leave out clips that are
    // about to be removed.
    std::vector<TakenBy> taken(clips.size(), TakenBy::None);
    if (settings.doRecycle) {
        std::vector<RuleClip> rule;
        for (const StorageClip& clip : clips) {
            rule.push_back({AgeDays(now, clip.lastWriteTime), clip.size,
                (clip.attributes & FILE_ATTRIBUTE_READONLY) != 0});
        }
        const WalkPlan plan = PlanWalk(rule, settings.recyDays, settings.recyMb, volume);
        LogSpaceOutOfReach(plan, f.storageFolder, volume);
        const uint32_t command = settings.useBin ? ID_CLIP_RECYCLE : ID_CLIP_DESTROY;
        for (size_t i = 0; i < clips.size() && m_threadsRun; ++i) {
            const RuleStep& step = plan.steps[i];
            // Noted whether or not Enqueue accepts the command: a clip whose removal was queued by
            // an earlier pass counts as taken too.
            taken[i] = step.by;
            if (step.by != TakenBy::None && Enqueue(clips[i].path, command))
                LogTaken(clips[i].path, settings.useBin ? "Recycling" : "Deleting", step,
                    rule[i].ageDays, settings.recyDays, settings.recyMb, plan.targetBytes);
        }
    }
    if (f.ftpBackupOn) {
        for (size_t i = 0; i < clips.size(); ++i) {
            if (taken[i] == TakenBy::None && (clips[i].attributes & FILE_ATTRIBUTE_ARCHIVE))
                QueueFtpBackup(clips[i].path);
        }
    }
}

// --- The move-queue -------------------------------------------------------

uint64_t CClipStorage::MsUntilNextCommand()
{
    zk::RecursiveMutexGuard guard(m_queueMutex);
    const uint64_t now = m_services.clock->NowMs();
    // Also the longest nap of an idle move-queue thread. Queueing a command does not wake it, so a
    // new one may wait up to a second. Example: at 5,000 a command due at 5,400 gives 400, and an
    // overdue one gives 0.
    uint64_t wait = kRetryDelayMs;
    for (const FileCommand& c : m_fileCommands)
        wait = std::min(wait, c.dueMs > now ? c.dueMs - now : 0);
    return wait;
}

bool CClipStorage::RunMoveQueueTurn()
{
    FileCommand command;
    {
        zk::RecursiveMutexGuard guard(m_queueMutex);
        const uint64_t now = m_services.clock->NowMs();
        // The first due command in queue order, not simply the front one, so a command waiting for
        // its retry does not hold up those behind it.
        const auto due = std::find_if(m_fileCommands.begin(), m_fileCommands.end(),
            [now](const FileCommand& c) { return c.dueMs <= now; });
        if (due == m_fileCommands.end())
            return false;
        command = std::move(*due);
        m_fileCommands.erase(due);
        // From here on the same command can be queued again while this one is carried out; Requeue
        // allows for that.
        m_queuedKeys.remove(CommandKey(command.path, command.id));
        m_storeInFlight = command.id == ID_CLIP_STORE;
    }
    // A store being carried out still counts as queued (StoresQueued) until
    // it is done or back in the queue.
    struct InFlight {
        // A destructor clears the flag because the turn has more than one way out. It runs after
        // Requeue below, so StoresQueued never sees a failed store as finished.
        CClipStorage& self;
        ~InFlight()
        {
            zk::RecursiveMutexGuard guard(self.m_queueMutex);
            self.m_storeInFlight = false;
        }
    } inFlight {*this};
    const ClipStorageFolders folders = Folders();
    QString path;
    bool missing = false;
    // A refused command still used the turn. Returning false would send the thread to nap while
    // others may be due.
    if (!Accept(command, folders, path, missing))
        return true;
    Outcome outcome = Outcome::Done;
    if (missing) {
        ClipGone(path); // a recycle or destroy of a clip that is gone is done
    } else if (command.id == ID_CLIP_RECYCLE) {
        outcome = Recycle(path);
    } else if (command.id == ID_CLIP_DESTROY) {
        outcome = Destroy(path);
    } else {
        outcome = Store(path, folders);
    }
    if (outcome == Outcome::Retry)
        Requeue(std::move(command));
    return true;
}

bool CClipStorage::Accept(
    const FileCommand& command, const ClipStorageFolders& f, QString& path, bool& missing)
{
    const bool removal = command.id == ID_CLIP_RECYCLE || command.id == ID_CLIP_DESTROY;
    if (!removal && command.id != ID_CLIP_STORE)
        return false; // any other id is dropped
    // Checked when the command is carried out, not when it is queued, as the file and the folders
    // may have changed in between. Later steps use the path filled in here, not the one in the
    // command.
    const ClipPathCheck check
        = CheckClipCommandPath(command.path, {f.newFolder, f.storageFolder}, &path);
    if (check == ClipPathCheck::Missing) {
        // For a removal a missing clip is the wanted result, and the caller only has to clear the
        // queue and index entries. For a store there is nothing left to move, so it is logged and
        // dropped without a retry.
        if (removal) {
            missing = true;
            return true;
        }
        Log(QStringLiteral("MoveFile %1: %2").arg(command.path).arg(ERROR_FILE_NOT_FOUND), 1);
        return false;
    }
    QString reason;
    if (check != ClipPathCheck::Accepted) {
        reason = QStringLiteral("not a clip file of the clip folders");
    } else if (removal) {
        // Protection is read again here, from the clip and the folder directly holding it, so a
        // clip protected after the pass queued it is not removed.
        const QString folder = path.left(path.lastIndexOf(u'/'));
        const uint32_t a = GetClipAttributes(path).value_or(0);
        const uint32_t folderA = GetClipAttributes(folder).value_or(0);
        if ((a | folderA) & FILE_ATTRIBUTE_READONLY)
            reason = QStringLiteral("protected clip");
    }
    // An empty reason means accepted; a new check only has to set one to refuse the command.
    if (reason.isEmpty())
        return true;
    Log(QStringLiteral("Refused %1 %2: %3")
            .arg(command.id == ID_CLIP_RECYCLE      ? QStringLiteral("recycle")
                    : command.id == ID_CLIP_DESTROY ? QStringLiteral("destroy")
                                                    : QStringLiteral("store"))
            .arg(command.path, reason),
        1);
    return false;
}

void CClipStorage::ClipGone(const QString& path)
{
    // Takes and releases the queue mutex by itself, before the index is called.
    RemoveFtpBackup(path);
    AssertNoQueueLock();
    if (m_services.index)
        m_services.index->RemoveClip(path);
}

CClipStorage::Outcome CClipStorage::Recycle(const QString& path)
{
    if (IsOpenForWriting(path))
        return Outcome::Retry; // being recorded: a sharing violation
    SetClipAttributes(path, FILE_ATTRIBUTE_NORMAL);
    MoveToTrash(path);
    struct stat st { };
    // What counts is whether the file is still there, not what the trash call reports.
    if (::lstat(Encoded(path).constData(), &st) == 0)
        return Outcome::Retry;
    ClipGone(path);
    return Outcome::Done;
}

CClipStorage::Outcome CClipStorage::Destroy(const QString& path)
{
    if (IsOpenForWriting(path))
        return Outcome::Retry;
    SetClipAttributes(path, FILE_ATTRIBUTE_NORMAL);
    // A file that vanished in the meantime counts as deleted. errno has to be read right after the
    // failed call, before anything else can change it.
    if (!DeleteClipFile(path) && errno != ENOENT)
        return Outcome::Retry;
    ClipGone(path);
    return Outcome::Done;
}

CClipStorage::Outcome CClipStorage::Store(const QString& path, const ClipStorageFolders& f)
{
    // A store works both ways: a clip of New goes to Storage and a clip of Storage goes back to
    // New. Storage is tested first, which gives the right answer when it lies inside New.
    const bool fromStorage = path.startsWith(f.storageFolder + u'/', Qt::CaseInsensitive);
    const QString& fromFolder = fromStorage ? f.storageFolder : f.newFolder;
    const QString& toFolder = fromStorage ? f.newFolder : f.storageFolder;
    if (!path.startsWith(fromFolder + u'/', Qt::CaseInsensitive))
        return Outcome::Done;
    // Keeps the path below the folder: "/clips/New/cam1/a" becomes "/clips/Storage/cam1/a". The
    // rest begins with "/" because the stored folder paths have none at the end.
    const QString target = toFolder + path.mid(fromFolder.size());
    CreateDirectoryPath(target.left(target.lastIndexOf(u'/')));
    if (IsOpenForWriting(path))
        return Outcome::Retry; // being recorded: a sharing violation
    if (!MoveFileReplace(path, target)) {
        // A failed move is not retried, unlike a clip still open for writing. A clip left in New
        // can be queued again by a later pass.
        Log(QStringLiteral("MoveFile %1: %2").arg(path).arg(Win32ErrorFromErrno(errno)), 1);
        return Outcome::Done;
    }
    RenameFtpBackup(path, target);
    AssertNoQueueLock();
    if (m_services.index) {
        // The index holds the clips of New only, so a clip coming back is added and one leaving is
        // removed.
        if (fromStorage)
            m_services.index->AddClip(target);
        else
            m_services.index->RemoveClip(path);
    }
    return Outcome::Done;
}

void CClipStorage::Requeue(FileCommand command)
{
    const uint64_t now = m_services.clock->NowMs();
    // Set at the first failure only and carried along with the command, so the limit counts from
    // there and not from the latest try.
    if (!command.firstFailureMs)
        command.firstFailureMs = now;
    // With a first failure at 0 and a new try about every 1,000 ms, the first one to fail at
    // 600,000 or later is the last.
    if (now - *command.firstFailureMs >= kGiveUpMs) {
        // The error number follows from the kind of command, not from the last failure.
        Log(QStringLiteral("Gave up on %1 after %2 s: %3")
                .arg(command.path)
                .arg(kGiveUpMs / 1000)
                .arg(command.id == ID_CLIP_STORE ? ERROR_SHARING_VIOLATION
                                                 : zk::LONG(ERROR_ACCESS_DENIED)),
            1);
        return;
    }
    command.dueMs = now + kRetryDelayMs;
    QString key = CommandKey(command.path, command.id);
    zk::RecursiveMutexGuard guard(m_queueMutex);
    // The newer command is due at once and has no failure time yet, so its ten minutes start
    // afresh.
    if (m_queuedKeys.contains(key))
        return; // queued again meanwhile: that one stands
    m_queuedKeys.insert(std::move(key));
    m_fileCommands.push_back(std::move(command));
}

// --- Threads --------------------------------------------------------------

void CClipStorage::Nap(uint64_t ms, bool wakeForPass)
{
    std::unique_lock lock(m_napMutex);
    // The length is capped one below INFINITE so that a very long nap cannot become a wait without
    // limit. The move-queue thread naps without wakeForPass: a pending request, which it does not
    // take, would end each of its naps at once.
    m_services.clock->WaitFor(
        lock, m_napCv, uint32_t(std::min<uint64_t>(ms, INFINITE - 1)), [this, wakeForPass] {
            return !m_threadsRun.load() || (wakeForPass && m_passRequest.has_value());
        });
}

void CClipStorage::StorageThread()
{
    LowerThreadPriority();
    Clock& clock = *m_services.clock;
    // Starts at -1 so that the first beat brings it to 0, a multiple of 600, and runs the first
    // pass; the next follows at 600.
    int64_t counter = -1;
    // The beat: a second after the last one (or the start), a pass for space
    // in between leaves it as it is.
    uint64_t tickDueMs = clock.NowMs() + 1000;
    while (m_threadsRun) {
        const uint64_t now = clock.NowMs();
        if (now < tickDueMs)
            Nap(tickDueMs - now, true);
        if (!m_threadsRun)
            break;
        // A request goes before the beat. The continue then tests the time again, so a beat that
        // fell due during the pass comes straight after it.
        if (std::optional<QString> reason = TakePassRequest()) {
            RunPassForSpace(*reason);
            continue;
        }
        // The nap can end before the beat is due, for example for a request; the loop then naps
        // for the rest.
        if (clock.NowMs() < tickDueMs)
            continue;
        ++counter;
        if (counter % kPassEverySeconds == 0)
            RunStoragePass(m_services.now(), m_services.settings());
        // Counted from the end of the work, so beats missed during a long pass are not made up,
        // and passes lie at least 600 s apart.
        tickDueMs = clock.NowMs() + 1000;
        // Published after the pass: a reader that sees 1 knows the first pass has returned.
        m_storageTicks = counter + 1;
    }
    --m_threadsRunning;
}

void CClipStorage::MoveQueueThread()
{
    LowerThreadPriority();
    while (m_threadsRun) {
        // Commands that are due follow one another without a nap. The minimum of 1 ms covers a
        // command that falls due between the two calls, for which the wait would be 0.
        if (!RunMoveQueueTurn())
            Nap(std::max<uint64_t>(MsUntilNextCommand(), 1));
    }
    --m_threadsRunning;
}
