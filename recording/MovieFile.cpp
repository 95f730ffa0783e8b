/*
 * Turns the frames and PCM blocks of one caller into queue nodes and runs a writer thread that
 * takes them off the queue and puts them into the clip file. OpenWrite settles container, timing
 * and codec before it starts that thread. AddVideoFrame and AddAudio then number and time the
 * nodes, and WriterThread passes them through WriteNode and WritePayload to the zkd record writer
 * or the muxer. The two threads meet in the queue and in m_status, where draining, aborting and
 * failures are told apart. Close must join the thread before it frees the encoders, the muxer and
 * the queue's nodes.
 */
#include "recording/MovieFile.h"

#include "recording/AviIndexReader.h"
#include "recording/ClipSource.h"

#include "platform/clock/Clock.h"
#include "platform/fd/WriteAll.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"
#include "recording/CodecLayer.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

using zk::recording::ClipQueueNode;
using namespace zk;

namespace {

// Measured in the frames' own times, not in wall-clock time: AddVideoFrame compares it with the
// time of the frame that last refreshed the index.
constexpr uint32_t kIndexRefreshMs = 10000;
// Slow clips: no audio and at least this recording interval.
constexpr uint32_t kSlowClipIntervalUs = 500000;

// Packs the first four characters with the first one in the lowest byte, so "H264" becomes
// 0x34363248. A shorter name leaves the upper bytes 0, and only the low byte of a character
// counts.
uint32_t FourCcOf(const QString& codecName)
{
    uint32_t fourcc = 0;
    for (int i = 0; i < 4 && i < codecName.size(); ++i)
        fourcc |= uint32_t(uint8_t(codecName.at(i).unicode())) << (8 * i);
    return fourcc;
}

} // namespace

// --- Caller's side ---

CMovieFile::CMovieFile(ClipWriterPeers& peers)
    : m_peers(peers)
{
}

CMovieFile::~CMovieFile()
{
    Close(true);
}

// Hands the code through, so a failing step of OpenWrite can undo the half-built clip and return
// in one statement. Close leaves m_status and the error text alone.
HRESULT CMovieFile::FailOpen(HRESULT result)
{
    Close(true);
    return result;
}

