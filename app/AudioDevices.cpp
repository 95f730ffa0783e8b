/*
 * Records audio sources into WAV files and lists the sinks beside them. PrepareCapture fixes the
 * format and sizes the ring, and must come before OpenWaveFile and StartCapture. OnData then
 * copies into the ring and signals at block ends, the notification thread drains whole blocks
 * through WriteCaptured, and StopCapture writes the tail before CloseWaveFile fills in the sizes.
 * The counters m_captured and m_written only grow between two preparations: their remainder by the
 * ring size is a position in the ring, their difference is what still waits.
 */
#include "app/AudioDevices.h"

#include "app/MessageLog.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"

#include <QThread>

#include <algorithm>
#include <cstring>

uint32_t CaptureBlockSize(const WAVEFORMATEX& format)
{
    // An alignment of 0 counts as 1, which keeps the division below valid. Example: 44100 Hz,
    // 16-bit stereo is 176400 bytes a second; an eighth is 22050, cut to 22048 to hold whole
    // 4-byte frames.
    const uint32_t align = std::max<uint32_t>(format.nBlockAlign, 1);
    const uint32_t size = format.nAvgBytesPerSec < 8192 ? 1024 : format.nAvgBytesPerSec / 8;
    return std::max(size / align * align, align);
}

// ---------------------------------------------------------------------------

namespace {

void PutU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

} // namespace

bool RiffWriter::Open(const QString& path)
{
    m_starts.clear();
    m_file.setFileName(path);
    return m_file.open(QIODevice::ReadWrite | QIODevice::Truncate);
}

bool RiffWriter::CreateChunk(const char id[4], const char* form)
{
    uint8_t header[12];
    std::memcpy(header, id, 4);
    PutU32(header + 4, 0);
    qint64 length = 8;
    if (form) {
        std::memcpy(header + 8, form, 4);
        length = 12;
    }
    // The size field follows the 4-byte id. It holds 0 until Ascend patches it, so the offset has
    // to be remembered.
    m_starts.push_back(m_file.pos() + 4);
    return m_file.write(reinterpret_cast<const char*>(header), length) == length;
}

bool RiffWriter::Write(std::span<const uint8_t> data)
{
    return m_file.write(reinterpret_cast<const char*>(data.data()), qint64(data.size()))
        == qint64(data.size());
}

bool RiffWriter::Ascend()
{
    if (m_starts.empty())
        return false;
    const qint64 sizeAt = m_starts.back();
    m_starts.pop_back();
    // The size counts neither the id nor the size field, nor the pad byte written next. The pad
    // byte does count in the enclosing chunk, whose size is taken later from the file position.
    const qint64 size = m_file.pos() - sizeAt - 4;
    if (size % 2 != 0 && m_file.write("\0", 1) != 1)
        return false;
    return Patch(sizeAt, uint32_t(size));
}

bool RiffWriter::Patch(qint64 offset, uint32_t value)
{
    // The position on entry is taken as the end of the file, so writing can go on there after the
    // patch.
    const qint64 end = m_file.pos();
    uint8_t bytes[4];
    PutU32(bytes, value);
    return m_file.seek(offset) && m_file.write(reinterpret_cast<const char*>(bytes), 4) == 4
        && m_file.seek(end);
}

bool RiffWriter::Close()
{
    // Written data may still sit in QFile's buffer; flushing here lets a late write error show in
    // the result.
    const bool ok = m_file.flush() && m_file.error() == QFileDevice::NoError;
    m_file.close();
    m_starts.clear();
    return ok;
}

// ---------------------------------------------------------------------------

CAudioCaptureDevice::CAudioCaptureDevice(zk::AudioDeviceInfo info)
    : m_info(std::move(info))
    , m_notifyEvent(std::make_unique<zk::Event>(zk::EventReset::Auto))
    , m_stopEvent(std::make_unique<zk::Event>(zk::EventReset::Auto))
{
    // The thread waits on both events, so the initialiser list creates them before it starts.
    m_thread = std::make_unique<zk::WorkerThread>(
        "audiocapture", [this] { return NotificationThread(); });
    m_thread->Resume();
}

CAudioCaptureDevice::~CAudioCaptureDevice()
{
    StopCapture();
    CloseWaveFile();
    // Set before the event, because the thread looks at the flag only after it wakes.
    m_quit = true;
    m_notifyEvent->Set();
    m_thread.reset();
}

