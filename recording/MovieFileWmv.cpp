// WMV clips: libavformat's "asf" muxer with a Windows Media video encoder
// (wmv2, or wmv1 by the profile) and Windows Media Audio, writing through the
// clip's locked descriptor like the other muxer outputs. Frames and audio are
// encoded and written in the caller's thread; no writer thread runs. Sample
// times are milliseconds, the muxer's time base.

#include "app/MessageLog.h"
#include "platform/errors/Errors.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"
#include "recording/CodecLayer.h"
#include "recording/MovieFile.h"
#include "recording/WmProfile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace zk;

namespace {

// Half a second. Silent clips at or above this interval get a time scale, and the encoder is never
// told a longer frame interval, so its rate stays at 2 frames a second or more.
constexpr uint32_t kSlowClipIntervalUs = 500000;
const QString kLogSource = QStringLiteral("WMEncoder");

codec::CodecId VideoCodecId(const char* name)
{
    return std::strcmp(name, "wmv1") == 0 ? codec::CodecId::Wmv1 : codec::CodecId::Wmv2;
}

codec::CodecId AudioCodecId(const char* name)
{
    return std::strcmp(name, "wmav1") == 0 ? codec::CodecId::Wmav1 : codec::CodecId::Wmav2;
}

void LogStep(HRESULT result, const char* step)
{
    // Eight hex digits with leading zeros; the unsigned cast keeps a failure code from printing as
    // a negative number, so E_FAIL reads 80004005.
    LogMessage(kLogSource,
        QStringLiteral("%1 = %2")
            .arg(uint32_t(result), 8, 16, QChar(u'0'))
            .arg(QLatin1String(step)),
        1);
}

} // namespace

HRESULT CMovieFile::OpenWmv(const QString& path, const zk::BITMAPINFOHEADER* inputFormat,
    const WAVEFORMATEX* audioFormat, uint32_t cameraIntervalUs, int audioOffsetMs,
    const zk::wm::WmProfile* profile, uint32_t closeAttributes, uint32_t recordingIntervalUs)
{
    Close(true);
    if (!inputFormat || recordingIntervalUs == 0 || path.isEmpty() || !profile)
        return E_FAIL;
    m_status.store(0);
    SetErrorText({});
    m_recordingIntervalUs = recordingIntervalUs;
    m_cameraIntervalUs = cameraIntervalUs;
    m_closeAttributes = closeAttributes;
    m_wmAudioOffsetMs = audioOffsetMs;
    m_path = path;
    m_inputFormat = inputFormat;
    m_timeScale = 1.0;
    m_audioSamples = 0;
    m_nextPosition = 0;
    m_firstTime = m_lastTime = 0;
    m_clockOffset = 0;
    m_runStarted = m_frameInRun = m_frameSinceOpen = false;
    m_timeLapse = cameraIntervalUs != recordingIntervalUs;
    // A format with cbSize 0 counts as no audio at all, and the clip is then opened as a silent
    // one.
    const bool hasAudio = audioFormat && audioFormat->cbSize != 0;
    // Slow silent clips get a shorter time line. An interval of 1000000 us gives a scale of 0.5,
    // or 0.05 for a time lapse, so the rate computed below is 2 or 20 frames a second whatever the
    // interval was. Clips with audio keep 1.0.
    if (!hasAudio && recordingIntervalUs >= kSlowClipIntervalUs)
        m_timeScale = (m_timeLapse ? 50000.0 : 500000.0) / recordingIntervalUs;
    m_framesPerSecond = 1000000.0 / (m_timeScale * recordingIntervalUs);

    // The writer sees an interval of at most 500000 us: 40000 stays and gives 25 frames a second,
    // while 2000000 is cut to 500000.
    const HRESULT hr = SetupWmWriter(path, inputFormat, hasAudio ? audioFormat : nullptr,
        std::min(recordingIntervalUs, kSlowClipIntervalUs), *profile);
    if (FAILED(hr)) {
        // A failed setup can leave the muxer or an encoder behind in the members, so the clip is
        // closed before the error goes out.
        Close(true);
        return hr;
    }
    m_isWmv = true;
    m_open = true;
    return S_OK;
}

