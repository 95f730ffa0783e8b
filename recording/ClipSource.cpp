/*
 * Turns a clip into single BGRA pictures on one of two paths chosen at open: a ClipFrameReader in
 * m_reader, or m_file with m_decoder for zkd. A zkd read asks FindKeyFrame for the records leading
 * to the wanted one, passes them in turn through ReadRecord and DecodeRecord, drains the decoder
 * and converts the last picture. ReadRecord leaves m_currentPosition and m_readEnd behind, from
 * which the next step back or forward starts. An open closes the previous clip first and sets
 * m_open last, so a failed open leaves the object closed.
 */
#include "recording/ClipSource.h"

#include "app/MessageLog.h"
#include "platform/sync/Sync.h"
#include "recording/ClipFrameReader.h"
#include "recording/CodecLayer.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <QFileInfo>

#include <array>
#include <new>

using namespace zk;

namespace {

constexpr int kErrorLevel = 2;

void LogClipError(const QString& path, const QString& text)
{
    LogMessage(QFileInfo(path).fileName(), text, kErrorLevel);
}

} // namespace

namespace zk::clip {

std::optional<codec::CodecId> ZkdDecoderForFourCc(uint32_t fourcc)
{
    // The codes are compared exactly, so a lower-case "h264" finds no decoder.
    if (fourcc == zkd::FourCc("H264"))
        return codec::CodecId::H264;
    if (fourcc == zkd::FourCc("XVID"))
        return codec::CodecId::Mpeg4;
    if (fourcc == zkd::FourCc("MJPG"))
        return codec::CodecId::Mjpeg;
    return std::nullopt;
}

QString FourCcText(uint32_t fourcc)
{
    QString text;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte is the first letter: 0x34363248 gives "H264". Bytes from 0x80 up become
        // '?' whether char is signed (negative, below 0x20) or not (above 0x7F).
        const char c = char((fourcc >> (8 * i)) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? QChar(c) : QChar('?');
    }
    return text;
}

HRESULT OpenZkdFile(const QString& path, zkd::ZkdFileSource& file, zkd::ZkdClipInfo& clip)
{
    if (const int error = file.Open(path); error != 0)
        return TopBitError(Win32ErrorFromErrno(error));
    std::array<uint8_t, zkd::kMinFileBytes> start {};
    // A file too short for the smallest zkd start gives the end-of-file error without a log entry.
    if (file.ReadAt(0, start) < start.size())
        return TopBitError(ERROR_HANDLE_EOF);
    const zkd::ZkdParseResult parsed = zkd::ParseZkdClip(start, file.Length());
    if (!parsed.clip) {
        LogClipError(
            path, QStringLiteral("Cannot open the clip: ") + zkd::ZkdErrorText(parsed.error));
        return E_FAIL;
    }
    // The caller's clip is written only on success. The file stays open after a parse failure, and
    // the caller has to close it, as OpenZkd does through FailOpen.
    clip = *parsed.clip;
    return S_OK;
}

} // namespace zk::clip

// The mutex is held by reference: one passed in must outlive this object, whose destructor still
// closes the decoder under it.
CClipSource::CClipSource(RecursiveMutex* codecLock)
    : m_codecLock(codecLock ? *codecLock : CodecMutex())
{
}

CClipSource::~CClipSource()
{
    Close();
}

// Undoes a partly finished open. Close also clears m_path, so a message that needs the path has to
// be logged before this call.
HRESULT CClipSource::FailOpen(HRESULT result)
{
    Close();
    return result;
}

void CClipSource::SetFrameSize(int32_t width, int32_t height)
{
    m_frameRect = {0, 0, width, height};
    m_displayRect = m_frameRect;
    m_outputFormat = MakeRgb32Header(width, height);
}