uint32_t CAudioCaptureDevice::NotificationThread()
{
    zk::Event* events[] = {m_notifyEvent.get(), m_stopEvent.get()};
    for (;;) {
        const int which = zk::WaitForAny(events, zk::INFINITE);
        if (m_quit.load())
            return 0;
        if (which == 1) {
            // This is the confirmation that StopCapture polls for.
            m_capturing = false;
        } else if (which == 0 && m_capturing.load()) {
            bool open;
            {
                std::lock_guard lock(m_fileMutex);
                open = m_file.IsOpen();
            }
            // Less than a block (1) waits for the next notification; only a
            // failure ends the recording.
            if (open && WriteCaptured() < 0) {
                // m_capturing stays set, so StopCapture is still needed before the next
                // StartCapture.
                m_writeFailures.fetch_add(1);
                EndStream();
            }
        }
    }
}

void CAudioCaptureDevice::OnData(std::span<const uint8_t> data)
{
    bool notify = false;
    {
        std::lock_guard lock(m_ringMutex);
        // The ring is empty before PrepareCapture and after StopRecording; returning here also
        // avoids a remainder by zero.
        if (m_ring.empty())
            return;
        size_t at = size_t(m_captured % m_ring.size());
        size_t left = data.size();
        const uint8_t* from = data.data();
        while (left > 0) {
            // Copies up to the ring's end, then goes on from its start. Old bytes are overwritten
            // without a check; WriteCaptured detects that from the counters.
            const size_t n = std::min(left, m_ring.size() - at);
            std::memcpy(m_ring.data() + at, from, n);
            from += n;
            left -= n;
            at = (at + n) % m_ring.size();
        }
        m_captured += data.size();
        // One signal covers several finished blocks. With 22048-byte blocks, going from 22000 to
        // 44100 captured bytes raises the count from 0 to 2 and signals once, as WriteCaptured
        // takes every whole block waiting.
        const uint64_t blocks = m_captured / m_blockSize;
        notify = blocks > m_notified;
        m_notified = blocks;
    }
    if (notify)
        m_notifyEvent->Set();
}

void CAudioCaptureDevice::PostNotification()
{
    m_notifyEvent->Set();
}

void CAudioCaptureDevice::EndStream()
{
    // Both the controlling thread and the notification thread end the stream, hence the lock; a
    // second call finds no stream and does nothing.
    std::lock_guard lock(m_streamMutex);
    if (m_stream)
        m_stream->Close();
    m_stream.reset();
}

zk::HRESULT CAudioCaptureDevice::PrepareCapture(int formatIndex)
{
    if (m_prepared)
        return zk::E_FAIL;
    WAVEFORMATEX format {};
    format.nSamplesPerSec = 44100;
    MakeWaveFormat(formatIndex, format);
    m_format = WithDerivedSizes(format);
    m_blockSize = CaptureBlockSize(m_format);
    m_bufferSize = kBlocks * m_blockSize;
    {
        std::lock_guard lock(m_ringMutex);
        m_ring.assign(m_bufferSize, 0);
        m_captured = m_written = m_notified = 0;
    }
    m_prepared = true;
    return zk::S_OK;
}

zk::HRESULT CAudioCaptureDevice::StartCapture()
{
    if (m_capturing.load() || !m_prepared)
        return zk::E_FAIL;
    // Set before the stream opens, since the notification thread ignores block signals while the
    // flag is false.
    m_capturing = true;
    auto stream = std::make_unique<zk::PcmCapture>();
    const zk::PcmFormat pcm {m_format.nSamplesPerSec, m_format.nChannels, m_format.wBitsPerSample};
    if (!stream->Open(m_info.name, pcm, m_blockSize,
            [this](std::span<const uint8_t> data) { OnData(data); })) {
        m_capturing = false;
        return zk::E_FAIL;
    }
    std::lock_guard lock(m_streamMutex);
    m_stream = std::move(stream);
    return zk::S_OK;
}

void CAudioCaptureDevice::StopCapture()
{
    if (!m_capturing.load())
        return;
    // The order matters: the stream ends, the thread confirms, and only then is the remainder
    // taken from the ring. The flag is polled every 10 ms, up to 2000 ms.
    EndStream();
    m_stopEvent->Set();
    for (uint32_t waited = 0; m_capturing.load() && waited < kStopWaitMs; waited += 10)
        QThread::msleep(10);
    if (m_capturing.exchange(false))
        LogMessage(QStringLiteral("App"), QStringLiteral("Audio capture did not confirm its stop"), 1);
    WriteCaptured(true);
}

