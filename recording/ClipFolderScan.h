#pragma once
// CClipFolderScan: the clips pane's folder scan, the engine half of the pane's
// list. Its thread keeps `entries` equal to the clip files of the shown folder
// (New or Storage, or a sub-folder of either): it watches the folder, rescans
// it on a change, keeps the list sorted by start time, offers the folder's
// sub-folders for the pane's combo box, and every two seconds refreshes the
// size, recording state, times, duration and thumbnail of the entries the pane
// painted last. ReloadFolders and SetView make it start over.
//
// Threading. `entries`, `focusIndex` and `anchorIndex` are guarded by the
// queue mutex the clip storage manager shares with the pane (lock order: the
// clip index lock, then the queue mutex). The scan thread is the only one that
// creates or deletes entries and the only writer of their file facts; it
// reads and stats files and makes thumbnails without the mutex and applies
// the results under it, one short hold per entry. The GUI thread writes only
// the entries' `painted`, `selected`, `focused` and `hidden` flags, under the
// mutex. The camera match is asked while the mutex is not held.

#include "platform/clock/FileTime.h"
#include "platform/sync/FdEvent.h"
#include "platform/sync/Sync.h"
#include "recording/ClipEntry.h"
#include "recording/ClipStorage.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zk::clipscan {

// The scan's wait for a change or a wake-up, and its refresh period.
inline constexpr uint32_t kWaitMs = 2000;
// Pane timers the scan arms: 1 repaints the list, 2 lays the pane out again.
inline constexpr unsigned kRepaintTimerId = 1;
inline constexpr unsigned kRelayoutTimerId = 2;
inline constexpr unsigned kTimerMs = 10;
// The thumbnail cell of a new entry.
inline constexpr int kNewThumbWidth = 125;
inline constexpr int kNewThumbHeight = 100;

// The combo box's texts and its selected row (-1 with no texts).
struct FolderCombo {
    QStringList items;
    int selected = -1;
    friend bool operator==(const FolderCombo&, const FolderCombo&) = default;
};

// The combo for the shown folder: "..", when a sub-folder is shown, then the
// root's last name with `subFolder` (selected), then that text + "/" + each
// name of `subFolders`.
FolderCombo ComboContents(
    const QString& rootFolder, const QString& subFolder, const QStringList& subFolders);

// The shown folder: the root (Storage when `showStorage`, else New) followed
// by `subFolder` (empty, or beginning with "/").
QString ShownFolder(const ClipStorageFolders& folders, bool showStorage, const QString& subFolder);

// Merges new entries into the display list: each new entry, its title cut at
// its first ".", goes where inserting them one by one in the order given would
// put it (sortOrder 0: oldest first, after entries of the same start time;
// 1: newest first, before them); `entries` must be sorted that way. Then every
// entry whose `seen` is clear is deleted and removed. `focusIndex` becomes the
// position of the entry with `focused` set (-1: none) and `anchorIndex` is
// limited to the last position. True when an entry was inserted or removed.
bool MergeEntries(std::vector<CClipEntry*>& entries, std::vector<std::unique_ptr<CClipEntry>> added,
    int sortOrder, int& focusIndex, int& anchorIndex);

// What a refresh does with an entry whose file now has `newSize` bytes.
struct RefreshDecision {
    bool growing = false; // the entry's new `growing`
    bool update = false; // re-read its times and thumbnail
    friend bool operator==(const RefreshDecision&, const RefreshDecision&) = default;
};
RefreshDecision DecideRefresh(const CClipEntry& entry, uint64_t newSize);

// The attribute word an entry keeps of a file's: read-only (0x1) and, unless
// the clip is growing, archive (0x20).
uint32_t EntryAttributes(uint32_t fileAttributes, bool growing);

} // namespace zk::clipscan

// What the scan needs of the pane; tests replace any of it. All are called
// on the scan thread with the queue mutex not held.
struct ClipFolderScanServices {
    // Whether a lower-cased file name belongs to the selected camera.
    std::function<bool(const QString& lowerName)> matchesCamera;
    // Arms a pane timer (kRepaintTimerId or kRelayoutTimerId) for kTimerMs.
    std::function<void(unsigned id)> setTimer;
    // New contents for the folder combo box.
    std::function<void(const zk::clipscan::FolderCombo& combo)> setCombo;
};

