/*
 * Opens a clip by its suffix and reads single frames from it by number. AVI clips go through
 * m_movie and all others through m_source; a zkd clip is also scanned once for its video records,
 * whose positions become the frame numbers. OpenRead settles m_avi, m_zkd and the frame count,
 * which ReadFrame then relies on to choose its way of reading. Close returns all of this to the
 * empty state, and failed opens end there too.
 */
#include "remote/ClipReader.h"

#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"

#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cmath>

using namespace zk;

HRESULT CClipReader::OpenRead(const QString& path)
{
    // Clears m_path as well, so `path` must not be the reference that Path() returns.
    Close();
    const QString suffix = QFileInfo(path).suffix();
    m_avi = suffix.compare(QLatin1String("avi"), Qt::CaseInsensitive) == 0;
    const HRESULT hr = m_avi ? m_movie.OpenRead(path) : m_source.Open(path);
    if (FAILED(hr)) {
        Close();
        return hr;
    }
    m_zkd = suffix.compare(QLatin1String("zkd"), Qt::CaseInsensitive) == 0;
    if (m_avi) {
        m_frameCount = m_movie.FrameCount();
    } else if (m_zkd) {
        if (!ListZkdFrames(path)) {
            Close();
            return E_FAIL;
        }
        m_frameCount = int64_t(m_records.size());
    } else {
        const double fps = m_source.FramesPerSecond();
        // Duration counts 100 ns units: 100,000,000 at 25 fps is 250 frames. A clip too short for
        // one frame still counts as one.
        const double frames = double(m_source.Duration()) * fps / 1e7;
        m_frameCount = std::max<int64_t>(1, std::llround(frames));
    }
    const BITMAPINFOHEADER& format = OutputFormat();
    if (m_frameCount <= 0 || format.biWidth <= 0 || format.biHeight == 0
        || format.biSizeImage == 0) {
        Close();
        return E_FAIL;
    }
    m_path = path;
    return S_OK;
}

bool CClipReader::ListZkdFrames(const QString& path)
{
    zkd::ZkdFileSource file;
    if (file.Open(path) != 0)
        return false;
    std::array<uint8_t, zkd::kMinFileBytes> start {};
    if (file.ReadAt(0, start) < start.size())
        return false;
    const zkd::ZkdParseResult parsed = zkd::ParseZkdClip(start, file.Length());
    if (!parsed.clip)
        return false;
    const zkd::ZkdClipInfo clip = *parsed.clip;
    zkd::ZkdRecordIterator records(clip, file, clip.firstRecord);
    zkd::ZkdRecord record;
    while (m_records.size() < kMaxFrames) {
        const zkd::ZkdRecordIterator::Step step = records.Next(record);
        if (step == zkd::ZkdRecordIterator::Step::End)
            break;
        if (step == zkd::ZkdRecordIterator::Step::NoMagic) {
            // Damaged data between records is skipped; the listing ends, keeping what it has, when
            // no further record is found.
            if (!records.Resync())
                break;
            continue;
        }
        if (zkd::IsSearchVideo(record.header.flags))
            m_records.push_back(record.position);
    }
    return !m_records.empty();
}

void CClipReader::Close()
{
    m_source.Close();
    m_movie.Close(true);
    m_avi = false;
    m_records.clear();
    m_path.clear();
    m_zkd = false;
    m_frameCount = 0;
    m_currentFrame = 0;
}

int64_t CClipReader::FrameAtPosition(int64_t payloadPosition) const
{
    // The last record that starts at or before the position.
    const auto after = std::upper_bound(m_records.begin(), m_records.end(), payloadPosition);
    // The search needs m_records in ascending order. With records at 100, 500 and 900, position
    // 600 gives frame 1, and 50 is clamped to frame 0.
    return std::max<int64_t>(0, int64_t(after - m_records.begin()) - 1);
}

HRESULT CClipReader::ReadFrame(int64_t frame, uint8_t* destination)
{
    if (frame < 0 || frame >= m_frameCount || !destination)
        return E_FAIL;
    HRESULT hr = E_FAIL;
    if (m_avi) {
        hr = m_movie.ReadFrame(int32_t(frame), destination);
    } else if (m_zkd) {
        hr = m_source.ReadFrameAt(m_records[size_t(frame)], destination, false);
    } else {
        // The middle of the frame's display interval.
        const double fps = std::max(0.001, m_source.FramesPerSecond());
        // Frame 3 at 25 fps is shown from 0.12 to 0.16 s and is asked for at 0.14 s, so rounding
        // cannot slip to a neighbour. The floor on fps avoids a division by zero.
        hr = m_source.ReadFrameAtTime(destination, int64_t((double(frame) + 0.5) * 1e7 / fps));
    }
    if (SUCCEEDED(hr))
        m_currentFrame = frame;
    return hr;
}
