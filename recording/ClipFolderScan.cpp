/*
 * Keeps a list of clip entries in step with one folder on disk. A worker thread takes a snapshot
 * of the wanted folder in Begin, then loops: a wake-up or folder change leads to Rescan, which
 * lists the folder and merges the result into the shared list, and Refresh then re-reads the files
 * of painted entries and arms a pane timer if something changed. Setters called from other threads
 * store the new view or folders, raise a generation number and wake the worker, which starts over.
 * File access happens without the queue mutex; results are stored under it.
 */
#include "recording/ClipFolderScan.h"

#include "app/ClipCommandPaths.h"
#include "platform/clock/FileTime.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FolderWatcher.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace zk::clipscan {

// With root "/data/New", sub-folder "/a" and names {"b"} the rows are "..", "New/a", "New/a/b" and
// row 1 is selected.
FolderCombo ComboContents(
    const QString& rootFolder, const QString& subFolder, const QStringList& subFolders)
{
    FolderCombo combo;
    QString label = rootFolder.section(u'/', -1);
    if (!subFolder.isEmpty()) {
        combo.items << QStringLiteral("..");
        label += subFolder;
    }
    // Taken before the label is appended, so it is the row the label is about to get: 0 at the
    // root, 1 below it.
    combo.selected = int(combo.items.size());
    combo.items << label;
    for (const QString& name : subFolders)
        combo.items << label + u'/' + name;
    return combo;
}

QString ShownFolder(const ClipStorageFolders& folders, bool showStorage, const QString& subFolder)
{
    return (showStorage ? folders.storageFolder : folders.newFolder) + subFolder;
}

bool MergeEntries(std::vector<CClipEntry*>& entries, std::vector<std::unique_ptr<CClipEntry>> added,
    int sortOrder, int& focusIndex, int& anchorIndex)
{
    bool changed = !added.empty();
    // Cuts at the first dot, not the last: "cam.01.avi" becomes "cam".
    for (auto& entry : added)
        entry->title = entry->title.section(u'.', 0, 0);
    // Inserting one by one puts equal times in listing order (oldest first)
    // or in reverse listing order (newest first, each before its equals).
    if (sortOrder == 1)
        std::reverse(added.begin(), added.end());
    const auto start = [](const CClipEntry* e) { return e->startTime.days; };
    // The sort has to be stable, or the order just arranged for equal start times would be lost.
    // Newest first, A and B listed in that order with the same time come out as B, A.
    std::stable_sort(added.begin(), added.end(), [&](const auto& a, const auto& b) {
        return sortOrder == 1 ? start(a.get()) > start(b.get()) : start(a.get()) < start(b.get());
    });
    std::vector<CClipEntry*> merged;
    merged.reserve(entries.size() + added.size());
    size_t next = 0;
    // One pass over two sorted sequences. Newest first, old entries 10, 8, 5 and a new 8 give 10,
    // new 8, old 8, 5, because >= lets the new one go ahead; oldest first, the strict < puts it
    // after its equal. release() hands ownership to the raw pointer list.
    for (CClipEntry* entry : entries) {
        while (next < added.size()
            && (sortOrder == 1 ? start(added[next].get()) >= start(entry)
                               : start(added[next].get()) < start(entry)))
            merged.push_back(added[next++].release());
        if (entry->seen) {
            merged.push_back(entry);
        } else {
            // The pointer dies here, so the caller must have dropped its other references first;
            // Rescan removes the key from m_byKey before merging.
            delete entry;
            changed = true;
        }
    }
    for (; next < added.size(); ++next)
        merged.push_back(added[next].release());
    entries.swap(merged);
    // Insertions and removals shift positions, so the focus is found again by its flag instead of
    // being adjusted.
    focusIndex = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i]->focused) {
            focusIndex = int(i);
            break;
        }
    }
    // The size is made an int before subtracting, so an empty list gives -1 and not a huge
    // unsigned value.
    anchorIndex = std::min(anchorIndex, int(entries.size()) - 1);
    return changed;
}