HRESULT CMovieFile::OpenWrite(uint32_t recordingIntervalUs, uint32_t cameraIntervalUs,
    const QString& path, const zk::BITMAPINFOHEADER* inputFormat, const WAVEFORMATEX* audioFormat,
    CodecState codecState, const QString& codecName, int quality, int frameSizeHint,
    uint32_t closeAttributes, int keyRate)
{
    Close(true);
    if (!inputFormat || recordingIntervalUs == 0 || path.isEmpty())
        return E_FAIL;

    // A format with cbSize 0 counts as no audio, which also lets a long recording interval slow
    // the clip below.
    const bool hasAudio = audioFormat && audioFormat->cbSize != 0;
    const uint32_t fourcc = FourCcOf(codecName);
    const QString extension = path.mid(path.lastIndexOf(u'.') + 1).toLower();
    const bool isZkd = path.contains(u'.') && extension == QStringLiteral("zkd");
    const bool isAvi = path.contains(u'.') && extension == QStringLiteral("avi");
    const bool h264 = fourcc == zk::zkd::FourCc("H264");
    // H.264 into any other container libavformat knows by the extension.
    const bool muxerClip = path.contains(u'.') && h264 && !isZkd && !isAvi;
    // The status and text of the previous clip are cleared here and not in Close, so they can be
    // read until the next open. A call refused by the argument check above still leaves them in
    // place.
    m_status.store(0);
    SetErrorText({});
    m_aviBytes.store(isAvi ? m_aviBytesStart : 0);

    m_closeAttributes = closeAttributes;
    m_recordingIntervalUs = recordingIntervalUs;
    m_cameraIntervalUs = cameraIntervalUs;
    m_path = path;
    m_timeScale = 1.0;
    m_timeLapse = recordingIntervalUs != cameraIntervalUs;
    // At 2,000,000 us per frame without audio the scale is 500000 / 2000000 = 0.25, so the clip
    // plays at 2 frames per second with a header interval of 500,000 us. In time-lapse it is
    // 0.025, which gives 20 frames per second. With audio the scale stays 1, since the samples
    // cannot be slowed along with the pictures.
    if (!hasAudio && recordingIntervalUs >= kSlowClipIntervalUs)
        m_timeScale = (m_timeLapse ? 50000.0 : 500000.0) / recordingIntervalUs;
    m_framesPerSecond = 1000000.0 / (m_timeScale * recordingIntervalUs);
    m_headerIntervalUs = uint32_t(std::lround(recordingIntervalUs * m_timeScale));
    m_isZkd = isZkd;
    m_isAvi = isAvi;

    m_inputFormat = inputFormat;
    m_fourcc = fourcc;
    m_quality = quality;
    m_frameSizeHint = frameSizeHint;
    m_keyRate = keyRate;
    m_audioFormat.reset();
    if (hasAudio) {
        m_audioFormat = zk::zkd::WaveFormatEx {audioFormat->wFormatTag, audioFormat->nChannels,
            audioFormat->nSamplesPerSec, audioFormat->nAvgBytesPerSec, audioFormat->nBlockAlign,
            audioFormat->wBitsPerSample, audioFormat->cbSize};
        if (!zk::zkd::IsUsableAudioFormat(*m_audioFormat))
            return FailOpen(E_FAIL);
    }
    const auto* state = static_cast<const uint8_t*>(codecState.data);
    // With null state both iterators are null, which leaves the vector empty whatever length was
    // passed.
    m_codecState.assign(state, state + (state ? codecState.length : 0));

    const int64_t width = inputFormat->biWidth;
    const int64_t height = std::abs(int64_t(inputFormat->biHeight));
    // Room for one compressed frame at 1.5 bytes per pixel, but never below the minimum: 1920 x
    // 1080 gives 3,110,400 bytes, while 320 x 240 would need 115,200 and gets 262,144. The height
    // may be negative in a bitmap header, hence the absolute value above.
    try {
        m_frameBuffer.assign(
            size_t(std::max<int64_t>(width * height * 3 / 2, kFrameBufferMinBytes)), 0);
    } catch (const std::bad_alloc&) {
        return FailOpen(E_OUTOFMEMORY);
    }

    zk::BITMAPINFOHEADER outputFormat = *inputFormat;
    if (muxerClip) {
        const HRESULT hr = OpenMuxerClip(extension);
        if (FAILED(hr))
            return hr; // closed already
    } else if (h264) {
        outputFormat.biCompression = fourcc;
        // No encoder (a frame size x264 refuses): the clip receives no video.
        m_videoEncoder = zk::codec::OpenVideoEncoder(nullptr, zk::CodecMutex(), int(width),
            int(height), QStringLiteral("recording"), keyRate, quality, m_framesPerSecond);
    } else {
        zk::recording::CompressorRequest request;
        request.fourcc = fourcc;
        request.input = *inputFormat;
        request.quality = quality;
        request.keyRate = keyRate;
        request.recordingIntervalUs = recordingIntervalUs;
        const HRESULT hr = zk::recording::OpenCompressor(request, m_peers.Xvid(), &m_compressor);
        if (FAILED(hr))
            return FailOpen(hr);
        outputFormat = m_compressor->OutputFormat();
    }
    m_outputFormat = outputFormat;

    // The start of the file is built here, in the caller's thread, so that a format it cannot hold
    // fails the open; the writer thread only writes the bytes. Parsing them back yields the record
    // limits that AddAudio and WriteRecord check against.
    if (m_isZkd) {
        const auto block = zk::zkd::EncodeBitmapInfoHeader(outputFormat);
        auto start = zk::zkd::EncodeClipStart(m_headerIntervalUs, m_audioFormat, block);
        if (!start)
            return FailOpen(E_FAIL);
        m_clipStart = std::move(*start);
        m_clip = *zk::zkd::ParseZkdClip(m_clipStart, int64_t(m_clipStart.size())).clip;
    }

    m_nextPosition = 0;
    m_audioSamples = 0;
    m_runStarted = false;
    m_frameInRun = false;
    m_frameSinceOpen = false;
    m_firstTime = m_lastTime = 0;
    m_clockOffset = 0;
    m_lastIndexRefresh = 0;
    m_fileCreated.store(m_fd >= 0); // a muxer clip's file exists already
    m_lastVideoTime = 0;
    m_aviBase = m_aviNextFrame = 0;
    m_aviFirstWritten = false;
    m_aviAudioPosition = 0;
    // The writer reads the fields set above without a lock, so they have to be in place before
    // Resume. The thread must also be dropped when Resume fails, because Close would otherwise
    // wait for it to end.
    m_writer = std::make_unique<zk::WorkerThread>("ClipWriter", [this] { return WriterThread(); });
    m_open = true;
    if (!m_writer->Resume()) {
        m_writer.reset(); // never started: nothing to join
        return FailOpen(E_FAIL);
    }
    return S_OK;
}

