#pragma once
// The machine's audio devices as the program lists them at start-up: one
// CAudioCaptureDevice per sound server source and one CAudioOutputDevice per
// sink. A capture device records its input into a WAV file: whole blocks of
// an eighth of a second (at least 1024 bytes) are written by its
// notification thread while the capture runs, the rest when it stops.
//
// Threading: the manager and the devices' controls run on the GUI thread.
// The capture data arrives on the sound server's thread, which only copies
// it into the device's 16-block ring and signals; the notification thread
// writes the file. The ring and the file each have their own lock.

#include "app/WaveFormat.h"
#include "platform/errors/Errors.h"
#include "platform/media/PcmCapture.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zk {
class Event;
class WorkerThread;
}

// The notification block of a recording: 1024 bytes below 8192 bytes a
// second, else an eighth of a second, in whole sample frames.
uint32_t CaptureBlockSize(const WAVEFORMATEX& format);

// A RIFF file written front to back: chunks are opened and closed
// (ascended) in nesting order, their sizes filled in when they close.
class RiffWriter {
public:
    bool Open(const QString& path);
    // Opens a chunk; `form` ("WAVE") makes it a RIFF or LIST chunk with
    // that form type.
    bool CreateChunk(const char id[4], const char* form = nullptr);
    bool Write(std::span<const uint8_t> data);
    // Closes the innermost chunk: its size, and a pad byte for an odd size.
    bool Ascend();
    // Overwrites 4 bytes at `offset` from the start (a value written
    // earlier), then goes back to the end.
    bool Patch(qint64 offset, uint32_t value);
    qint64 Position() const { return m_file.pos(); }
    bool Close();
    bool IsOpen() const { return m_file.isOpen(); }

private:
    QFile m_file;
    std::vector<qint64> m_starts; // offset of each open chunk's size field
};

class CAudioOutputDevice {
public:
    explicit CAudioOutputDevice(zk::AudioDeviceInfo info)
        : m_info(std::move(info))
    {
    }
    const QString& Name() const { return m_info.description; }
    const zk::AudioDeviceInfo& Info() const { return m_info; }

private:
    zk::AudioDeviceInfo m_info;
};

class CAudioCaptureDevice {
public:
    explicit CAudioCaptureDevice(zk::AudioDeviceInfo info);
    ~CAudioCaptureDevice();
    CAudioCaptureDevice(const CAudioCaptureDevice&) = delete;
    CAudioCaptureDevice& operator=(const CAudioCaptureDevice&) = delete;

    const QString& Name() const { return m_info.description; }
    const zk::AudioDeviceInfo& Info() const { return m_info; }

    // Sets the recording format of a format index (MakeWaveFormat) and the
    // block and buffer sizes. E_FAIL when already prepared.
    zk::HRESULT PrepareCapture(int formatIndex);
    // Starts capturing: E_FAIL when capturing, unprepared or without the
    // source.
    zk::HRESULT StartCapture();
    // Ends the capture (bounded wait for the notification thread) and
    // writes what is left, the last part block included.
    void StopCapture();
    // StopCapture, CloseWaveFile and the end of the preparation.
    void StopRecording();
    // A WAV file of the format: "fmt ", "fact" and an open "data" chunk.
    // E_FAIL when one is open or it cannot be written.
    zk::HRESULT OpenWaveFile(const QString& path);
    // Closes the chunks and writes the sample count into "fact".
    zk::HRESULT CloseWaveFile();
    // Writes the whole blocks captured since the last write (with `tail`,
    // everything). E_FAIL without a file or when writing fails; 1 when less
    // than a block waits.
    zk::HRESULT WriteCaptured(bool tail = false);

    bool Capturing() const { return m_capturing.load(); }
    const WAVEFORMATEX& Format() const { return m_format; }
    uint32_t BlockSize() const { return m_blockSize; }
    uint32_t BufferSize() const { return m_bufferSize; }
    // Recordings whose capture stopped on a writing failure.
    uint64_t WriteFailures() const { return m_writeFailures.load(); }

    // Signals the notification thread as a block end does (for tests: an
    // early notification).
    void PostNotification();

    // How long StopCapture waits for the thread's confirmation.
    static constexpr uint32_t kStopWaitMs = 2000;
    static constexpr int kBlocks = 16;

private:
    uint32_t NotificationThread();
    void OnData(std::span<const uint8_t> data);
    void EndStream();

    zk::AudioDeviceInfo m_info;
    WAVEFORMATEX m_format {};
    bool m_prepared = false;
    uint32_t m_blockSize = 0;
    uint32_t m_bufferSize = 0;
    std::atomic<bool> m_capturing {false};
    std::atomic<bool> m_quit {false};
    std::atomic<uint64_t> m_writeFailures {0};

    std::mutex m_streamMutex; // m_stream
    std::unique_ptr<zk::PcmCapture> m_stream;

    std::mutex m_ringMutex; // the ring and both counts
    std::vector<uint8_t> m_ring;
    uint64_t m_captured = 0; // bytes the stream delivered
    uint64_t m_written = 0; // bytes taken from the ring (next offset)
    uint64_t m_notified = 0; // blocks signalled

    std::mutex m_fileMutex; // the file and its count
    RiffWriter m_file;
    qint64 m_factOffset = 0;
    uint64_t m_dataBytes = 0;

    std::unique_ptr<zk::Event> m_notifyEvent;
    std::unique_ptr<zk::Event> m_stopEvent;
    std::unique_ptr<zk::WorkerThread> m_thread;
};

class CAudioDeviceManager {
public:
    CAudioDeviceManager();
    ~CAudioDeviceManager();
    // Lists the sources and sinks afresh.
    void Enumerate();
    void Clear();
    const std::vector<std::unique_ptr<CAudioCaptureDevice>>& CaptureDevices() const
    {
        return m_capture;
    }
    const std::vector<std::unique_ptr<CAudioOutputDevice>>& OutputDevices() const
    {
        return m_output;
    }

private:
    std::vector<std::unique_ptr<CAudioCaptureDevice>> m_capture;
    std::vector<std::unique_ptr<CAudioOutputDevice>> m_output;
};
