#pragma once
// Trim and export: writes the marked range of a clip (or, in cut-out mode,
// everything but the marked range) to a new AVI or WMV file.
//
// - zkd clips are read record by record: AVI output takes the compressed
//   frames and the PCM as they are (libavformat's avi muxer); WMV output
//   decodes the frames and re-encodes them through a CMovieFile WMV writer.
// - AVI clips exported to AVI are remuxed without re-encoding, cut at key
//   frames.
// - Any other clip exported to WMV is read frame by frame through CMovieFile
//   and written through a CMovieFile WMV writer.
// - Other clips cannot become AVI files.
//
// The output is written under a temporary name beside the target and renamed
// onto it only after a successful run: a cancelled or failed run removes the
// temporary and leaves an existing target as it was.
//
// Threading: Run executes in one worker thread. The progress and the cancel
// request are atomics read and written by the dialog's thread; messages go out
// through the caller's sink, called in the worker thread.

#include "platform/errors/Errors.h"

#include <QString>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace zk::trim {

enum class TrimFormat : int { Avi = 0, WindowsMedia = 1 };

// A zkd selection given as AVI may hold at most this many bytes.
inline constexpr int64_t kMaxAviSelectionBytes = 939524096;

struct TrimRequest {
    QString clipPath;
    QString outputPath; // the target; written only at the end of a good run
    TrimFormat format = TrimFormat::Avi;
    // The selection, first <= last: frame numbers, or for zkd clips
    // ten-thousandths of the clip's record bytes.
    int32_t first = 0;
    int32_t last = 0;
    // The selection is removed and the rest kept.
    bool cutOut = false;
    // The application root whose "Clips\Export" values shape WMV output.
    QString registryRoot;
};

class TrimExportJob {
public:
    using MessageSink = std::function<void(const QString& text)>;
    using WriteSeam = std::function<ssize_t(int fd, const uint8_t* bytes, size_t length)>;

    TrimExportJob(TrimRequest request, MessageSink message);
    TrimExportJob(const TrimExportJob&) = delete;
    TrimExportJob& operator=(const TrimExportJob&) = delete;

    // Worker thread: does the export. True when the output stands at the
    // target; false after a failure (its message was sent) or a cancel.
    bool Run();

    // 0-100.
    std::atomic<int> progress {0};
    // Set by the dialog; the run stops at its next record, frame or packet.
    std::atomic<bool> cancel {false};

    // Tests: the byte count the AVI size check sees for a zkd selection.
    void SetSelectionBytesForTesting(int64_t bytes) { m_selectionBytesForTesting = bytes; }
    // Tests: every write to the output goes through `seam` in place of
    // write() (the bytes written, or -1 with errno set).
    void SetWriteSeamForTesting(WriteSeam seam) { m_writeSeam = std::move(seam); }
    // Tests: the size of the pieces the AVI output is written in (1 MiB
    // otherwise), so that a small clip takes several writes.
    void SetWriteBufferBytesForTesting(int bytes) { m_writeBufferBytes = bytes; }

private:
    struct Output;
    bool ZkdExport(Output& output);
    bool AviRemux(Output& output);
    bool FramesToWmv(Output& output);
    void Message(const QString& text);
    void SetProgress(int64_t done, int64_t total);
    int AudioOffsetMs() const;

    TrimRequest m_request;
    MessageSink m_message;
    int64_t m_selectionBytesForTesting = -1;
    WriteSeam m_writeSeam;
    int m_writeBufferBytes = 1 << 20;
};

} // namespace zk::trim
