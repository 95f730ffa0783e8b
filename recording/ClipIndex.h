#pragma once
// ClipIndex: the clip index of the New folder (IClipIndex, app/ClipIndexAccess.h).
// Two arrays over the same entries: `clipsByName` ascending by path compared
// without case (Unicode case folding; the folded key is kept once per entry),
// and `clipsByTime` newest first by time key, a new entry before entries of
// the same time. The index owns its entries; removing one deletes it.
//
// The time key of a clip is the UTC instant of the earlier of its creation
// and last-write times, in whole seconds, as a FILETIME; `startTime` and
// `lastWriteTime` are that instant in local time, so a daylight-saving change
// never reorders clips.
//
// On a case-sensitive file system two paths that differ only in case share
// one entry, as they would on the file system the design comes from.
//
// Threading: every member takes `lock` (the application object's clip-index
// semaphore, shared with the keyed-text table) without a limit, except
// GetClipPath (2,000 ms on the semaphore's clock) and the two Find members,
// whose caller holds it. No other lock is taken while it is held; file-system
// calls happen before it is taken.

#include "app/ClipIndexAccess.h"
#include "recording/ClipEntry.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zk {
class Semaphore;
}

class ClipIndex final : public IClipIndex {
public:
    static constexpr uint32_t kGetClipPathWaitMs = 2000;
    // Both arrays grow by this many slots.
    static constexpr size_t kGrowthSlots = 2048;

    // `lock` guards the index and outlives it. `newFolder` gives the New
    // folder's file-system path; GetClipPath lists paths relative to it.
    ClipIndex(zk::Semaphore& lock, std::function<QString()> newFolder);
    ~ClipIndex() override;
    ClipIndex(const ClipIndex&) = delete;
    ClipIndex& operator=(const ClipIndex&) = delete;

    // IClipIndex
    bool AddClip(const QString& path, const std::optional<ClipScanFacts>& facts = {}) override;
    bool RemoveClip(const QString& path) override;
    bool RenameClip(const QString& oldPath, const QString& newPath) override;
    bool GetClipPath(size_t position, QString& relativePath, zk::FILETIME& fileTime) override;
    void BeginClipScan() override;
    void EndClipScan() override;
    void VisitClips(ClipIndexOrder order,
        const std::function<bool(const IndexedClipView&)>& visit) override;
    size_t FindClipByName(const QString& path) const override;
    size_t FindClipByTime(zk::FILETIME fileTime) const override;
    uint64_t Generation() const override;

    // A copy of the entry of `path`, or nothing when it is not indexed. The
    // copy is the caller's own: the index may drop the entry meanwhile.
    std::optional<CClipEntry> CopyClip(const QString& path);
    // The number of indexed clips.
    size_t Count();

    // Debug check: every entry is in both arrays exactly once and both are
    // sorted. Takes the lock.
    bool CheckConsistency();

    // The time key of a file: see the header comment. The current time when
    // the file's status cannot be read.
    static zk::FILETIME TimeKey(const QString& path);
    static zk::FILETIME TimeKey(const zk::FileTimes& times);

private:
    // A folder of indexed clips: its path as first added (ending in "/") and
    // that path folded. Entries share their folder, so each keeps only its
    // file name; clips of one folder compare by name alone.
    struct Folder {
        QString path;
        QString key;
        size_t entries = 0;
    };
    // What the index keeps of a clip; CopyClip makes the CClipEntry.
    struct Indexed {
        Folder* folder = nullptr;
        QString name; // as added
        QString nameKey; // name.toCaseFolded(); shares name's text when equal
        zk::FILETIME fileTime = 0; // the time key
        zk::FILETIME firstTime = 0; // the time key when added: lastWriteTime
        uint64_t size = 0;
        uint32_t attributes = 0;
        bool seen = true;
    };
    // A path split at its last "/": the folder part keeps the "/".
    struct Key {
        QStringView folder;
        QStringView name;
        const Folder* interned = nullptr; // the folder object, when known
    };

    static Key KeyOf(const QString& folded, const Folder* interned = nullptr);
    static int Compare(const Indexed& item, const Key& key);
    static bool Less(const Indexed* a, const Indexed* b);
    // A new folder object for `path` (split at `cut`) with its folded `key`;
    // it counts no entry yet.
    Folder* NewFolder(const QString& path, qsizetype cut, const QString& key);
    void ReleaseFolder(Folder* folder);
    void Delete(Indexed* item);
    void Changed();
    // The folder object of the exact folder `path` (split at `cut`), if any.
    const Folder* FindFolder(const QString& path, qsizetype cut) const;

    size_t FindByKey(const Key& key) const;
    // The slot of `item` in clipsByTime (it must be there).
    size_t TimeSlotOf(const Indexed* item) const;
    void InsertByTime(Indexed* item);
    // Under the lock: refreshes the entry at `slot` (FindByKey of `key`);
    // false when `key` is not indexed.
    bool RefreshLocked(size_t slot, const Key& key, zk::FILETIME timeKey,
        const std::optional<ClipScanFacts>& facts);
    // Under the lock: removes and deletes the entry of `key`, if any.
    bool EraseLocked(const Key& key);
    // Under the lock: the slot in clipsByName holding exactly `key`, or the count.
    size_t SlotOfKey(const Key& key) const;
    static void ApplyFacts(Indexed& item, const std::optional<ClipScanFacts>& facts);
    template <typename T> static void Reserve(std::vector<T>& array);

    zk::Semaphore& m_lock;
    const std::function<QString()> m_newFolder;
    // Counts the changes of what GetClipPath gives (Changed, under the lock,
    // after the change).
    std::atomic<uint64_t> m_generation {1};
    // The two arrays own the entries together (each entry is in both); they
    // hold plain pointers so that a sorted insert moves pointers with one
    // memmove.
    std::vector<Indexed*> m_clipsByName;
    std::vector<Indexed*> m_clipsByTime;
    // Folders by their exact path, and the last one used.
    std::unordered_map<QString, std::unique_ptr<Folder>> m_folders;
    Folder* m_lastFolder = nullptr;
};
