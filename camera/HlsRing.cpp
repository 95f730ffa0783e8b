/*
 * Keeps a camera's recent stream segments and serves them as playlist lines and bytes. A request
 * goes through Touch, which calls Next when no writer runs; Next moves the ring on by one segment
 * and shifts the current writer to the previous slot. WritePlaylist and Get read the same deque
 * under the shared semaphore, and once requests have ceased for long enough Next empties it.
 */
#include "camera/HlsRing.h"

namespace zk::hls {

QByteArray PlaylistHead()
{
    return QByteArrayLiteral("#EXTM3U\r\n#EXT-X-ALLOW-CACHE:NO\r\n#EXT-X-TARGETDURATION:5\r\n");
}

HlsRing::HlsRing(zk::Semaphore& lock, zk::Clock& clock)
    : makeWriter([] { return std::make_unique<CTsMuxer>(); })
    , m_lock(lock)
    , m_clock(clock)
{
}

HlsRing::~HlsRing()
{
    StopLocked();
}

void HlsRing::Touch(const HlsSource& source)
{
    zk::SemaphoreGuard guard(m_lock);
    m_source = source;
    // Set before Next runs, which would otherwise still see the old gap and stop the ring.
    m_lastRequest = m_clock.NowMs32();
    // A writer that did not open (or whose worker ended) counts as none, so
    // a failed open is tried again at the next request.
    if (!writer || !writer->Running())
        Next();
}

void HlsRing::Next()
{
    // The unsigned difference stays right when the 32-bit clock wraps.
    if (m_clock.NowMs32() - m_lastRequest >= kIdleStopMs) {
        StopLocked();
        return;
    }
    auto segment = std::make_shared<HlsSegment>();
    // Trimming to 13 before the push leaves at most 14 entries: 13 older ones and the new one.
    while (m_entries.size() > size_t(kFinishedSegments))
        m_entries.pop_front();
    if (writer) {
        writer->Finish();
        if (previous)
            previous->Close();
        previous = std::move(writer);
    }
    writer = makeWriter ? makeWriter() : nullptr;
    if (!writer)
        return;
    const zk::HRESULT hr = writer->Open(m_source, segment, &m_timeline);
    if (hr < 0) {
        LogOpenFailure(hr);
        return;
    }
    m_failureLogged = false;
    // Only an opened segment takes a number, so the held numbers have no gaps and the playlist's
    // single sequence number fits them.
    m_entries.push_back({++m_counter, std::move(segment)});
}

void HlsRing::LogOpenFailure(zk::HRESULT hr)
{
    const uint32_t now = m_clock.NowMs32();
    if (m_failureLogged && now - m_lastFailureLog < kFailureLogMs)
        return;
    m_failureLogged = true;
    m_lastFailureLog = now;
    const QString text = QString::asprintf("%08x = CTsMuxer::Open", unsigned(hr));
    if (log)
        log(text);
}

void HlsRing::WritePlaylist(QString& out, const QString& displayName, const QString& host,
    const QString& portSuffix, const QString& shortName)
{
    zk::SemaphoreGuard guard(m_lock);
    if (m_entries.empty())
        return;
    out += QStringLiteral("#EXT-X-MEDIA-SEQUENCE:%1\r\n").arg(m_entries.front().number);
    // The newest entry may still be written to and is left out; with one entry held, only the
    // sequence line is added.
    for (size_t i = 0; i + 1 < m_entries.size(); ++i) {
        // Joined piece by piece: a name may itself hold "%1".
        out += QStringLiteral("#EXTINF:5,") + displayName + QStringLiteral("\r\nhttp://") + host
            + portSuffix + QStringLiteral("/h264/") + shortName + u'/'
            + QString::number(m_entries[i].number) + QStringLiteral(".ts\r\n");
    }
}

std::optional<QByteArray> HlsRing::Get(uint32_t number)
{
    zk::SemaphoreGuard guard(m_lock);
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (it->number == number)
            return it->segment->Read();
    }
    return std::nullopt;
}

void HlsRing::Stop()
{
    zk::SemaphoreGuard guard(m_lock);
    StopLocked();
}

void HlsRing::StopLocked()
{
    if (writer)
        writer->Close();
    if (previous)
        previous->Close();
    writer.reset();
    previous.reset();
    m_entries.clear();
    m_timeline = {};
}

} // namespace zk::hls
