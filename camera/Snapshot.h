#pragma once
// Snapshots: one frame of a camera saved as a JPEG among the clips. The
// camera thread takes them automatically (periodically and while the camera
// is triggered) and CCameraWnd::SaveSnapshot on demand; both write the file
// through WriteSnapshotFile.
//
// A snapshot is encoded into a temporary file in its target folder and then
// linked to the first free name ("Door.20240131_235959.jpg", then "..._2.jpg"
// and so on) with an exclusive link: no snapshot overwrites another, and no
// reader, folder scan or backup sees a half-written picture. Names are
// checked as clip names are (ClipBasePath). Every failure is silent: the
// caller simply tries the next due snapshot.
//
// Threading: WriteSnapshotFile runs on the caller's thread with the caller's
// encoder (one per thread); the peers it calls may be called from any thread.

#include "platform/media/JpegEncoder.h"

#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class ClipWriterPeers;

// ---- when a snapshot is due ----

// The intervals of "snapmin" (tenths of a minute) and "snapsec" (tenths of a
// second) in milliseconds; 0 counts as 1.
uint64_t PeriodicSnapshotIntervalMs(uint32_t snapMin);
uint64_t MotionSnapshotIntervalMs(uint32_t snapSec);

// Whether a periodic snapshot is due: at least one interval has passed since
// the grid point `gridMs`.
bool PeriodicSnapshotDue(uint64_t nowMs, uint64_t gridMs, uint32_t snapMin);
// Whether a motion snapshot is due: the detector is triggered and at least
// one interval has passed since `lastMotionMs` (signed: a time set back
// before the clock's start is still before it).
bool MotionSnapshotDue(uint64_t nowMs, int64_t lastMotionMs, uint32_t snapSec, bool triggered);

// The grid point after a periodic snapshot at `nowMs`: moved on by whole
// intervals, so it keeps its phase and the next point lies after `nowMs`
// (after a stall the snapshots missed are not taken in a burst).
uint64_t NextSnapshotGridMs(uint64_t nowMs, uint64_t gridMs, uint32_t snapMin);

// ---- writing the file ----

// A frame as the ring holds it: `height` bottom-up rows of `width` BGRX
// pixels (stride width * 4).
struct SnapshotFrame {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
};

// Where and how one snapshot is written.
struct SnapshotTarget {
    QString folder; // the clips folder ("clips" "path", mapped)
    QString expandedName; // the camera's file-name template after its macros
    QSize displaySize; // the picture's size; empty: the frame's
    int quality = 50; // "snapquality"
    bool protect = false; // "protect": read-only (0x01)
    bool archive = false; // "archive": archive (0x20), queued for backup
};

// Writes `frame` as the snapshot `target` names: redrawn at the display size
// when it differs from the frame's, JPEG at the quality, linked to the first
// free name, attributes set, queued for FTP backup when archived, and added
// to the clip index through `peers`. `beforeIndex` runs with the final path
// after the file is complete and before the clip index hears of it. The
// final path, or nothing when any step failed (nothing is left behind).
std::optional<QString> WriteSnapshotFile(zk::JpegEncoder& encoder, const SnapshotFrame& frame,
    const SnapshotTarget& target, ClipWriterPeers& peers,
    const std::function<void(const QString& path)>& beforeIndex = {});

// What snapshots reach outside the camera; every member has a default
// reaching the running program.
struct SnapshotHooks {
    // The clip index and the clips pane (none: ClipWriterPeers::Program()).
    ClipWriterPeers* peers = nullptr;
    // Seconds since 1970 for the name's macros (none: the system clock).
    std::function<int64_t()> epochSeconds;
};

// The target of a snapshot of the camera with settings key `keyPath`
// ("Cameras\<name>"), file-name template `fileTemplate` and display size
// `displaySize`, read now from the store: "clips" "path", "archive" and
// "protect"; the name expanded at `epochSeconds`.
SnapshotTarget ReadSnapshotTarget(const QString& keyPath, const QString& fileTemplate,
    QSize displaySize, int quality, int64_t epochSeconds);
// "snapquality" of the camera, read now.
int ReadSnapshotQuality(const QString& keyPath);
