/*
 * Keeps the known clips in two arrays of the same pointers, m_clipsByName sorted by case-folded
 * path and m_clipsByTime sorted newest first. Folder texts are shared: each entry points to a
 * counted Folder in m_folders, which goes with its last entry. Adding, removing and renaming find
 * a slot by binary search, change the arrays under m_lock and raise a generation number that can
 * be read without the lock. A scan clears the seen flags in BeginClipScan, sets them through the
 * facts given to AddClip, and EndClipScan drops what stayed unseen.
 */
#include "recording/ClipIndex.h"

#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"

#include <algorithm>
#include <ctime>
#include <string>

namespace {

using namespace zk;

// Clips whose writer's container cannot be read before it is closed.
bool IsWriterHeldType(const QString& path)
{
    return path.endsWith(u".avi", Qt::CaseInsensitive)
        || path.endsWith(u".wmv", Qt::CaseInsensitive);
}

// A copy sharing no buffer with `text`. The index's paths and keys come from
// and go to other threads; Qt counts shared buffers atomically, but partly
// inside its own library, where ThreadSanitizer cannot see the count, so the
// index keeps and hands out strings of its own.
QString Unshared(const QString& text)
{
    return QString(text.constData(), text.size());
}

} // namespace

ClipIndex::ClipIndex(zk::Semaphore& lock, std::function<QString()> newFolder)
    : m_lock(lock)
    , m_newFolder(std::move(newFolder))
{
    m_clipsByName.reserve(kGrowthSlots);
    m_clipsByTime.reserve(kGrowthSlots);
}

ClipIndex::~ClipIndex()
{
    // Both arrays hold the same entries, so they are deleted through one of them. Folder counts no
    // longer matter, as m_folders frees its folders itself.
    for (Indexed* item : m_clipsByName)
        delete item;
}

// The earlier of the two times counts as the start: a copied file with creation time 1000 and last
// write 900 gets 900.
FILETIME ClipIndex::TimeKey(const FileTimes& times)
{
    return FileTimeFromUnixSeconds(std::min(times.creation, times.lastWrite));
}

FILETIME ClipIndex::TimeKey(const QString& path)
{
    if (const auto times = ReadFileTimes(path))
        return TimeKey(*times);
    return FileTimeFromUnixSeconds(int64_t(std::time(nullptr)));
}

// Grows a full array by a fixed step instead of leaving it to the vector's own growth. Called
// before an insert, so that the insert finds room.
template <typename T> void ClipIndex::Reserve(std::vector<T>& array)
{
    if (array.size() == array.capacity())
        array.reserve(array.capacity() + kGrowthSlots);
}

// "/clips/a.avi" splits into "/clips/" and "a.avi"; without a "/" the folder part is empty. The
// key holds views into `folded`, which must outlive it.
ClipIndex::Key ClipIndex::KeyOf(const QString& folded, const Folder* interned)
{
    // Folding never makes or removes a "/", so the folded path splits where
    // the path does.
    const qsizetype cut = folded.lastIndexOf(u'/') + 1;
    return {QStringView(folded).first(cut), QStringView(folded).sliced(cut), interned};
}

// The order of the folded full paths (folder + name), by UTF-16 code units as
// QString's operator< has it, without joining them.
int ClipIndex::Compare(const Indexed& item, const Key& key)
{
    const auto compare = [](QStringView a, QStringView b) {
        const qsizetype n = std::min(a.size(), b.size());
        const int c = std::char_traits<char16_t>::compare(a.utf16(), b.utf16(), size_t(n));
        return c != 0 ? c : int(a.size() > b.size()) - int(a.size() < b.size());
    };
    // With the same Folder object the folder parts are equal and the names decide. Differing
    // pointers prove nothing, since a key whose folder was not looked up carries null.
    if (item.folder == key.interned)
        return compare(item.nameKey, key.name);
    QStringView a[2] = {item.folder->key, item.nameKey};
    QStringView b[2] = {key.folder, key.name};
    int ia = 0;
    int ib = 0;
    // Walks both paths as if joined, moving from folder to name when the folder is used up. "/a/"
    // + "b.avi" against "/a/b/" + "c.avi" matches "/a/", then compares "b." with "b/" and finds
    // the first smaller. Each pass uses up at least one piece, so the loop ends.
    for (;;) {
        if (a[ia].isEmpty() && ia == 0)
            ia = 1;
        if (b[ib].isEmpty() && ib == 0)
            ib = 1;
        // One path has ended: the longer one is greater, and two ended together are equal.
        if (a[ia].isEmpty() || b[ib].isEmpty())
            return int(!a[ia].isEmpty()) - int(!b[ib].isEmpty());
        const qsizetype n = std::min(a[ia].size(), b[ib].size());
        const int c = std::char_traits<char16_t>::compare(a[ia].utf16(), b[ib].utf16(), size_t(n));
        if (c != 0)
            return c;
        a[ia] = a[ia].sliced(n);
        b[ib] = b[ib].sliced(n);
    }
}

