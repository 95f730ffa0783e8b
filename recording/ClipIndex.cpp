#include "recording/ClipIndex.h"

#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"

#include <algorithm>
#include <ctime>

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

ClipIndex::~ClipIndex() = default;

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

template <typename T> void ClipIndex::Reserve(std::vector<T>& array)
{
    if (array.size() == array.capacity())
        array.reserve(array.capacity() + kGrowthSlots);
}

size_t ClipIndex::FindByKey(const QString& key) const
{
    const auto it = std::partition_point(m_clipsByName.begin(), m_clipsByName.end(),
        [&key](const Indexed* item) { return item->key < key; });
    return size_t(it - m_clipsByName.begin());
}

size_t ClipIndex::SlotOfKey(const QString& key) const
{
    const size_t slot = FindByKey(key);
    if (slot < m_clipsByName.size() && m_clipsByName[slot]->key == key)
        return slot;
    return m_clipsByName.size();
}

size_t ClipIndex::FindClipByName(const QString& path) const
{
    return FindByKey(path.toCaseFolded());
}

size_t ClipIndex::FindClipByTime(FILETIME fileTime) const
{
    const auto it = std::partition_point(m_clipsByTime.begin(), m_clipsByTime.end(),
        [fileTime](const Indexed* item) { return item->entry.fileTime > fileTime; });
    return size_t(it - m_clipsByTime.begin());
}

size_t ClipIndex::TimeSlotOf(const Indexed* item) const
{
    size_t slot = FindClipByTime(item->entry.fileTime);
    while (slot < m_clipsByTime.size() && m_clipsByTime[slot] != item)
        ++slot;
    return slot;
}

void ClipIndex::InsertByTime(Indexed* item)
{
    Reserve(m_clipsByTime);
    const size_t slot = FindClipByTime(item->entry.fileTime);
    m_clipsByTime.insert(m_clipsByTime.begin() + std::ptrdiff_t(slot), item);
}

void ClipIndex::ApplyFacts(CClipEntry& entry, const std::optional<ClipScanFacts>& facts)
{
    if (!facts)
        return;
    entry.seen = facts->seen;
    entry.size = facts->size;
    entry.attributes = facts->attributes;
}

bool ClipIndex::RefreshLocked(
    size_t slot, const QString& key, FILETIME timeKey, const std::optional<ClipScanFacts>& facts)
{
    if (slot == m_clipsByName.size() || m_clipsByName[slot]->key != key)
        return false;
    Indexed* item = m_clipsByName[slot];
    if (item->entry.fileTime != timeKey) {
        // Only the start and the by-time place follow the file; the age the
        // storage rules use stays.
        item->entry.startTime = OleDateFromUnixSeconds(UnixSecondsFromFileTime(timeKey));
        m_clipsByTime.erase(m_clipsByTime.begin() + std::ptrdiff_t(TimeSlotOf(item)));
        item->entry.fileTime = timeKey;
        InsertByTime(item);
    }
    ApplyFacts(item->entry, facts);
    return true;
}

bool ClipIndex::AddClip(const QString& path, const std::optional<ClipScanFacts>& facts)
{
    std::optional<FileTimes> times = facts ? facts->times : std::nullopt;
    if (!times)
        times = ReadFileTimes(path);
    const FILETIME timeKey
        = times ? TimeKey(*times) : FileTimeFromUnixSeconds(int64_t(std::time(nullptr)));
    const QString key = path.toCaseFolded();
    const bool checkWriter = IsWriterHeldType(path);
    if (checkWriter) {
        // The writer check opens the file: done outside the lock, and only
        // for clips not indexed yet. A file that cannot be read is no clip
        // yet either.
        {
            SemaphoreGuard guard(m_lock);
            if (RefreshLocked(FindByKey(key), key, timeKey, facts))
                return true;
        }
        if (!times || IsOpenForWriting(path))
            return false;
    }

    SemaphoreGuard guard(m_lock);
    const size_t slot = FindByKey(key);
    if (RefreshLocked(slot, key, timeKey, facts))
        return true;
    Indexed& item = m_entries.emplace_back();
    item.self = std::prev(m_entries.end());
    item.key = Unshared(key);
    item.entry.path = Unshared(path);
    item.entry.fileTime = timeKey;
    item.entry.startTime = OleDateFromUnixSeconds(UnixSecondsFromFileTime(timeKey));
    item.entry.lastWriteTime = item.entry.startTime;
    ApplyFacts(item.entry, facts);
    Reserve(m_clipsByName);
    m_clipsByName.insert(m_clipsByName.begin() + std::ptrdiff_t(slot), &item);
    InsertByTime(&item);
    return true;
}

bool ClipIndex::RemoveClip(const QString& path)
{
    const QString key = path.toCaseFolded();
    SemaphoreGuard guard(m_lock);
    return EraseLocked(key);
}