HRESULT CClipSource::Open(const QString& path)
{
    // The suffix alone decides, in any case of letters; a zkd clip under another name goes to the
    // libav reader.
    if (QFileInfo(path).suffix().toLower() == QLatin1String("zkd"))
        return OpenZkd(path);
    Close();
    m_path = path;
    auto reader = std::make_unique<clip::ClipFrameReader>();
    QString error;
    const HRESULT hr = reader->Open(path, m_codecLock, &error);
    if (FAILED(hr)) {
        LogClipError(path, QStringLiteral("Cannot open the clip: ") + error);
        return FailOpen(hr);
    }
    const clip::StreamFacts& facts = reader->Facts();
    m_framesPerSecond = facts.framesPerSecond;
    m_customFrameRate = facts.customFrameRate;
    // A duration of 0 or less becomes 1, and RefreshLength replaces it only with a larger one.
    m_duration = std::max<int64_t>(1, facts.durationHns);
    m_hasAudio = facts.hasAudio;
    m_interlaced = facts.interlaced;
    SetFrameSize(facts.width, facts.height);
    // A clip without video keeps the frame rectangle that SetFrameSize has just set as its display
    // rectangle.
    if (facts.hasVideo)
        m_displayRect = facts.displayRect;
    m_inputFormat = m_outputFormat;
    m_reader = std::move(reader);
    m_open = true;
    return S_OK;
}

HRESULT CClipSource::OpenZkd(const QString& path)
{
    Close();
    m_path = path;
    m_file = std::make_unique<zkd::ZkdFileSource>();
    if (const HRESULT hr = clip::OpenZkdFile(path, *m_file, m_clip); FAILED(hr))
        return FailOpen(hr);
    m_firstRecord = m_clip.firstRecord;
    // Both positions start on the first record, so the first NextFrame gives the first frame,
    // while PreviousFrame finds nothing before it and fails.
    m_currentPosition = m_firstRecord;
    m_readEnd = m_firstRecord;
    m_hasAudio = m_clip.hasAudio;
    m_audioFormat = m_clip.audioFormat;
    m_inputFormat = m_clip.videoFormat;
    SetFrameSize(m_clip.Width(), m_clip.AbsHeight());
    m_framesPerSecond = clip::ZkdFramesPerSecond(m_clip.header.frameIntervalUs);
    // This needs m_inputFormat for the fourcc and m_frameRect for the picture size, so both are
    // set above.
    if (const HRESULT hr = OpenZkdDecoder(); FAILED(hr))
        return FailOpen(hr);
    m_fileEnd = m_file->Length();
    m_duration = zkd::ScanDuration(m_clip, *m_file);
    try {
        m_frameBuffer.resize(clip::kInitialFrameBufferBytes);
    } catch (const std::bad_alloc&) {
        return FailOpen(E_OUTOFMEMORY);
    }
    m_open = true;
    return S_OK;
}