bool ClipIndex::Less(const Indexed* a, const Indexed* b)
{
    return Compare(*a, Key {b->folder->key, b->nameKey, b->folder}) < 0;
}

const ClipIndex::Folder* ClipIndex::FindFolder(const QString& path, qsizetype cut) const
{
    const QStringView folder = QStringView(path).first(cut);
    // Successive clips often share a folder, so the last one used is tried before the map.
    if (m_lastFolder && m_lastFolder->path == folder)
        return m_lastFolder;
    const auto it = m_folders.find(path.first(cut));
    return it == m_folders.end() ? nullptr : it->second.get();
}

// The new folder has no entries counted yet; the caller must add its own, or ReleaseFolder's count
// goes wrong.
ClipIndex::Folder* ClipIndex::NewFolder(const QString& path, qsizetype cut, const QString& key)
{
    auto made = std::make_unique<Folder>();
    made->path = path.first(cut);
    made->key = Unshared(key);
    Folder* folder = made.get();
    // Moving the pointer leaves the Folder where it is, so the reference to its path and the raw
    // pointer stay valid.
    m_folders.emplace(made->path, std::move(made));
    return folder;
}

void ClipIndex::ReleaseFolder(Folder* folder)
{
    if (--folder->entries != 0)
        return;
    // Otherwise FindFolder would read a freed folder.
    if (m_lastFolder == folder)
        m_lastFolder = nullptr;
    // Copied because the erase destroys the folder that holds this text.
    const QString path = folder->path;
    m_folders.erase(path);
}

void ClipIndex::Delete(Indexed* item)
{
    ReleaseFolder(item->folder);
    delete item;
}

// Gives the first slot whose entry is not less than the key: the match if there is one, else the
// place to insert. SlotOfKey tells the two apart and returns the array's size for no match.
size_t ClipIndex::FindByKey(const Key& key) const
{
    const auto it = std::partition_point(m_clipsByName.begin(), m_clipsByName.end(),
        [&key](const Indexed* item) { return Compare(*item, key) < 0; });
    return size_t(it - m_clipsByName.begin());
}

size_t ClipIndex::SlotOfKey(const Key& key) const
{
    const size_t slot = FindByKey(key);
    if (slot < m_clipsByName.size() && Compare(*m_clipsByName[slot], key) == 0)
        return slot;
    return m_clipsByName.size();
}

size_t ClipIndex::FindClipByName(const QString& path) const
{
    const QString folded = path.toCaseFolded();
    return FindByKey(KeyOf(folded));
}

// The array runs from newest to oldest, so this finds the first entry not newer than the time. In
// 30, 20, 20, 10 a search for 20 gives slot 1, and a new 20 goes before its equals.
size_t ClipIndex::FindClipByTime(FILETIME fileTime) const
{
    const auto it = std::partition_point(m_clipsByTime.begin(), m_clipsByTime.end(),
        [fileTime](const Indexed* item) { return item->fileTime > fileTime; });
    return size_t(it - m_clipsByTime.begin());
}

// Entries may share a time, so the search steps on from the first of them to this very pointer. It
// relies on fileTime still being the value the entry was sorted by.
size_t ClipIndex::TimeSlotOf(const Indexed* item) const
{
    size_t slot = FindClipByTime(item->fileTime);
    while (slot < m_clipsByTime.size() && m_clipsByTime[slot] != item)
        ++slot;
    return slot;
}

