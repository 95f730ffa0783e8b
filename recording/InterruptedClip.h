#pragma once
// Finishing AVI and WMV (ASF) clips whose writer was killed. Their writer
// puts the frames into the file as it goes but writes the index and the
// header's counts (frames, duration, sizes) only when the clip is closed, so
// a clip left by a crash keeps every frame and plays as nothing. Such a clip
// is finished here from its own frames, so that it becomes the file the
// writer would have written had it been closed after them:
//
// - AVI: the RIFF size still holds 0xFFFFFFFF, the value the writer keeps
//   there until it closes the clip. The chunks of the movie list are walked from its start; the walk ends at the first
//   chunk that is not a whole chunk of one of the clip's streams (a frame cut
//   off by the crash, the zeros of blocks never written). The file is cut
//   there, the audio padded with silence to the video's length as the writer
//   does at its end, and the index ("idx1", key-frame flags read from each
//   frame's own bits), the RIFF and movie list sizes, the frame count and each
//   stream's length and largest chunk are written.
// - ASF: the data object's size is still that of its header alone (50) and
//   the file properties' file size 0. The frames that are whole in the file
//   are read out and written again through the same muxer the writer uses;
//   the result's packets, index and counts replace the file's, under its own
//   header.
//
// A clip without one whole frame, or whose header is not that of our writer,
// cannot be finished: it is left as it is and reported damaged. A clip a
// writer holds (its write lock, ClipAttributes.h) is never touched; the lock
// is taken for the time of the work, so no writer or second finisher can come
// in between. The file keeps its inode, attributes and modification time.
//
// Threading: plain functions, any thread; slow on large clips (a WMV clip is
// copied twice), so callers are the storage and folder-scan threads.

#include <QString>

namespace zk::recording {

enum class ClipFinish {
    Whole, // not an AVI or WMV clip left unfinished: nothing to do
    Finished, // it was unfinished and is now whole
    Damaged, // unfinished and cannot be finished
    Busy, // a writer holds it, or it is gone
    Unwritable, // it may not be written here (permissions, a read-only file system)
};

// Finishes `path` when it is an AVI or WMV clip left unfinished (by its
// extension, case-insensitive); other clips are Whole.
ClipFinish FinishInterruptedClip(const QString& path);

// Whether the extension names a clip this finisher looks at (".avi", ".wmv").
bool IsFinishableClip(const QString& path);

namespace detail {
// The container parts, on a descriptor opened for reading and writing and
// locked by the caller.
ClipFinish FinishInterruptedAvi(int fd);
ClipFinish FinishInterruptedAsf(int fd, const QString& path);
} // namespace detail

} // namespace zk::recording