HRESULT CMovieFile::Queue(std::unique_ptr<ClipQueueNode> node)
{
    // A queue lock not had in time drops the record.
    m_queue.Insert(std::move(node));
    return S_OK;
}

// Places a frame on the clip's timeline, then compresses it or converts it for the encoder and
// queues it. Dropped frames return S_OK and leave m_nextPosition unchanged; the next frame's place
// comes from its time, so a drop shows as a gap in the positions and does not shift later frames.
HRESULT CMovieFile::AddVideoFrame(const uint8_t* bits, uint32_t timeMs)
{
    if (!m_open || m_status.load() != 0 || !bits)
        return E_FAIL;

    // The first frame of a run sets the zero of its clock. For later ones the signed difference
    // keeps the order right when the 32-bit millisecond counter wraps: 5 after 0xFFFFFFF0 is 21 ms
    // later, not earlier.
    if (!m_runStarted) {
        m_runStarted = true;
        m_frameInRun = true;
        m_frameSinceOpen = true;
        m_firstTime = timeMs;
    } else if (int32_t(timeMs - m_lastTime) < 0) {
        return S_OK; // earlier than the last accepted frame
    }
    m_lastTime = timeMs;

    // The count grows in the writer thread, so frames still in the queue are not in it yet when
    // this test is made.
    if (m_isAvi && m_aviBytes.load() >= kAviByteLimit) {
        SetErrorText(QStringLiteral("AVI 1GB limitation"));
        return E_FAIL;
    }
    if (zk::ElapsedMs(timeMs, m_lastIndexRefresh) > kIndexRefreshMs) {
        m_peers.AddClip(m_path); // the clip list shows the growing clip
        m_lastIndexRefresh = timeMs;
    }

    // Time since the run began plus the clip length before it, so pauses vanish. At 40,000 us per
    // frame, 120 ms with no offset is position 3; after a pause at position 100 the offset is
    // 4,000 ms and the next run starts at position 100.
    const uint32_t elapsed = timeMs - m_firstTime + m_clockOffset;
    int32_t position = zk::MulDiv(int(elapsed), 1000, int(m_recordingIntervalUs));
    if (position < m_nextPosition) {
        // Time-lapse takes no second frame for a slot already filled.
        if (m_timeLapse)
            return S_OK;
        // The slot after the frame's own: a third frame in one slot takes
        // the second one's position again, and the AVI writer drops it.
        position += 1;
    }
    // Only the clip time is scaled; the position above comes from the real elapsed time. At a
    // scale of 0.25, 4,000 ms become 1,000 ms.
    const auto scaledTime = uint32_t(uint64_t(double(elapsed) * m_timeScale));
    // WMV leaves here, before the writer check, because such a clip has no writer thread and is
    // encoded in this call.
    if (m_isWmv)
        return WriteWmvFrame(bits, scaledTime, position);

    if (!m_writer)
        return E_FAIL;
    // A writer that falls behind costs frames instead of blocking the caller or letting memory
    // grow. The test comes before the conversion, so no work is spent on a frame that will be
    // dropped.
    if (m_queue.VideoNodes() >= zk::recording::ClipQueue::kMaxVideoNodes)
        return S_OK;

    std::unique_ptr<ClipQueueNode> node;
    try {
        node = std::make_unique<ClipQueueNode>();
        node->audio = 0;
        node->position = position;
        node->units = 1;
        node->size = int32_t(m_inputFormat->biSizeImage);
        node->flags = timeMs == m_firstTime ? zk::zkd::kFlagFirstOfRun : 0;
        node->time = scaledTime;
        // Only the conversion is done here; the encoding waits for the writer thread, so the size
        // is unknown and set to -1. The flag tells WriteNode that the node holds a picture and not
        // finished data.
        if (m_videoEncoder) {
            node->picture.reset(zk::codec::AllocEncoderPicture(m_videoEncoder));
            if (!node->picture)
                return S_OK;
            zk::codec::ConvertToEncoderPicture(node->picture.get(), m_videoEncoder, bits);
            node->flags |= zk::zkd::kFlagWriterEncoded;
            node->size = -1;
        } else if (m_compressor) {
            bool key = false;
            const int bytes = m_compressor->Compress(bits, m_nextPosition, m_frameBuffer, &key);
            if (bytes <= 0)
                return S_OK;
            node->data.assign(m_frameBuffer.begin(), m_frameBuffer.begin() + bytes);
            node->size = bytes;
            if (key)
                node->flags |= zk::zkd::kFlagKeyFrame;
        } else {
            return S_OK; // an H.264 clip whose encoder could not be opened
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Reached only by a frame that is about to be queued, so the slot of a dropped one can still
    // be taken by a later frame.
    m_nextPosition = position + 1;
    return Queue(std::move(node));
}

// Audio is timed by counting samples and not by a clock, so it stays gapless within a run however
// irregularly the blocks arrive.
HRESULT CMovieFile::AddAudio(const uint8_t* bytes, uint32_t length)
{
    if (m_isWmv) {
        if (m_status.load() != 0 || length == 0 || !bytes || !m_audioEncoder || !m_audioFormat)
            return E_FAIL;
        return WriteWmvAudio(bytes, length);
    }
    if (m_status.load() != 0 || length == 0 || !bytes || !m_writer || !m_audioFormat)
        return E_FAIL;
    // Only zkd has a record limit for audio; the other containers take a block of any length.
    if (int64_t(length) > m_clip.audioRecordCap && m_isZkd)
        return E_FAIL;
    const uint32_t blocks = length / m_audioFormat->nBlockAlign;
    if (!m_runStarted)
        return S_OK; // before the first frame of a run: not recorded, not counted
    const uint32_t rate = m_audioFormat->nSamplesPerSec;
    // Milliseconds of the samples before this block, rounded to the nearest: 1,000 samples at
    // 44,100 Hz are 22.7 ms and give 23. The 64-bit product keeps long clips from overflowing.
    const auto ms = uint32_t((uint64_t(m_audioSamples) * 1000 + rate / 2) / rate);

    std::unique_ptr<ClipQueueNode> node;
    try {
        node = std::make_unique<ClipQueueNode>();
        node->audio = 1;
        node->position = int32_t(m_audioSamples);
        node->units = int32_t(blocks);
        node->size = int32_t(length);
        node->flags = zk::zkd::kFlagAudio;
        node->time = ms;
        node->data.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    Queue(std::move(node));
    // Counted even if the queue dropped the record, so the blocks after it keep their place in
    // time.
    m_audioSamples += blocks;
    return S_OK;
}

void CMovieFile::Pause()
{
    if (!m_runStarted)
        return;
    if (m_audioFormat) {
        // In whole numbers: samples / rate > position x interval x 1e-6, and
        // the target floor(position x rate x interval x 1e-6), where floating
        // point would lose a sample at exact multiples.
        const uint64_t rate = m_audioFormat->nSamplesPerSec;
        const uint64_t interval = m_recordingIntervalUs;
        // First the video end is moved up until it covers the audio, then the audio is filled up
        // to it. With 8,000 Hz, 40,000 us and position 25, 8,100 samples reach past the 8,000 that
        // fit; position 26 gives a target of 8,320, so 220 samples of silence follow.
        while (uint64_t(m_audioSamples) * 1000000 > uint64_t(m_nextPosition) * interval * rate)
            ++m_nextPosition;
        const auto target = uint32_t(uint64_t(m_nextPosition) * rate * interval / 1000000);
        const uint16_t align = m_audioFormat->nBlockAlign;
        // 8-bit PCM is unsigned with its middle at 0x80; wider samples are signed and silent at 0.
        const uint8_t silence = m_audioFormat->wBitsPerSample == 8 ? 0x80 : 0;
        std::vector<uint8_t> block;
        while (m_audioSamples < target) {
            // Blocks of at most 200 ms keep the records small, and the lower bound of 1 keeps the
            // loop moving at rates below 5 Hz. A refused block has to end the loop, since
            // m_audioSamples would no longer grow.
            const uint32_t frames
                = std::min(target - m_audioSamples, std::max(uint32_t(rate / 5), 1u));
            block.assign(size_t(frames) * align, silence);
            if (AddAudio(block.data(), uint32_t(block.size())) != S_OK)
                break;
        }
    }
    // Must come after the padding: outside a run AddAudio returns S_OK without counting, and the
    // loop above would never end.
    m_runStarted = false;
    m_frameInRun = false;
    m_firstTime = m_lastTime = 0;
    m_clockOffset = uint32_t(zk::MulDiv(m_nextPosition, int(m_recordingIntervalUs), 1000));
}

void CMovieFile::RequestAbort()
{
    // Running or draining becomes aborting; a stored failure stays.
    int32_t state = m_status.load();
    // A failed exchange reloads the state, so a failure stored in between ends the loop instead of
    // being overwritten.
    while ((state == 0 || state == 1) && !m_status.compare_exchange_weak(state, 2)) { }
    m_queue.Wake();
}

// May be called at any time, also with nothing open or after a failed open. The writer is joined
// first because it uses the encoders, the muxer and the descriptor released below.
HRESULT CMovieFile::Close(bool abort)
{
    if (m_isWmv)
        FinishWmv();
    CloseReader();
    if (m_writer) {
        // A failure the writer stored, or an abort asked for, stays.
        int32_t running = 0;
        // Only a running clip changes state here. The wake-up that follows lets a writer waiting
        // on an empty queue notice the change.
        m_status.compare_exchange_strong(running, abort ? 2 : 1);
        m_queue.Wake();
        // Waits in rounds of one second for as long as the writer needs; giving up would free what
        // it still uses.
        while (!m_writer->Join(1000)) { }
        m_writer.reset();
    }
    m_queue.Clear();
    m_compressor.reset();
    FreeMuxer();
    zk::codec::CloseEncoder(m_videoEncoder, zk::CodecMutex());
    m_videoEncoder = nullptr;
    zk::codec::CloseEncoder(m_audioEncoder, zk::CodecMutex());
    m_audioEncoder = nullptr;
    if (m_fd >= 0) { // a muxer clip whose writer never ran
        ::close(m_fd);
        m_fd = -1;
    }
    m_frameBuffer = {};
    m_clipStart.clear();

    // Has to run after the descriptor is closed and before the path and the flags are cleared
    // below. A clip that never took a frame keeps the attributes it has.
    if (m_open && m_frameSinceOpen && m_fileCreated.load())
        ApplyCloseAttributes();

    m_framesPerSecond = 30.0;
    m_nextPosition = 0;
    m_audioSamples = 0;
    m_runStarted = m_frameInRun = m_frameSinceOpen = false;
    m_firstTime = m_lastTime = m_clockOffset = m_lastIndexRefresh = 0;
    m_isZkd = false;
    m_isAvi = false;
    m_aviBytes.store(0);
    m_open = false;
    m_audioFormat.reset();
    m_codecState.clear();
    m_inputFormat = nullptr;
    m_path.clear();
    return S_OK;
}

void CMovieFile::ApplyCloseAttributes()
{
    const auto current = zk::GetClipAttributes(m_path);
    if (!current)
        return;
    // The read-only bit comes from the file as it is now, so protection set while the clip was
    // being written survives; the other bits come from the open.
    const uint32_t attributes = (*current & zk::FILE_ATTRIBUTE_READONLY) | m_closeAttributes;
    zk::SetClipAttributes(m_path, attributes);
    IClipsPane* pane = m_peers.ClipsPane();
    if ((attributes & zk::FILE_ATTRIBUTE_ARCHIVE) && pane)
        pane->QueueFtpBackup(m_path);
    if (pane ? pane->IsInNewFolder(m_path) : IsInNewClipsFolder(m_path))
        m_peers.AddClip(m_path);
}

// --- Writer thread ---

QString CMovieFile::ErrorText() const
{
    std::lock_guard lock(m_errorLock);
    return m_errorText;
}

void CMovieFile::SetErrorText(const QString& text)
{
    std::lock_guard lock(m_errorLock);
    m_errorText = text.left(259);
}

void CMovieFile::SetWriteFailure()
{
    SetFailure(zk::TopBitError(zk::GetLastError()));
}

// The first failure wins, and an abort is not overwritten either: only 0 or 1 can change to the
// failure code.
void CMovieFile::SetFailure(HRESULT failure)
{
    int32_t running = 0;
    if (!m_status.compare_exchange_strong(running, failure)) {
        // Draining: the failure replaces the drain request and stops the thread.
        running = 1;
        m_status.compare_exchange_strong(running, failure);
    }
}

// Leaves m_fd open, locked and empty on success, and -1 on any failure. The lock lasts as long as
// the descriptor, so CloseClipFile also releases it.
bool CMovieFile::CreateClipFile()
{
    const QByteArray path = QFile::encodeName(m_path);
    // Not truncated yet: a protected clip must keep its bytes, and the check
    // needs the file open and locked so nobody else writes it meanwhile.
    m_fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return false;
    const auto attributes = zk::GetClipAttributes(m_path);
    if (!zk::LockForWriting(m_fd) || !attributes || (*attributes & zk::FILE_ATTRIBUTE_READONLY)
        || ::ftruncate(m_fd, 0) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

// Creates the file where that was left to this thread, then serves the queue until Next reports a
// stop. The outcome is left in m_status; the return value says nothing.
uint32_t CMovieFile::WriterThread()
{
    if (m_isZkd) {
        if (!CreateClipFile()) {
            m_status.store(E_ACCESSDENIED);
            return 0;
        }
        // Set before the first write, so that Close still applies the attributes to a file whose
        // start could not be written.
        m_fileCreated.store(true);
        if (!WriteAll(m_fd, m_clipStart.data(), m_clipStart.size()))
            SetWriteFailure();
        m_peers.AddClip(m_path);
        zk::SetClipAttributes(m_path, zk::FILE_ATTRIBUTE_NORMAL);
    } else if (m_isAvi) {
        if (!CreateAviClip()) {
            FinishMuxer();
            CloseClipFile();
            return 0;
        }
    } else if (m_muxer) {
        m_gather.reserve(kAudioGatherBytes);
        zk::SetClipAttributes(m_path, zk::FILE_ATTRIBUTE_NORMAL);
    }

    for (;;) {
        bool stop = false;
        std::unique_ptr<ClipQueueNode> node = m_queue.Next(m_status, &stop);
        if (stop)
            break;
        // Next may return without a node and without a stop; the loop then simply asks again.
        if (node)
            WriteNode(*node);
    }
    // Only a normal close gets the pictures the encoder still holds; after an abort or a failure
    // they are dropped.
    if (m_status.load() == 1)
        FlushEncoder();
    // The muxer goes first because what it writes at its end still needs the descriptor.
    FinishMuxer();
    CloseClipFile();
    m_gather = {};
    return 0;
}

void CMovieFile::CloseClipFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void CMovieFile::WriteNode(ClipQueueNode& node)
{
    if (m_writeHook)
        m_writeHook(node);
    if (node.flags & zk::zkd::kFlagWriterEncoded) {
        const int bytes
            = zk::codec::EncodeVideoFrame(node.picture.get(), m_videoEncoder, node.time);
        node.picture.reset();
        // The encoder may hold a picture back and give nothing yet. m_lastVideoTime then keeps its
        // value, so FlushEncoder counts on from the last picture that produced output.
        if (bytes <= 0)
            return; // the encoder gave nothing for this picture
        uint32_t flags = node.flags;
        if (m_videoEncoder->keyFrame)
            flags |= zk::zkd::kFlagKeyFrame;
        WritePayload(node, flags, node.time, m_videoEncoder->outputBuffer, bytes);
        m_lastVideoTime = node.time;
        return;
    }
    // An audio record carries the number of its first sample in the time field, where a video
    // record carries milliseconds.
    WritePayload(node, node.flags, node.audio ? uint32_t(node.position) : node.time,
        node.data.data(), int64_t(node.data.size()));
    if (!node.audio)
        m_lastVideoTime = node.time;
}

// Sends a finished payload to the clip's container. A clip that is neither zkd nor AVI and has no
// muxer falls through, and its records vanish here.
void CMovieFile::WritePayload(const ClipQueueNode& node, uint32_t flags, uint32_t time,
    const uint8_t* payload, int64_t length)
{
    if (m_payloadHook)
        m_payloadHook(node.audio != 0, flags, payload, size_t(length));
    if (m_isZkd)
        WriteRecord(flags, time, payload, length);
    else if (m_isAvi)
        WriteAviNode(node, flags, payload, length);
    else if (m_muxer && node.audio)
        WriteMuxerAudio(payload, length);
    else if (m_muxer)
        WriteMuxerVideo(flags, payload, length);
}

void CMovieFile::WriteRecord(uint32_t flags, uint32_t time, const uint8_t* payload, int64_t length)
{
    // Failure codes have the top bit set and are negative, while running, draining and aborting
    // are 0 to 2. Testing below 0 thus lets a draining clip write its remaining records.
    if (m_fd < 0 || m_status.load() < 0)
        return; // no file, or a failure stopped the writing
    // The header is made before anything is written, so an oversized record leaves no trace in the
    // file.
    const auto header = zk::zkd::EncodeRecord(m_clip, flags, time, length);
    if (!header)
        return; // larger than a record may be: dropped
    if (!WriteAll(m_fd, header->data(), header->size()) || !WriteAll(m_fd, payload, size_t(length)))
        SetWriteFailure();
}

void CMovieFile::FlushEncoder()
{
    if (!m_videoEncoder)
        return;
    // What the encoder still holds (B-frames) follows the last picture, one
    // frame interval apart.
    const uint32_t step = std::max<uint32_t>(1, (m_headerIntervalUs + 500) / 1000);
    uint32_t time = m_lastVideoTime;
    // Asks the encoder for one frame after another until it returns no more bytes.
    for (int bytes; (bytes = zk::codec::FlushEncoder(m_videoEncoder)) > 0;) {
        time += step;
        uint32_t flags = zk::zkd::kFlagWriterEncoded;
        if (m_videoEncoder->keyFrame)
            flags |= zk::zkd::kFlagKeyFrame;
        ClipQueueNode node;
        node.flags = flags;
        node.time = time;
        node.size = bytes;
        // AVI: the next frame of the stream.
        node.position = m_aviBase + m_aviNextFrame;
        WritePayload(node, flags, time, m_videoEncoder->outputBuffer, bytes);
    }
}