void ClipIndex::InsertByTime(Indexed* item)
{
    Reserve(m_clipsByTime);
    const size_t slot = FindClipByTime(item->fileTime);
    m_clipsByTime.insert(m_clipsByTime.begin() + std::ptrdiff_t(slot), item);
}

void ClipIndex::ApplyFacts(Indexed& item, const std::optional<ClipScanFacts>& facts)
{
    if (!facts)
        return;
    item.seen = facts->seen;
    item.size = facts->size;
    item.attributes = facts->attributes;
}

// Updates an entry that is already indexed; false means that `slot` is just an insert position.
// The by-name array is not touched, so slots into it stay valid.
bool ClipIndex::RefreshLocked(
    size_t slot, const Key& key, FILETIME timeKey, const std::optional<ClipScanFacts>& facts)
{
    if (slot == m_clipsByName.size() || Compare(*m_clipsByName[slot], key) != 0)
        return false;
    Indexed* item = m_clipsByName[slot];
    if (item->fileTime != timeKey) {
        // Only the start and the by-time place follow the file; the age the
        // storage rules use (the time when added) stays.
        m_clipsByTime.erase(m_clipsByTime.begin() + std::ptrdiff_t(TimeSlotOf(item)));
        // Assigned after the erase, which finds the entry by its old time, and before the insert,
        // which sorts by the new one.
        item->fileTime = timeKey;
        InsertByTime(item);
        Changed();
    }
    ApplyFacts(*item, facts);
    return true;
}

bool ClipIndex::AddClip(const QString& path, const std::optional<ClipScanFacts>& facts)
{
    // Times delivered with the facts save a read of the file.
    std::optional<FileTimes> times = facts ? facts->times : std::nullopt;
    if (!times)
        times = ReadFileTimes(path);
    const FILETIME timeKey
        = times ? TimeKey(*times) : FileTimeFromUnixSeconds(int64_t(std::time(nullptr)));
    // Only the name is folded here: an indexed folder has its key already.
    const qsizetype cut = path.lastIndexOf(u'/') + 1;
    QString nameKey = path.sliced(cut).toCaseFolded();
    QString folderKey;
    bool folderFolded = false;
    // Under the lock.
    const auto keyOf = [&]() -> Key {
        if (const Folder* folder = FindFolder(path, cut))
            return {folder->key, nameKey, folder};
        if (!folderFolded) {
            folderKey = path.first(cut).toCaseFolded();
            folderFolded = true;
        }
        return {folderKey, nameKey, nullptr};
    };
    if (IsWriterHeldType(path)) {
        // The writer check may open the file: done outside the lock, and only
        // for clips not indexed yet. A file that cannot be read is no clip
        // yet either.
        {
            SemaphoreGuard guard(m_lock);
            const Key key = keyOf();
            if (RefreshLocked(FindByKey(key), key, timeKey, facts))
                return true;
        }
        if (!times || IsOpenForWritingListed(path))
            return false;
    }

    // The lock was free during the writer check, so another thread may have added the clip: the
    // search is repeated and RefreshLocked tried again.
    SemaphoreGuard guard(m_lock);
    const Key key = keyOf();
    const size_t slot = FindByKey(key);
    if (RefreshLocked(slot, key, timeKey, facts))
        return true;
    auto* item = new Indexed;
    item->folder
        = key.interned ? const_cast<Folder*>(key.interned) : NewFolder(path, cut, folderKey);
    // Counts this entry, for a found folder as for a new one, to match the release in Delete.
    ++item->folder->entries;
    m_lastFolder = item->folder;
    item->name = path.sliced(cut);
    // The folded name shares the name's text when folding changed nothing.
    // Both strings are the index's own: nothing outside holds their text.
    if (nameKey == item->name)
        item->nameKey = item->name;
    else
        item->nameKey = std::move(nameKey);
    // Both times start equal; RefreshLocked later moves fileTime alone.
    item->fileTime = timeKey;
    item->firstTime = timeKey;
    ApplyFacts(*item, facts);
    Reserve(m_clipsByName);
    m_clipsByName.insert(m_clipsByName.begin() + std::ptrdiff_t(slot), item);
    InsertByTime(item);
    Changed();
    return true;
}

