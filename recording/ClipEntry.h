#pragma once
// CClipEntry: what every clip list knows of one clip file (a zkd, AVI, WMV,
// MP4, MOV or M2T movie, or a JPEG snapshot): its path, times, size, state
// flags and thumbnail. The clip index (ClipIndex.h), the clips pane and the
// storage pass each keep entries of their own; DrawClipEntry (ui/) paints one.
//
// Threading: an entry has no lock. Whoever holds it guards it (the index its
// lock, the pane its mutex); LoadThumbnail runs on one thread for an entry
// that thread owns.

#include "platform/clock/FileTime.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>

namespace zk::clip {

// Thumbnails are this many rows high.
inline constexpr int kThumbnailHeight = 100;

// Files of at most this many bytes hold no picture worth trying.
inline constexpr int64_t kMinThumbnailFileBytes = 8192;

// A picture claiming more pixels than this on a side is refused, and one
// whose scaled decode would still be larger than kMaxDecodedPixels.
inline constexpr int kMaxPictureSide = 65535;
inline constexpr int64_t kMaxDecodedPixels = int64_t(1) << 24;

// The thumbnail width for a picture of w x h (both non-zero): a wide picture
// of at most 288 rows is a field (its height counts twice), then a tall one
// of at most 320 columns is half width (its width counts twice), a square
// one counts as 4:3; the width is then 100 * w / h. 0 when either side is 0.
int ThumbnailWidth(int width, int height);

// How many columns and rows of a w x h picture the thumbnail shows: the
// smallest decode of the picture that loses nothing when scaled to it.
QSize ThumbnailSourceSize(int width, int height);

// Clip length in whole seconds from 100-ns units: rounded, at least 1.
int64_t DurationSeconds(int64_t durationHns);

} // namespace zk::clip

class CClipEntry {
public:
    CClipEntry() = default;
    virtual ~CClipEntry() = default;
    CClipEntry(const CClipEntry&) = default;
    CClipEntry& operator=(const CClipEntry&) = default;
    CClipEntry(CClipEntry&&) = default;
    CClipEntry& operator=(CClipEntry&&) = default;

    // Makes the thumbnail from the file, by type ("jpg" through TurboJPEG,
    // every movie through CClipSource at 0, 2, ... 28 fifteenths of a
    // second). Returns true when a thumbnail exists afterwards, and also the
    // first time a movie cannot be read because a writer holds it (`inUse`
    // is then set; the next call returns false until the writer is done).
    // False at once when a thumbnail exists or `noThumbnail` is set.
    // Failures leave no thumbnail and raise nothing.
    bool LoadThumbnail();

    QString path; // full path; the by-name key of the index
    QString name; // file name with extension
    QString title; // file title
    zk::FILETIME fileTime = 0; // UTC; the by-time key of the index
    zk::OleDateTime startTime; // local: the earlier of creation and last write
    zk::OleDateTime lastWriteTime; // local; the age the storage rules use
    int64_t duration = 0; // seconds; 0 for pictures
    // duration minus (last write - creation) in seconds when the thumbnail
    // was made: lets the shown duration follow a clip still being written.
    int64_t durationOffset = 0;
    bool inUse = false; // a writer holds the file ("Open for recording")
    bool growing = false; // the size changed between two scans
    uint64_t size = 0; // bytes
    uint32_t attributes = 0; // 0x1 protected, 0x20 waiting for FTP backup
    bool seen = true; // mark of the last rescan
    bool isImage = false; // a JPEG snapshot
    bool hasAudio = false;
    bool hidden = false; // handed to a store, recycle or destroy command
    bool noThumbnail = false; // final: no thumbnail can be made ("Data corrupted")
    QImage thumbnail; // top-down, thumbWidth x thumbHeight; null until made
    int thumbWidth = 0;
    int thumbHeight = 0; // always 100 once made
    bool painted = false; // inside the visible area at the last paint
    bool selected = false;
    bool focused = false;

private:
    bool LoadJpegThumbnail();
    bool LoadMovieThumbnail();
    bool LoadAviThumbnail();
    // The readable-file check of movies other than zkd and m2t; false when
    // LoadThumbnail ends with `result`.
    bool CheckMovieFile(bool& result);
    // Scales `picture` by the size rule into the thumbnail, unless one was
    // set meanwhile.
    void SetThumbnail(const QImage& picture, int width, int height);
};