HRESULT CMovieFile::SetupWmWriter(const QString& path, const zk::BITMAPINFOHEADER* inputFormat,
    const WAVEFORMATEX* audioFormat, uint32_t frameIntervalUs, const zk::wm::WmProfile& profile)
{
    const QByteArray file = QFile::encodeName(path);
    if (avformat_alloc_output_context2(&m_muxer, nullptr, "asf", file.constData()) < 0) {
        LogStep(E_OUTOFMEMORY, "WMCreateWriter");
        return E_OUTOFMEMORY;
    }
    if (!OpenClipFileForMuxer()) {
        const HRESULT hr = TopBitError(GetLastError());
        LogStep(hr, "pSinkAdvanced->Open(");
        return hr;
    }
    zk::SetClipAttributes(m_path, zk::FILE_ATTRIBUTE_NORMAL);
    if (!OpenIoContext())
        return E_OUTOFMEMORY;

    // Video: the profile's size (the input's when none is set), described at
    // the frame interval's rate.
    codec::WmVideoRequest video;
    video.id = VideoCodecId(wm::VideoEncoderName(profile));
    video.sourceWidth = inputFormat->biWidth;
    video.sourceHeight = std::abs(inputFormat->biHeight);
    const bool scaled = profile.width > 0 && profile.height > 0;
    video.width = scaled ? profile.width : video.sourceWidth;
    video.height = scaled ? profile.height : video.sourceHeight;
    video.framesPerSecond = 1000000.0 / frameIntervalUs;
    video.bitRate = profile.videoBitRate;
    video.bufferMs = profile.videoBufferMs;
    video.quality = profile.quality;
    // Whole frames between key frames, at least one: 8 seconds at 25 frames a second give 200,
    // while 0.1 second at 2 rounds to 0 and becomes 1.
    video.gop = std::max(1, int(std::lround(profile.keyFrameSeconds * video.framesPerSecond)));
    m_videoEncoder = codec::OpenWmVideoEncoder(m_muxer, CodecMutex(), video);
    if (!m_videoEncoder) {
        LogStep(E_FAIL, "a->m_pVideoProps->SetMediaType(");
        return E_FAIL;
    }

    // Audio only with both an audio stream in the profile and a clip format:
    // encoded at the clip's rate and channels.
    m_audioFormat.reset();
    if (audioFormat && profile.streams > 1) {
        m_audioFormat = zk::zkd::WaveFormatEx {audioFormat->wFormatTag, audioFormat->nChannels,
            audioFormat->nSamplesPerSec, audioFormat->nAvgBytesPerSec, audioFormat->nBlockAlign,
            audioFormat->wBitsPerSample, audioFormat->cbSize};
        const int rate = int(audioFormat->nSamplesPerSec);
        const int channels = audioFormat->nChannels;
        const int bitRate = wm::AudioBitRate(profile, rate, channels);
        if (zk::zkd::IsUsableAudioFormat(*m_audioFormat)) {
            // The bit rate is passed in units of 1024, rounded up: 32000 gives 32.
            m_audioEncoder = codec::OpenAudioEncoder(m_muxer, CodecMutex(),
                AudioCodecId(wm::AudioEncoderName(profile)), rate, audioFormat->wBitsPerSample,
                channels, (bitRate + 1023) / 1024);
        }
        if (!m_audioEncoder) {
            m_audioFormat.reset();
            LogStep(E_FAIL, "pAudioProps->SetMediaType()");
            return E_FAIL;
        }
        m_gather.reserve(kAudioGatherBytes);
    }
    m_muxerAudioShift = 0;
    m_wmAudioStarted = false;

    // The streams have to exist by now, and writing the header may change their time bases, so
    // WriteWmvAudio reads the stream's time base later instead of assuming one.
    const int result = avformat_write_header(m_muxer, nullptr);
    if (!CheckMuxerResult(result, false, -1, 0)) {
        const HRESULT hr = m_status.load() < 0 ? HRESULT(m_status.load()) : E_FAIL;
        LogStep(hr, "a->m_pWMWriter->BeginWriting(");
        return hr;
    }
    m_muxerHeaderWritten = true;
    m_peers.AddClip(m_path); // the clip list shows the growing clip
    return S_OK;
}