bool ClipIndex::RemoveClip(const QString& path)
{
    const QString folded = path.toCaseFolded();
    SemaphoreGuard guard(m_lock);
    return EraseLocked(KeyOf(folded));
}

bool ClipIndex::EraseLocked(const Key& key)
{
    const size_t slot = SlotOfKey(key);
    if (slot == m_clipsByName.size())
        return false;
    Indexed* item = m_clipsByName[slot];
    // Looked up while the entry is alive, and both arrays drop the pointer before Delete frees it.
    const size_t timeSlot = TimeSlotOf(item);
    if (timeSlot < m_clipsByTime.size())
        m_clipsByTime.erase(m_clipsByTime.begin() + std::ptrdiff_t(timeSlot));
    m_clipsByName.erase(m_clipsByName.begin() + std::ptrdiff_t(slot));
    Delete(item);
    Changed();
    return true;
}

bool ClipIndex::RenameClip(const QString& oldPath, const QString& newPath)
{
    const QString oldFolded = oldPath.toCaseFolded();
    const QString newFolded = newPath.toCaseFolded();
    const qsizetype cut = newPath.lastIndexOf(u'/') + 1;
    SemaphoreGuard guard(m_lock);
    const size_t slot = SlotOfKey(KeyOf(oldFolded));
    if (slot == m_clipsByName.size())
        return false;
    Indexed* item = m_clipsByName[slot];
    // Taken out before the new key is erased: when "A.avi" becomes "a.avi" both fold to one key,
    // and EraseLocked would delete the very entry being renamed. Its by-time slot stays, as the
    // time does not change.
    m_clipsByName.erase(m_clipsByName.begin() + std::ptrdiff_t(slot));
    // A rename replaces the file at the new path: its entry goes, so no two
    // entries ever share a key.
    EraseLocked(KeyOf(newFolded));
    Folder* old = item->folder;
    // Looked up after EraseLocked, which may have freed the folder of the new path.
    Folder* folder = const_cast<Folder*>(FindFolder(newPath, cut));
    if (!folder)
        folder = NewFolder(newPath, cut, newFolded.first(KeyOf(newFolded).folder.size()));
    // The new folder is counted before the old one is released. If both are the same folder with
    // this single entry, the other order would free it while in use.
    ++folder->entries;
    item->folder = folder;
    ReleaseFolder(old);
    item->name = Unshared(newPath.sliced(cut));
    const QString nameKey = Unshared(newFolded.sliced(KeyOf(newFolded).folder.size()));
    item->nameKey = nameKey == item->name ? item->name : nameKey;
    const size_t newSlot = FindByKey(KeyOf(newFolded, item->folder));
    m_clipsByName.insert(m_clipsByName.begin() + std::ptrdiff_t(newSlot), item);
    Changed();
    return true;
}

bool ClipIndex::GetClipPath(size_t position, QString& relativePath, FILETIME& fileTime)
{
    // The callback runs before the lock is taken, so its work does not hold up other users of the
    // index.
    QString base = m_newFolder ? m_newFolder() : QString();
    if (!base.endsWith(u'/'))
        base += u'/';
    SemaphoreGuard guard(m_lock, kGetClipPathWaitMs);
    // A lock not obtained in time looks to the caller like a position past the end. Position 0 is
    // the newest clip.
    if (!guard || position >= m_clipsByTime.size())
        return false;
    const Indexed& item = *m_clipsByTime[position];
    // Paths already use "/": the listing needs no separator change.
    const QString path = item.folder->path + item.name;
    // With the base "/clips/new/" the path "/clips/new/a.avi" becomes "a.avi"; a clip elsewhere
    // keeps its full path.
    if (path.size() > base.size() && path.startsWith(base, Qt::CaseInsensitive))
        relativePath = path.sliced(base.size());
    else
        relativePath = path;
    fileTime = item.fileTime;
    return true;
}

void ClipIndex::Changed()
{
    // Raised when entries come, go, are renamed or change their time, but not for new sizes,
    // attributes or seen flags.
    m_generation.fetch_add(1, std::memory_order_release);
}

uint64_t ClipIndex::Generation() const
{
    return m_generation.load(std::memory_order_acquire);
}

void ClipIndex::BeginClipScan()
{
    SemaphoreGuard guard(m_lock);
    for (Indexed* item : m_clipsByName)
        item->seen = false;
}