RefreshDecision DecideRefresh(const CClipEntry& entry, uint64_t newSize)
{
    RefreshDecision decision;
    // A size of 0 counts as unknown: 0 to 1500 bytes updates the entry without calling it growing,
    // while 1000 to 1500 does both. When the size then stays at 1500 and no writer holds the file,
    // growing turns false, which differs from the stored flag and causes one more update to clear
    // it.
    decision.growing = entry.inUse || (newSize != 0 && entry.size != 0 && newSize != entry.size);
    decision.update
        = newSize != entry.size || entry.thumbnail.isNull() || decision.growing != entry.growing;
    return decision;
}

// For 0x21 the result is 0x1 while the clip grows and 0x21 once it has stopped.
uint32_t EntryAttributes(uint32_t fileAttributes, bool growing)
{
    uint32_t kept = fileAttributes & FILE_ATTRIBUTE_READONLY;
    if (!growing)
        kept |= fileAttributes & FILE_ATTRIBUTE_ARCHIVE;
    return kept;
}

} // namespace zk::clipscan

using namespace zk::clipscan;

namespace {

// Insertion, lookup and removal in m_byKey must all go through this folding, or an entry would not
// be found again under its own path.
QString FoldedKey(const QString& path)
{
    return path.toCaseFolded();
}

// The type from the directory listing saves a stat call, except for symbolic links and file
// systems that report no type. stat follows links, so a link to a folder counts as a folder; a
// broken link does not.
bool IsFolder(const QByteArray& path, unsigned char type)
{
    if (type != DT_UNKNOWN && type != DT_LNK)
        return type == DT_DIR;
    struct stat st { };
    return stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

CClipFolderScan::CClipFolderScan(
    zk::RecursiveMutex& queueMutex, ClipFolderScanServices services, ClipStorageFolders folders)
    : m_queueMutex(queueMutex)
    , m_services(std::move(services))
    , m_folders(std::move(folders))
{
}

// The thread is joined before the entries are deleted because it uses their pointers without the
// mutex. The caller must not hold the queue mutex here: the thread may need it to finish, and the
// join would then never return.
CClipFolderScan::~CClipFolderScan()
{
    StopThread();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_queueMutex);
    for (CClipEntry* entry : entries)
        delete entry;
    entries.clear();
}

void CClipFolderScan::StartThread()
{
    // A thread that has ended but was not joined is still joinable, so a restart needs
    // ThreadStopped to have returned true first.
    if (m_thread.joinable())
        return;
    m_threadsRun = true;
    // Set before the thread exists, so a ThreadStopped call right after the start does not take it
    // for ended and block in join.
    m_running = true;
    m_thread = std::thread([this] {
        Run();
        m_running = false;
    });
}

void CClipFolderScan::StopThread()
{
    // The flag is cleared before the event is set, so the woken thread sees it. This does not wait
    // for the thread to end.
    m_threadsRun = false;
    m_scanEvent.Set();
}

bool CClipFolderScan::ThreadStopped()
{
    // Returns without blocking while Run is active; after that the join waits just for the
    // thread's last step.
    if (m_running)
        return false;
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

void CClipFolderScan::ReloadFolders(const ClipStorageFolders& folders)
{
    {
        std::lock_guard lock(m_viewMutex);
        m_folders = folders;
    }
    // Raised after the folders are stored. The other way round, Begin could pick up the new number
    // with the old folders and the change would go unnoticed; in this order the worst case is one
    // extra restart.
    ++m_scanGeneration;
    m_scanEvent.Set();
}

// Uses the same order as ReloadFolders: store, raise the generation, wake.
void CClipFolderScan::SetView(const View& view)
{
    {
        std::lock_guard lock(m_viewMutex);
        m_view = view;
    }
    ++m_scanGeneration;
    m_scanEvent.Set();
}

// Gives the view last asked for; the scan may still be working on the previous one until its next
// Begin.
CClipFolderScan::View CClipFolderScan::CurrentView() const
{
    std::lock_guard lock(m_viewMutex);
    return m_view;
}

ClipStorageFolders CClipFolderScan::Folders() const
{
    std::lock_guard lock(m_viewMutex);
    return m_folders;
}

FolderCombo CClipFolderScan::Combo()
{
    std::lock_guard lock(m_comboMutex);
    return m_combo;
}

// Clearing noThumbnail matters as much as clearing the image, since LoadThumbnail gives up at once
// while it is set. The null image then makes DecideRefresh ask for an update when the entry is
// painted.
void CClipFolderScan::DropThumbnail(const QString& path)
{
    std::lock_guard lock(m_queueMutex);
    for (CClipEntry* entry : entries) {
        if (entry->path.compare(path, Qt::CaseInsensitive) == 0) {
            entry->thumbnail = QImage();
            entry->noThumbnail = false;
        }
    }
}

void CClipFolderScan::Run()
{
    zk::FolderWatcher watcher;
    while (m_threadsRun) {
        Begin();
        // Makes the first wait below return at once, so a new view is listed immediately and not
        // after the two-second timeout.
        m_scanEvent.Set();
        // Watching starts before the first listing, so a file that appears in between is still
        // reported as a change.
        watcher.Watch(ShownFolder(m_scanFolders, m_scanView.showStorage, m_scanView.subFolder));
        while (m_threadsRun) {
            const zk::FolderWait woke = zk::WaitForEventOrChange(m_scanEvent, watcher, kWaitMs);
            // A changed generation leaves the inner loop, closes the watcher and begins again with
            // the new view.
            if (!m_threadsRun || m_scanGeneration != m_scanStartGeneration)
                break;
            if (woke != zk::FolderWait::Timeout)
                Rescan();
            Refresh();
        }
        watcher.Close();
    }
}

// Entries of the former folder stay in the list until Rescan finds them absent from the new
// listing.
void CClipFolderScan::Begin()
{
    std::lock_guard lock(m_viewMutex);
    m_scanStartGeneration = m_scanGeneration;
    m_scanFolders = m_folders;
    m_scanView = m_view;
    // One empty name: the first rescan always offers its combo.
    m_rememberedFolders = QStringList {QString()};
}

std::unique_ptr<CClipEntry> CClipFolderScan::NewEntry(const QString& path, const QString& name,
    const std::optional<zk::FileTimes>& times, bool sidecarListed) const
{
    auto entry = std::make_unique<CClipEntry>();
    entry->path = path;
    entry->name = name;
    entry->title = name;
    // Without times the entry is still listed, with size 0 and no dates; a later refresh fills
    // them in once the file can be read.
    if (times) {
        entry->attributes
            = EntryAttributes(zk::GetListedClipAttributes(path, sidecarListed), false);
        entry->size = times->sizeBytes;
        // A copied file can have a creation time later than its last write: with 200 and 100 the
        // clip starts at 100.
        const int64_t start = std::min(times->creation, times->lastWrite);
        entry->startTime = zk::OleDateFromUnixSeconds(start);
        entry->lastWriteTime = zk::OleDateFromUnixSeconds(times->lastWrite);
        entry->fileTime = zk::FileTimeFromUnixSeconds(start);
    }
    entry->isImage = name.endsWith(QStringLiteral(".jpg"), Qt::CaseInsensitive);
    entry->thumbWidth = kNewThumbWidth;
    entry->thumbHeight = kNewThumbHeight;
    return entry;
}

bool CClipFolderScan::ListFolder(std::vector<CClipEntry*>& seen,
    std::vector<std::unique_ptr<CClipEntry>>& added, QStringList& subFolders, uint64_t& largest)
{
    const QString folder = ShownFolder(m_scanFolders, m_scanView.showStorage, m_scanView.subFolder);
    const QString& otherRoot
        = m_scanView.showStorage ? m_scanFolders.newFolder : m_scanFolders.storageFolder;
    const QByteArray encoded = QFile::encodeName(folder);
    DIR* dir = opendir(encoded.constData());
    if (!dir)
        return false;
    // The whole listing first: a clip's attribute sidecar may come after it.
    std::vector<std::pair<QByteArray, unsigned char>> items;
    QSet<QByteArray> sidecars;
    while (const dirent* item = readdir(dir)) {
        const char* raw = item->d_name;
        if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0)))
            continue;
        items.emplace_back(QByteArray(raw), item->d_type);
        if (raw[0] == '.' && items.back().first.endsWith(".zkattr"))
            sidecars.insert(items.back().first);
    }
    // Read once, so a change of the setting cannot split one listing between two rules.
    const bool filter = m_cameraFilter == 1;
    for (const auto& [raw, type] : items) {
        const QString name = QFile::decodeName(raw);
        const QString path = folder + u'/' + name;
        if (IsFolder(encoded + '/' + raw, type)) {
            // One root may lie inside the other, such as "/clips/Storage" below "/clips"; it is
            // then not offered as a sub-folder.
            if (path.compare(otherRoot, Qt::CaseInsensitive) != 0)
                subFolders << name;
            continue;
        }
        if (!IsClipFileName(name))
            continue;
        // With the filter on and no matchesCamera callback, no clip passes. A known clip that is
        // filtered out is not marked as seen, so Rescan removes its entry.
        if (filter && !(m_services.matchesCamera && m_services.matchesCamera(name.toLower())))
            continue;
        // This thread is the only writer of the entries' file facts, so it
        // reads them without the mutex.
        if (CClipEntry* known = m_byKey.value(FoldedKey(path))) {
            seen.push_back(known);
            largest = std::max(largest, known->size);
            continue;
        }
        const bool sidecar = !sidecars.isEmpty() && sidecars.contains('.' + raw + ".zkattr");
        added.push_back(
            NewEntry(path, name, zk::ReadFileTimesAt(dirfd(dir), raw.constData()), sidecar));
        largest = std::max(largest, added.back()->size);
    }
    // Closed this late because dirfd(dir) serves the file time lookups in the loop above.
    closedir(dir);
    // readdir promises no order; without sorting, the same folders in another order would look
    // like a change to OfferCombo.
    std::sort(subFolders.begin(), subFolders.end());
    return true;
}