class CClipFolderScan {
public:
    // What is shown: the root and the sub-folder below it.
    struct View {
        bool showStorage = false;
        QString subFolder; // empty, or beginning with "/"
    };

    CClipFolderScan(zk::RecursiveMutex& queueMutex, ClipFolderScanServices services,
        ClipStorageFolders folders);
    // Stops and joins the thread; deletes the entries.
    ~CClipFolderScan();
    CClipFolderScan(const CClipFolderScan&) = delete;
    CClipFolderScan& operator=(const CClipFolderScan&) = delete;

    void StartThread();
    // Clears the run flag and wakes the thread.
    void StopThread();
    // True once the thread has ended (it is then joined) or never ran.
    bool ThreadStopped();

    // New folders: the scan starts over.
    void ReloadFolders(const ClipStorageFolders& folders);
    // Another folder to show: the scan starts over.
    void SetView(const View& view);
    View CurrentView() const;
    ClipStorageFolders Folders() const;
    // "sortfolder" (0 oldest first, 1 newest first) and "showcams" (1: only
    // clips of the selected cameras); they apply from the next rescan.
    void SetSortOrder(int order) { m_sortOrder = order; }
    int SortOrder() const { return m_sortOrder; }
    void SetCameraFilter(int filter) { m_cameraFilter = filter; }
    int CameraFilter() const { return m_cameraFilter; }
    // Drops the thumbnail of every entry of `path` (case-insensitive); the
    // next refresh makes a new one.
    void DropThumbnail(const QString& path);

    // One wake-up's work, as the thread does it (tests call them directly on
    // one thread while no scan thread runs): Begin takes the view, Rescan
    // lists the shown folder and merges, Refresh updates the painted entries.
    void Begin();
    void Rescan();
    void Refresh();

    zk::RecursiveMutex& QueueMutex() { return m_queueMutex; }
    uint32_t ScanGeneration() const { return m_scanGeneration; }
    zk::FdEvent& ScanEvent() { return m_scanEvent; }
    uint64_t LargestClipSize() const { return m_largestClipSize; }
    // The combo contents last offered.
    zk::clipscan::FolderCombo Combo();

    // Guarded by QueueMutex().
    std::vector<CClipEntry*> entries;
    int focusIndex = -1;
    int anchorIndex = -1;

private:
    void Run();
    // Lists the shown folder; false when it cannot be listed.
    bool ListFolder(std::vector<CClipEntry*>& seen, std::vector<std::unique_ptr<CClipEntry>>& added,
        QStringList& subFolders, uint64_t& largest);
    // A new entry for a listed clip with its status (none: unreadable);
    // `sidecarListed`: its attribute sidecar is in the listing.
    std::unique_ptr<CClipEntry> NewEntry(const QString& path, const QString& name,
        const std::optional<zk::FileTimes>& times, bool sidecarListed) const;
    void OfferCombo(const std::optional<QStringList>& subFolders);
    void RefreshEntry(CClipEntry* entry, bool& refreshed);

    zk::RecursiveMutex& m_queueMutex;
    ClipFolderScanServices m_services;

    mutable std::mutex m_viewMutex;
    ClipStorageFolders m_folders;
    View m_view;

    std::atomic<bool> m_threadsRun {false};
    std::atomic<bool> m_running {false};
    std::thread m_thread;
    zk::FdEvent m_scanEvent;
    std::atomic<uint32_t> m_scanGeneration {0};
    std::atomic<int> m_sortOrder {1};
    std::atomic<int> m_cameraFilter {0};
    std::atomic<uint64_t> m_largestClipSize {0};

    // The scan thread's own state.
    ClipStorageFolders m_scanFolders; // copied at Begin
    View m_scanView;
    uint32_t m_scanStartGeneration = 0;
    // Sub-folder names of the last rescan; none after a failed listing.
    std::optional<QStringList> m_rememberedFolders;
    bool m_listChanged = false;
    // Entries by case-folded path (the last of equal keys in display order).
    QHash<QString, CClipEntry*> m_byKey;

    std::mutex m_comboMutex;
    zk::clipscan::FolderCombo m_combo;
};
