#pragma once
// IClipIndex: the clip index of the New folder as the application object
// offers it. The index itself (ClipIndex, recording/) lives below the
// application object in the build; the program installs it at start-up with
// CZorvKelmApp::InstallClipIndex and CZorvKelmApp's clip members forward to it.
//
// The index holds one entry per clip file of the New folder tree in two sorted
// lists: by path (ascending, compared without case) and by time (newest first;
// a new entry goes before entries of the same time). Callers never hold
// pointers into it: AddClip reports only whether the file is indexed, and
// whoever needs an entry's fields asks the index for a copy.
//
// Threading: every member may be called from any thread. All of them take the
// index lock (the application object's clip-index semaphore, shared with the
// keyed-text table) without a limit, except GetClipPath (2,000 ms) and the
// two Find members, whose caller already holds it. No other lock is taken
// while it is held.

#include "platform/clock/FileTime.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

// What a folder rescan learnt about a clip file, applied to its entry under
// the index lock by AddClip.
struct ClipScanFacts {
    bool seen = true;
    uint64_t size = 0; // bytes
    uint32_t attributes = 0; // the clip attribute word (0x1 protected, 0x20 archive)
    // The file's times when the scan read them already; AddClip reads them
    // itself otherwise.
    std::optional<zk::FileTimes> times;
};

// What the storage rules read of one indexed clip while the index is locked.
struct IndexedClipView {
    const QString& path;
    zk::OleDateTime lastWriteTime;
    uint64_t size = 0;
    uint32_t attributes = 0;
    bool seen = false;
};

enum class ClipIndexOrder {
    OldestFirst, // the by-time list from its end
    ByName, // the by-name list from its start
};

class IClipIndex {
public:
    virtual ~IClipIndex() = default;

    // Adds the clip, or refreshes its entry when the path is indexed already
    // (its time key moves it in the by-time list when the file's time
    // changed), then applies `facts` when given. False, and nothing indexed,
    // when the file is an AVI or WMV a writer still holds (or that cannot be
    // read): the next refresh or rescan adds it.
    virtual bool AddClip(const QString& path, const std::optional<ClipScanFacts>& facts = {}) = 0;
    // Removes and deletes the entry; false when the path is not indexed.
    virtual bool RemoveClip(const QString& path) = 0;
    // Gives the entry its new path and moves it in the by-name list; its
    // place in the by-time list stays. An entry already at `newPath` is
    // removed, as the file it stood for was replaced. False when `oldPath` is
    // not indexed.
    virtual bool RenameClip(const QString& oldPath, const QString& newPath) = 0;
    // The clip at `position` of the by-time list: its path relative to the
    // New folder ("cam1/a.zkd"; the full path when it lies outside), and its
    // time key. False past the end, or when the lock stayed taken 2,000 ms.
    virtual bool GetClipPath(size_t position, QString& relativePath, zk::FILETIME& fileTime) = 0;
    // Mark and sweep around a rescan: Begin clears every entry's `seen`, the
    // rescan adds every file it finds with facts (seen), and End removes every
    // entry still unseen.
    virtual void BeginClipScan() = 0;
    virtual void EndClipScan() = 0;
    // Calls `visit` for the entries in `order`, holding the index lock for the
    // whole walk, until it returns false. `visit` must not call the index; it
    // may take locks that come after the index lock (the clips pane's queue
    // mutex) and copies what it keeps of `path`.
    virtual void VisitClips(
        ClipIndexOrder order, const std::function<bool(const IndexedClipView&)>& visit)
        = 0;
    // Insertion positions (binary searches). The caller holds the index lock.
    virtual size_t FindClipByName(const QString& path) const = 0;
    virtual size_t FindClipByTime(zk::FILETIME fileTime) const = 0;
    // A number that changes whenever what GetClipPath gives changes (clips
    // added, removed, renamed or moved in time; not the New folder setting);
    // 0 when the index does not count its changes.
    virtual uint64_t Generation() const { return 0; }
};