void ClipIndex::EndClipScan()
{
    SemaphoreGuard guard(m_lock);
    const auto unseen = [](const Indexed* item) { return !item->seen; };
    // The by-time array goes first, since its test reads the entries that the by-name pass then
    // deletes.
    if (std::erase_if(m_clipsByTime, unseen) != 0)
        Changed();
    std::erase_if(m_clipsByName, [this](Indexed* item) {
        if (item->seen)
            return false;
        Delete(item);
        return true;
    });
}

// The lock is held for the whole listing, so `visit` should be short and must not call back into
// methods that take it. Returning false ends the listing.
void ClipIndex::VisitClips(
    ClipIndexOrder order, const std::function<bool(const IndexedClipView&)>& visit)
{
    SemaphoreGuard guard(m_lock);
    // The path is put together for each visit only; entries keep their name.
    const auto visitOne = [&visit](const Indexed* item) {
        const QString path = item->folder->path + item->name;
        // Despite its name this is the time kept from when the clip was added, not the file's
        // present one.
        const OleDateTime lastWrite
            = OleDateFromUnixSeconds(UnixSecondsFromFileTime(item->firstTime));
        return visit(
            IndexedClipView {path, lastWrite, item->size, item->attributes, item->seen});
    };
    if (order == ClipIndexOrder::OldestFirst) {
        for (auto it = m_clipsByTime.rbegin(); it != m_clipsByTime.rend(); ++it) {
            if (!visitOne(*it))
                return;
        }
        return;
    }
    for (const Indexed* item : m_clipsByName) {
        if (!visitOne(item))
            return;
    }
}

std::optional<CClipEntry> ClipIndex::CopyClip(const QString& path)
{
    const QString folded = path.toCaseFolded();
    FILETIME fileTime = 0;
    FILETIME firstTime = 0;
    CClipEntry copy;
    {
        // Under the lock the values are just copied out; the date conversions follow after it is
        // released.
        SemaphoreGuard guard(m_lock);
        const size_t slot = SlotOfKey(KeyOf(folded));
        if (slot == m_clipsByName.size())
            return std::nullopt;
        const Indexed& item = *m_clipsByName[slot];
        copy.path = item.folder->path + item.name;
        fileTime = item.fileTime;
        firstTime = item.firstTime;
        copy.size = item.size;
        copy.attributes = item.attributes;
        copy.seen = item.seen;
    }
    copy.fileTime = fileTime;
    copy.startTime = OleDateFromUnixSeconds(UnixSecondsFromFileTime(fileTime));
    copy.lastWriteTime = OleDateFromUnixSeconds(UnixSecondsFromFileTime(firstTime));
    return copy;
}

size_t ClipIndex::Count()
{
    SemaphoreGuard guard(m_lock);
    return m_clipsByName.size();
}

// Checks that names are in strict order, which rules out duplicate keys, that times never rise
// along the array, and that the folder counts add up to the number of entries.
bool ClipIndex::CheckConsistency()
{
    SemaphoreGuard guard(m_lock);
    if (m_clipsByName.size() != m_clipsByTime.size())
        return false;
    for (size_t i = 1; i < m_clipsByName.size(); ++i) {
        if (!Less(m_clipsByName[i - 1], m_clipsByName[i]))
            return false;
    }
    for (size_t i = 1; i < m_clipsByTime.size(); ++i) {
        if (m_clipsByTime[i - 1]->fileTime < m_clipsByTime[i]->fileTime)
            return false;
    }
    size_t counted = 0;
    for (const auto& [path, folder] : m_folders)
        counted += folder->entries;
    if (counted != m_clipsByName.size())
        return false;
    std::vector<const Indexed*> byName(m_clipsByName.begin(), m_clipsByName.end());
    std::vector<const Indexed*> byTime(m_clipsByTime.begin(), m_clipsByTime.end());
    // Sorted by address, the arrays must be equal and free of repeats, which proves that both hold
    // the same entries once each.
    std::sort(byName.begin(), byName.end());
    std::sort(byTime.begin(), byTime.end());
    return std::adjacent_find(byName.begin(), byName.end()) == byName.end() && byName == byTime;
}
