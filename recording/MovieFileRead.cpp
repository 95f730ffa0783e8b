// Opening a clip for reading frame by frame: a JPEG picture is one frame; an
// AVI clip passes the RIFF structure check first and is read by its index
// (frame n is sample n, decoded from its key frame); an AVI without an index
// and every other clip are read through the embedded clip source, frame n
// being the frame shown at (n + 0.5) / frames per second.

#include "platform/media/JpegDecoder.h"
#include "platform/sync/Sync.h"
#include "recording/AviIndexReader.h"
#include "recording/ClipSource.h"
#include "recording/ClipSourceRules.h"
#include "recording/MovieFile.h"
#include "recording/RiffCheck.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace zk;

namespace {

// Every reader bounds its frames to clip::IsClipFrameSize, so the 32-bit
// frame fits biSizeImage.
BITMAPINFOHEADER FrameHeader(int width, int height)
{
    BITMAPINFOHEADER h = MakeRgb32Header(width, height);
    h.biSizeImage = uint32_t(int64_t(width) * int64_t(height) * 4);
    return h;
}

} // namespace

HRESULT CMovieFile::OpenRead(const QString& path)
{
    Close(true);
    const QString kind = path.right(3).toLower();
    HRESULT hr = S_OK;
    if (kind == u"jpg")
        hr = OpenJpeg(path);
    else if (kind == u"avi" && FAILED(hr = recording::CheckRiffStructure(path)))
        return hr;
    // An AVI without an index (its writer was killed) is read by scanning.
    if (kind == u"avi" && SUCCEEDED(OpenAvi(path)))
        hr = S_OK;
    else if (kind != u"jpg")
        hr = OpenClipSource(path);
    if (FAILED(hr)) {
        CloseReader();
        return hr;
    }
    m_frameCount = std::max(m_frameCount, 1);
    m_lastReadFrame = -1;
    m_open = true;
    m_reading = true;
    return S_OK;
}

HRESULT CMovieFile::OpenJpeg(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return recording::kFileCorrupt;
    const QByteArray bytes = file.readAll();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    jpeg::PictureSize size;
    if (!jpeg::QuerySize(data, size_t(bytes.size()), size))
        return recording::kFileCorrupt;
    // The header's size is whatever the file claims: a picture larger than
    // any clip frame is refused before its frame is allocated.
    if (!clip::IsClipFrameSize(size.width, size.height))
        return recording::kFileCorrupt;
    try {
        m_jpegPixels.assign(size_t(size.width) * size_t(size.height) * 4, 0);
    } catch (const std::bad_alloc&) {
        return recording::kFileCorrupt;
    }
    if (jpeg::Decode(data, size_t(bytes.size()), size, m_jpegPixels.data(), ptrdiff_t(size.width) * 4,
            jpeg::RowOrder::BottomUp)
        == jpeg::DecodeResult::Error) {
        m_jpegPixels = {};
        return recording::kFileCorrupt;
    }
    m_readHeader = FrameHeader(size.width, size.height);
    m_framesPerSecond = 1.0;
    m_frameCount = 1;
    m_durationHns = 10000000;
    m_hasAudio = false;
    return S_OK;
}

HRESULT CMovieFile::OpenClipSource(const QString& path)
{
    m_source = std::make_unique<CClipSource>();
    const HRESULT hr = m_source->Open(path);
    if (FAILED(hr))
        return hr;
    const BITMAPINFOHEADER& out = m_source->OutputFormat();
    m_readHeader = FrameHeader(out.biWidth, std::abs(out.biHeight));
    m_framesPerSecond = m_source->FramesPerSecond();
    m_durationHns = m_source->Duration();
    m_hasAudio = m_source->HasAudio();
    m_frameCount = int32_t(m_framesPerSecond * double(m_durationHns) * 1e-7);
    return S_OK;
}

HRESULT CMovieFile::OpenAvi(const QString& path)
{
    auto reader = std::make_unique<recording::AviIndexReader>();
    const HRESULT hr = reader->Open(path, CodecMutex());
    if (FAILED(hr))
        return hr;
    m_readHeader = FrameHeader(reader->Width(), reader->Height());
    m_framesPerSecond = reader->FramesPerSecond();
    m_durationHns = reader->DurationHns();
    m_hasAudio = reader->HasAudio();
    m_frameCount = reader->FrameCount();
    m_avi = std::move(reader);
    return S_OK;
}

int CMovieFile::AviDecodeCallsForTesting() const
{
    return m_avi ? m_avi->DecodeCalls() : 0;
}

int32_t CMovieFile::StepFrame(int32_t n, bool forward) const
{
    if (m_avi)
        return forward ? m_avi->NextPicture(n) : m_avi->PreviousPicture(n);
    const int32_t next = forward ? n + 1 : n - 1;
    return next >= 0 && next < m_frameCount ? next : -1;
}

bool CMovieFile::RefreshLength()
{
    if (!m_reading || !m_source || !m_source->RefreshLength())
        return false;
    m_durationHns = m_source->Duration();
    m_frameCount
        = std::max(m_frameCount, int32_t(m_framesPerSecond * double(m_durationHns) * 1e-7));
    return true;
}

HRESULT CMovieFile::ReadFrame(int32_t n, uint8_t* destination)
{
    if (!m_reading || !destination)
        return E_FAIL;
    if (m_avi) {
        const HRESULT hr = m_avi->ReadFrame(n, destination, true);
        m_lastReadFrame = n;
        return hr;
    }
    if (!m_jpegPixels.empty()) {
        std::memcpy(destination, m_jpegPixels.data(), m_jpegPixels.size());
        return S_OK;
    }
    if (!m_source || !(m_framesPerSecond > 0))
        return E_FAIL;
    m_lastReadFrame = n;
    // A frame that cannot be read leaves the destination as it was.
    const auto time = int64_t((n + 0.5) / m_framesPerSecond * 10000000.0);
    return m_source->ReadFrameAtTime(destination, time);
}

void CMovieFile::CloseReader()
{
    m_source.reset();
    m_avi.reset();
    m_jpegPixels = {};
    m_readHeader = {};
    m_frameCount = 1;
    m_durationHns = 0;
    m_hasAudio = false;
    m_lastReadFrame = -1;
    m_reading = false;
}