HRESULT CClipSource::OpenZkdDecoder()
{
    const uint32_t fourcc = m_inputFormat.biCompression;
    const auto id = clip::ZkdDecoderForFourCc(fourcc);
    if (!id) {
        LogClipError(m_path,
            QStringLiteral("Cannot play a clip compressed as \"%1\"")
                .arg(clip::FourCcText(fourcc)));
        return E_FAIL;
    }
    m_decoder = codec::OpenVideoDecoder(
        m_frameRect.Width(), m_codecLock, *id, nullptr, 0, m_frameRect.Height());
    m_picture = av_frame_alloc();
    // If only one of the two was made, the Close in FailOpen releases it.
    if (!m_decoder || !m_picture) {
        LogClipError(m_path, QStringLiteral("Cannot open the decoder of the clip"));
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CClipSource::ReadRecord(int64_t position, uint32_t* length)
{
    zkd::ZkdRecord record;
    if (zkd::CheckRecordAt(m_clip, *m_file, position, &record) != zkd::RecordCheck::Valid)
        return E_FAIL;
    const uint32_t bytes = record.header.length;
    // The clip's caps bound the record, so the buffer never grows beyond them.
    const size_t grown = clip::GrownFrameBufferBytes(m_frameBuffer.size(), bytes);
    if (grown > m_frameBuffer.size()) {
        try {
            m_frameBuffer.resize(grown);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // The span limits the read to this record, as the buffer is usually larger and may hold bytes
    // of an earlier one. A short read, such as at a cut-off end, fails.
    if (m_file->ReadAt(record.PayloadPosition(), std::span(m_frameBuffer).first(bytes)) != bytes)
        return E_FAIL;
    // The positions move once the payload is read, before it is decoded. A record that then fails
    // to decode still counts as read, and NextFrame goes on behind it.
    m_currentPosition = position;
    m_readEnd = record.End();
    *length = bytes;
    return S_OK;
}

HRESULT CClipSource::DecodeRecord(uint32_t length, bool* gotPicture)
{
    int got = 0;
    const int used = codec::DecodeVideoPacket(int(length), m_frameBuffer.data(), m_decoder, &got);
    // The decoder has to take the whole payload; a part left over counts as damage.
    if (used < 0 || used != int(length))
        return E_FAIL;
    // No picture yet is not an error: the decoder may hold it back until DrainDecoder asks for it.
    if (got) {
        // av_frame_move_ref overwrites its target without releasing it, so the older picture is
        // unreferenced first or its buffers would leak.
        av_frame_unref(m_picture);
        av_frame_move_ref(m_picture, m_decoder->frame);
        *gotPicture = true;
    }
    return S_OK;
}

bool CClipSource::DrainDecoder(bool* gotPicture)
{
    AVCodecContext* context = m_decoder->context;
    // A null packet tells the decoder that no more input follows, so it gives out the pictures it
    // held back. The last one out replaces those before it and is the wanted frame.
    if (avcodec_send_packet(context, nullptr) >= 0) {
        while (avcodec_receive_frame(context, m_decoder->frame) >= 0) {
            av_frame_unref(m_picture);
            av_frame_move_ref(m_picture, m_decoder->frame);
            *gotPicture = true;
        }
    }
    // Every read starts again at a key frame.
    avcodec_flush_buffers(context);
    // This is also true when DecodeRecord already had a picture and draining added none.
    return *gotPicture;
}

HRESULT CClipSource::ReadFrameAt(int64_t position, uint8_t* destination, bool searchBackwards)
{
    if (!m_open || !m_decoder || !destination)
        return E_FAIL;
    const std::vector<int64_t> records = zkd::FindKeyFrame(m_clip, *m_file, position,
        searchBackwards ? zkd::SearchStart::Backward : zkd::SearchStart::Forward,
        zkd::SearchEnd::StopNearEnd);
    if (records.empty())
        return E_FAIL;
    // Clears what an earlier read left in the decoder, so its pictures cannot serve as references
    // for this one.
    avcodec_flush_buffers(m_decoder->context);
    av_frame_unref(m_picture);
    bool gotPicture = false;
    for (const int64_t record : records) {
        uint32_t length = 0;
        HRESULT hr = ReadRecord(record, &length);
        if (SUCCEEDED(hr))
            hr = DecodeRecord(length, &gotPicture);
        if (FAILED(hr)) {
            // The list is given up at the first bad record, since later pictures may depend on it.
            avcodec_flush_buffers(m_decoder->context);
            return hr;
        }
    }
    if (!DrainDecoder(&gotPicture))
        return E_FAIL;
    // The destination is first passed on here, after the whole list has been decoded.
    return ConvertPicture(destination);
}

HRESULT CClipSource::ConvertPicture(uint8_t* destination)
{
    const AVFrame* picture = m_picture;
    const int w = m_frameRect.Width();
    const int h = m_frameRect.Height();
    // Only a whole picture of the opened size is written.
    if (picture->width != w || picture->height != h || picture->format == AV_PIX_FMT_NONE
        || (picture->flags & AV_FRAME_FLAG_CORRUPT) || picture->decode_error_flags)
        return E_FAIL;
    // The scaler context goes in by address and stays in m_converter between reads until Close
    // frees it. Output sides of 0 mean the frame size.
    return clip::ConvertToBgra(
        &m_converter, picture, destination, m_flip, m_outputWidth, m_outputHeight);
}

void CClipSource::SetOutputSize(int width, int height)
{
    // Both sides must be above 0, otherwise both are reset: 640 x 0 gives the frame size again.
    const bool resized = width > 0 && height > 0;
    m_outputWidth = resized ? width : 0;
    m_outputHeight = resized ? height : 0;
    m_outputFormat = resized ? MakeRgb32Header(width, height)
                             : MakeRgb32Header(m_frameRect.Width(), m_frameRect.Height());
    // The libav reader keeps its own output size, while zkd reads take the members at each
    // conversion.
    if (m_reader)
        m_reader->SetOutputSize(m_outputWidth, m_outputHeight);
}

HRESULT CClipSource::SeekFraction(uint8_t* destination, double fraction)
{
    if (!m_open || !m_decoder)
        return E_FAIL;
    const int64_t position = clip::FractionPosition(m_firstRecord, m_fileEnd, fraction);
    // At fraction 1.0 the position is the file end, where no record starts, so the forward search
    // fails and the backward one below finds the last frame. The second try follows any other
    // failure too.
    const HRESULT hr = ReadFrameAt(position, destination, false);
    if (SUCCEEDED(hr))
        return hr;
    return ReadFrameAt(position, destination, true);
}

HRESULT CClipSource::ReadFrameAtTime(uint8_t* destination, int64_t timeHns)
{
    if (!m_open)
        return E_FAIL;
    if (m_reader)
        return m_reader->ReadFrameAtTime(timeHns, destination, m_flip);
    // Time is mapped to bytes as if the data were spread evenly: half the duration seeks to the
    // middle of the byte range, whatever time the record there has. A negative time ends at the
    // first record.
    return SeekFraction(destination, double(timeHns) / double(std::max<int64_t>(1, m_duration)));
}

HRESULT CClipSource::NextFrame(uint8_t* destination)
{
    // Starting from m_currentPosition instead would find the same record again.
    return ReadFrameAt(m_readEnd, destination, false);
}

HRESULT CClipSource::PreviousFrame(uint8_t* destination)
{
    // The backward search takes only records before the position, so the current one is not
    // returned again.
    return ReadFrameAt(m_currentPosition, destination, true);
}

double CClipSource::Fraction() const
{
    // For a clip on the libav reader the positions stay 0, an empty range, so this gives 0.
    return clip::PositionFraction(m_currentPosition, m_firstRecord, m_fileEnd);
}

bool CClipSource::RefreshLength()
{
    if (m_open && m_reader) {
        const int64_t duration = m_reader->RefreshDuration();
        if (duration <= m_duration)
            return false;
        m_duration = duration;
        return true;
    }
    if (!m_open || !m_file)
        return false;
    const int64_t end = m_file->RefreshLength();
    // An unchanged or shorter file keeps the old end and spares the duration scan. After growth
    // m_readEnd still stands, so NextFrame can go on into the new records.
    if (end <= m_fileEnd)
        return false;
    m_fileEnd = end;
    m_duration = zkd::ScanDuration(m_clip, *m_file);
    return true;
}

// May run on a closed or half-opened object: the pointers are tested first or go to libav calls
// that accept null.
void CClipSource::Close()
{
    if (m_reader)
        m_reader->Close(m_codecLock);
    m_reader.reset();
    if (m_decoder)
        codec::CloseDecoder(m_codecLock, m_decoder);
    m_decoder = nullptr;
    av_frame_free(&m_picture);
    sws_freeContext(m_converter);
    m_converter = nullptr;
    m_outputWidth = 0;
    m_outputHeight = 0;
    m_file.reset();
    m_frameBuffer = {};
    m_clip = {};
    m_path.clear();
    m_framesPerSecond = clip::kDefaultFramesPerSecond;
    m_customFrameRate = 0;
    m_duration = 0;
    m_hasAudio = false;
    m_interlaced = true;
    // Since an open runs Close first, SetFlip lasts only when called after opening.
    m_flip = true;
    m_audioFormat = {};
    m_frameRect = {};
    m_displayRect = {};
    m_inputFormat = {};
    m_outputFormat = {};
    m_currentPosition = 0;
    m_fileEnd = 0;
    m_firstRecord = 0;
    m_readEnd = 0;
    m_open = false;
}