// After a failed listing the value is nullopt, which differs from an empty folder list and offers
// a combo with no rows.
void CClipFolderScan::OfferCombo(const std::optional<QStringList>& subFolders)
{
    if (subFolders == m_rememberedFolders)
        return;
    m_rememberedFolders = subFolders;
    FolderCombo combo;
    if (subFolders) {
        const QString& root
            = m_scanView.showStorage ? m_scanFolders.storageFolder : m_scanFolders.newFolder;
        combo = ComboContents(root, m_scanView.subFolder, *subFolders);
    }
    {
        std::lock_guard lock(m_comboMutex);
        m_combo = combo;
    }
    // Called after the combo mutex is released, so the callback may itself call Combo().
    if (m_services.setCombo)
        m_services.setCombo(combo);
}

// Marks and sweeps: the flags are cleared, those of listed entries set again, and the rest
// removed. A folder that cannot be listed yields nothing seen, so the list becomes empty.
void CClipFolderScan::Rescan()
{
    std::vector<CClipEntry*> seen;
    std::vector<std::unique_ptr<CClipEntry>> added;
    QStringList subFolders;
    uint64_t largest = 0;
    const bool listed = ListFolder(seen, added, subFolders, largest);
    m_largestClipSize = largest;
    OfferCombo(listed ? std::optional<QStringList>(subFolders) : std::nullopt);

    // The keys keep raw pointers, which stay valid when MergeEntries moves the same objects into
    // the list.
    for (const auto& entry : added)
        m_byKey.insert(FoldedKey(entry->path), entry.get());
    std::vector<CClipEntry*> gone;
    {
        std::lock_guard lock(m_queueMutex);
        for (CClipEntry* entry : entries)
            entry->seen = false;
        for (CClipEntry* entry : seen)
            entry->seen = true;
        for (CClipEntry* entry : entries) {
            if (!entry->seen)
                gone.push_back(entry);
        }
        for (CClipEntry* entry : gone) {
            // Paths differing just in case share one key, held by the entry inserted last. When
            // the other one is removed, the comparison keeps the survivor's key in place.
            const auto it = m_byKey.constFind(FoldedKey(entry->path));
            if (it != m_byKey.cend() && it.value() == entry)
                m_byKey.erase(it);
        }
        // Only ever set here, so a change not yet reported is kept; Refresh reports and clears it.
        if (MergeEntries(entries, std::move(added), m_sortOrder, focusIndex, anchorIndex))
            m_listChanged = true;
    }
}