HRESULT CMovieFile::WriteWmvFrame(const uint8_t* bits, uint32_t scaledTime, int32_t position)
{
    // Zero bytes is no failure: the encoder took the picture and has nothing to hand out yet.
    const int bytes = codec::EncodeWmVideoFrame(m_videoEncoder, bits, int64_t(scaledTime));
    if (bytes < 0) {
        SetFailure(E_FAIL);
        return E_FAIL;
    }
    if (bytes > 0) {
        WriteMuxerVideo(
            m_videoEncoder->keyFrame ? zkd::kFlagKeyFrame : 0, m_videoEncoder->outputBuffer, bytes);
    }
    // The write's outcome is read from m_status. A negative value is passed on as it is, a
    // positive one becomes E_FAIL.
    const int32_t status = m_status.load();
    if (status != 0)
        return status < 0 ? HRESULT(status) : E_FAIL;
    m_nextPosition = position + 1;
    return S_OK;
}

HRESULT CMovieFile::WriteWmvAudio(const uint8_t* bytes, uint32_t length)
{
    const uint32_t rate = m_audioFormat->nSamplesPerSec;
    const uint32_t blocks = length / m_audioFormat->nBlockAlign;
    // The time of the block's first sample, from the samples counted before it: 4000 earlier
    // samples at 8000 Hz give 500 ms. Skipped blocks are counted too, or the time would not reach
    // the offset.
    const int64_t ms = int64_t(m_audioSamples) * 1000 / rate;
    m_audioSamples += blocks;
    // With an offset of -300, blocks starting before 300 ms are dropped whole.
    if (m_wmAudioOffsetMs < 0 && ms < -int64_t(m_wmAudioOffsetMs))
        return S_OK; // before the offset is reached: skipped
    if (!m_wmAudioStarted) {
        // The encoder counts samples from the first block it takes.
        m_wmAudioStarted = true;
        // The encoder dates its packets back by its look-ahead (initial
        // padding); the block's own time is put back.
        const AVCodecContext* c = m_audioEncoder->context;
        // With an offset of -300 and a first block at 320 ms the shift starts at 20, and a padding
        // of 2048 samples at 44100 Hz adds 46 in milliseconds.
        m_muxerAudioShift = m_wmAudioOffsetMs + ms
            + av_rescale_q(c->initial_padding, AVRational {1, c->sample_rate},
                m_audioEncoder->stream->time_base);
    }
    WriteMuxerAudio(bytes, int64_t(length));
    const int32_t status = m_status.load();
    return status == 0 ? S_OK : status < 0 ? HRESULT(status) : E_FAIL;
}

void CMovieFile::FinishWmv()
{
    // After a failure nothing more is encoded; the encoders are drained only into a clip that is
    // still good.
    if (m_muxerHeaderWritten && m_status.load() == 0) {
        // What the encoders still hold, then the index and the header's sizes.
        for (int bytes; (bytes = codec::FlushEncoder(m_videoEncoder)) > 0;) {
            WriteMuxerVideo(m_videoEncoder->keyFrame ? zkd::kFlagKeyFrame : 0,
                m_videoEncoder->outputBuffer, bytes);
        }
        FlushAudioEncoder();
    }
    if (m_muxerHeaderWritten) {
        // The trailer is due once a header was written, even after a failure, since it also frees
        // what the muxer allocated for it. Clearing the flag keeps it from being written twice.
        const int result = av_write_trailer(m_muxer);
        m_muxerHeaderWritten = false;
        CheckMuxerResult(result, false, -1, 0);
    }
    // The buffered bytes go out first, the state is checked after that, and the file is closed
    // last.
    if (m_io)
        avio_flush(m_io);
    CheckMuxerResult(0, false, -1, 0);
    CloseClipFile();
    m_gather = {};
    m_isWmv = false;
}