void CAudioCaptureDevice::StopRecording()
{
    // The remainder needs both the ring and the open file, so the capture stops before either goes
    // away.
    StopCapture();
    CloseWaveFile();
    EndStream();
    std::lock_guard lock(m_ringMutex);
    m_ring.clear();
    m_prepared = false;
}

zk::HRESULT CAudioCaptureDevice::OpenWaveFile(const QString& path)
{
    std::lock_guard lock(m_fileMutex);
    if (m_file.IsOpen() || !m_prepared)
        return zk::E_FAIL;
    uint8_t fmt[16];
    // Only the first 16 bytes of the format go into the "fmt " chunk, which is why the device must
    // be prepared first.
    std::memcpy(fmt, &m_format, 16);
    const uint8_t unknown[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    bool ok = m_file.Open(path) && m_file.CreateChunk("RIFF", "WAVE")
        && m_file.CreateChunk("fmt ") && m_file.Write(fmt) && m_file.Ascend()
        && m_file.CreateChunk("fact");
    // The sample count is unknown until the file closes, so its place is kept: offset 44, after 12
    // bytes of RIFF header, 8 + 16 of "fmt " and 8 of "fact" header.
    m_factOffset = m_file.Position();
    ok = ok && m_file.Write(unknown) && m_file.Ascend() && m_file.CreateChunk("data");
    m_dataBytes = 0;
    if (!ok) {
        m_file.Close();
        return zk::E_FAIL;
    }
    return zk::S_OK;
}

zk::HRESULT CAudioCaptureDevice::CloseWaveFile()
{
    std::lock_guard lock(m_fileMutex);
    if (!m_file.IsOpen())
        return zk::E_FAIL;
    const uint32_t samples
        = m_format.nBlockAlign ? uint32_t(m_dataBytes / m_format.nBlockAlign) : 0;
    // Two chunks are still open here, "data" and then "RIFF". The count is in sample frames: 88200
    // data bytes at 4 bytes a frame give 22050.
    const bool ok = m_file.Ascend() && m_file.Ascend() && m_file.Patch(m_factOffset, samples);
    // Close comes first in the condition so that the file is closed even when a step above failed.
    return m_file.Close() && ok ? zk::S_OK : zk::E_FAIL;
}

zk::HRESULT CAudioCaptureDevice::WriteCaptured(bool tail)
{
    // The file lock is taken before the ring lock. The ring lock is released before the disk
    // write, so OnData does not wait for the disk.
    std::lock_guard fileLock(m_fileMutex);
    if (!m_file.IsOpen())
        return zk::E_FAIL;
    std::vector<uint8_t> bytes;
    {
        std::lock_guard lock(m_ringMutex);
        if (m_ring.empty())
            return 1;
        uint64_t available = m_captured - m_written;
        if (available > m_ring.size()) {
            // Overrun: what the ring no longer holds is lost.
            m_written = m_captured - m_ring.size();
            available = m_ring.size();
        }
        // With 50000 bytes waiting and 22048-byte blocks, 44096 are taken and 5904 stay; with
        // `tail` all 50000 go.
        const uint64_t take = tail ? available : available / m_blockSize * m_blockSize;
        if (take == 0)
            return 1;
        bytes.resize(size_t(take));
        const size_t at = size_t(m_written % m_ring.size());
        // The data may wrap past the ring's end; without a wrap the second copy has length 0.
        const size_t first = std::min(bytes.size(), m_ring.size() - at);
        std::memcpy(bytes.data(), m_ring.data() + at, first);
        std::memcpy(bytes.data() + first, m_ring.data(), bytes.size() - first);
        m_written += take;
    }
    if (!m_file.Write(bytes))
        return zk::E_FAIL;
    m_dataBytes += bytes.size();
    return zk::S_OK;
}

// ---------------------------------------------------------------------------

CAudioDeviceManager::CAudioDeviceManager() = default;

CAudioDeviceManager::~CAudioDeviceManager()
{
    Clear();
}

void CAudioDeviceManager::Enumerate()
{
    // Destroys the old device objects, ending their recordings, so pointers to them from an
    // earlier listing become invalid.
    Clear();
    for (zk::AudioDeviceInfo& source : zk::ListAudioSources())
        m_capture.push_back(std::make_unique<CAudioCaptureDevice>(std::move(source)));
    for (zk::AudioDeviceInfo& sink : zk::ListAudioSinks())
        m_output.push_back(std::make_unique<CAudioOutputDevice>(std::move(sink)));
}

void CAudioDeviceManager::Clear()
{
    m_capture.clear();
    m_output.clear();
}