void CClipFolderScan::RefreshEntry(CClipEntry* entry, bool& refreshed)
{
    // A file that has vanished leaves the entry as it is; removing it is up to Rescan.
    const std::optional<uint32_t> fileAttributes = zk::GetClipAttributes(entry->path);
    if (!fileAttributes)
        return;
    const std::optional<zk::FileTimes> times = zk::ReadFileTimes(entry->path);
    if (!times)
        return;
    // DropThumbnail may clear the thumbnail meanwhile, so the decision reads
    // the entry under the mutex.
    RefreshDecision decision;
    bool growing;
    std::optional<CClipEntry> updated;
    {
        std::lock_guard lock(m_queueMutex);
        decision = DecideRefresh(*entry, times->sizeBytes);
        growing = entry->growing;
        // Works on a copy, because making a thumbnail reads the file and would hold up the pane if
        // done under the mutex.
        if (decision.update)
            updated = *entry;
    }
    if (decision.update) {
        updated->growing = decision.growing;
        updated->size = times->sizeBytes;
        m_largestClipSize = std::max<uint64_t>(m_largestClipSize, times->sizeBytes);
        const int64_t c = std::min(times->creation, times->lastWrite);
        const int64_t m = times->lastWrite;
        // The offset ties the duration to the file times. A 60 second clip with c = 1000 and m =
        // 1058 gets 60 + 1000 - 1058 = 2; when m later reaches 1100, the duration below becomes 2
        // + 100 = 102 without opening the clip again.
        if (updated->thumbnail.isNull() && updated->LoadThumbnail())
            updated->durationOffset = updated->duration + c - m;
        updated->startTime = zk::OleDateFromUnixSeconds(c);
        updated->lastWriteTime = zk::OleDateFromUnixSeconds(m);
        updated->duration = updated->durationOffset + (m - c);
        updated->LoadThumbnail();
        refreshed = true;
    }
    if (updated)
        growing = updated->growing;
    // Uses the new growing state, so the archive bit disappears in the same pass in which growth
    // is noticed.
    const uint32_t attributes = EntryAttributes(*fileAttributes, growing);

    std::lock_guard lock(m_queueMutex);
    // Copied field by field: the pane may have changed painted, selected, focused or hidden
    // meanwhile, and assigning the whole copy would undo that. The entry itself still exists,
    // since entries are deleted on this same thread.
    if (updated) {
        entry->growing = updated->growing;
        entry->size = updated->size;
        entry->startTime = updated->startTime;
        entry->lastWriteTime = updated->lastWriteTime;
        entry->duration = updated->duration;
        entry->durationOffset = updated->durationOffset;
        entry->inUse = updated->inUse;
        entry->noThumbnail = updated->noThumbnail;
        entry->hasAudio = updated->hasAudio;
        entry->isImage = updated->isImage;
        entry->thumbnail = updated->thumbnail;
        entry->thumbWidth = updated->thumbWidth;
        entry->thumbHeight = updated->thumbHeight;
    }
    if (attributes != entry->attributes) {
        entry->attributes = attributes;
        m_listChanged = true;
    }
}

// Collects the painted entries under one short hold, from the end of the list to its front, then
// handles them one at a time so the pane can take the mutex in between.
void CClipFolderScan::Refresh()
{
    std::vector<CClipEntry*> painted;
    {
        std::lock_guard lock(m_queueMutex);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if ((*it)->painted)
                painted.push_back(*it);
        }
    }
    bool refreshed = false;
    for (CClipEntry* entry : painted) {
        // m_running is false when this is called directly with no thread started, so a clear run
        // flag is then not taken for a stop request.
        if (!m_threadsRun && m_running)
            return;
        RefreshEntry(entry, refreshed);
    }
    // A new layout takes precedence over a repaint, so at most one timer is armed per pass.
    if (m_listChanged) {
        m_listChanged = false;
        if (m_services.setTimer)
            m_services.setTimer(kRelayoutTimerId);
    } else if (refreshed && m_services.setTimer) {
        m_services.setTimer(kRepaintTimerId);
    }
}