bool ClipIndex::EraseLocked(const QString& key)
{
    const size_t slot = SlotOfKey(key);
    if (slot == m_clipsByName.size())
        return false;
    Indexed* item = m_clipsByName[slot];
    const size_t timeSlot = TimeSlotOf(item);
    if (timeSlot < m_clipsByTime.size())
        m_clipsByTime.erase(m_clipsByTime.begin() + std::ptrdiff_t(timeSlot));
    m_clipsByName.erase(m_clipsByName.begin() + std::ptrdiff_t(slot));
    m_entries.erase(item->self);
    return true;
}

bool ClipIndex::RenameClip(const QString& oldPath, const QString& newPath)
{
    const QString oldKey = oldPath.toCaseFolded();
    const QString newKey = newPath.toCaseFolded();
    SemaphoreGuard guard(m_lock);
    const size_t slot = SlotOfKey(oldKey);
    if (slot == m_clipsByName.size())
        return false;
    Indexed* item = m_clipsByName[slot];
    m_clipsByName.erase(m_clipsByName.begin() + std::ptrdiff_t(slot));
    // A rename replaces the file at the new path: its entry goes, so no two
    // entries ever share a key.
    EraseLocked(newKey);
    item->entry.path = Unshared(newPath);
    item->key = Unshared(newKey);
    const size_t newSlot = FindByKey(newKey);
    m_clipsByName.insert(m_clipsByName.begin() + std::ptrdiff_t(newSlot), item);
    return true;
}

bool ClipIndex::GetClipPath(size_t position, QString& relativePath, FILETIME& fileTime)
{
    QString base = m_newFolder ? m_newFolder() : QString();
    if (!base.endsWith(u'/'))
        base += u'/';
    SemaphoreGuard guard(m_lock, kGetClipPathWaitMs);
    if (!guard || position >= m_clipsByTime.size())
        return false;
    const CClipEntry& entry = m_clipsByTime[position]->entry;
    // Paths already use "/": the listing needs no separator change.
    if (entry.path.size() > base.size() && entry.path.startsWith(base, Qt::CaseInsensitive))
        relativePath = entry.path.mid(base.size());
    else
        relativePath = Unshared(entry.path);
    fileTime = entry.fileTime;
    return true;
}

void ClipIndex::BeginClipScan()
{
    SemaphoreGuard guard(m_lock);
    for (Indexed& item : m_entries)
        item.entry.seen = false;
}

void ClipIndex::EndClipScan()
{
    SemaphoreGuard guard(m_lock);
    const auto unseen = [](const Indexed* item) { return !item->entry.seen; };
    std::erase_if(m_clipsByTime, unseen);
    std::erase_if(m_clipsByName, unseen);
    m_entries.remove_if([](const Indexed& item) { return !item.entry.seen; });
}

void ClipIndex::VisitClips(
    ClipIndexOrder order, const std::function<bool(const IndexedClipView&)>& visit)
{
    SemaphoreGuard guard(m_lock);
    const auto view = [](const Indexed* item) {
        const CClipEntry& e = item->entry;
        return IndexedClipView {e.path, e.lastWriteTime, e.size, e.attributes, e.seen};
    };
    if (order == ClipIndexOrder::OldestFirst) {
        for (auto it = m_clipsByTime.rbegin(); it != m_clipsByTime.rend(); ++it) {
            if (!visit(view(*it)))
                return;
        }
        return;
    }
    for (const Indexed* item : m_clipsByName) {
        if (!visit(view(item)))
            return;
    }
}

std::optional<CClipEntry> ClipIndex::CopyClip(const QString& path)
{
    const QString key = path.toCaseFolded();
    SemaphoreGuard guard(m_lock);
    const size_t slot = SlotOfKey(key);
    if (slot == m_clipsByName.size())
        return std::nullopt;
    CClipEntry copy = m_clipsByName[slot]->entry;
    for (QString* text : {&copy.path, &copy.name, &copy.title})
        *text = Unshared(*text);
    return copy;
}

size_t ClipIndex::Count()
{
    SemaphoreGuard guard(m_lock);
    return m_clipsByName.size();
}

bool ClipIndex::CheckConsistency()
{
    SemaphoreGuard guard(m_lock);
    if (m_clipsByName.size() != m_clipsByTime.size())
        return false;
    for (size_t i = 1; i < m_clipsByName.size(); ++i) {
        if (!(m_clipsByName[i - 1]->key < m_clipsByName[i]->key))
            return false;
    }
    for (size_t i = 1; i < m_clipsByTime.size(); ++i) {
        if (m_clipsByTime[i - 1]->entry.fileTime < m_clipsByTime[i]->entry.fileTime)
            return false;
    }
    if (m_entries.size() != m_clipsByName.size())
        return false;
    std::vector<const Indexed*> byName(m_clipsByName.begin(), m_clipsByName.end());
    std::vector<const Indexed*> byTime(m_clipsByTime.begin(), m_clipsByTime.end());
    std::sort(byName.begin(), byName.end());
    std::sort(byTime.begin(), byTime.end());
    return byName == byTime;
}
