#pragma once
// A camera's HLS ring: a short run of transport stream segments of about
// five seconds, cut from the camera's frames while players keep asking for
// the playlist. The last segment is the open one (being written); at most
// kFinishedSegments finished ones are held before it. Numbers keep rising
// across restarts of the ring.
//
// Threading: every member runs under the client-list semaphore given to the
// constructor (the engine's), which Touch, WritePlaylist, Get and Stop take
// themselves and Next expects held. The writers' workers never take it.

#include "camera/TsMuxer.h"
#include "platform/clock/Clock.h"
#include "platform/sync/Sync.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace zk::hls {

// The playlist's head: "#EXTM3U", no caching, the target duration.
QByteArray PlaylistHead();

class HlsRing {
public:
    static constexpr int kFinishedSegments = 13;
    // With no request for this long the ring stops at the next switch.
    static constexpr uint32_t kIdleStopMs = 9000;
    // Open failures are logged at most this often.
    static constexpr uint32_t kFailureLogMs = 60000;

    HlsRing(zk::Semaphore& lock, zk::Clock& clock);
    ~HlsRing();
    HlsRing(const HlsRing&) = delete;
    HlsRing& operator=(const HlsRing&) = delete;

    // Makes each segment's writer; tests give fakes.
    std::function<std::unique_ptr<CTsMuxer>()> makeWriter;
    // Writes a line to the program's log.
    std::function<void(const QString& text)> log;

    // A playlist or segment request: records its time and, when no writer
    // runs, opens the next segment for `source`.
    void Touch(const HlsSource& source);
    // Ends the open segment and opens the next; with no request for
    // kIdleStopMs it stops the ring instead. The caller holds the lock.
    void Next();
    // Appends the sequence and segment lines of the playlist.
    void WritePlaylist(QString& out, const QString& displayName, const QString& host,
        const QString& portSuffix, const QString& shortName);
    // The bytes of a held segment (the open one: its whole packets so far).
    std::optional<QByteArray> Get(uint32_t number);
    // Closes both writers and frees every segment; the counter and the last
    // request time stay.
    void Stop();

    // The writer being fed and the one before it, which the camera thread
    // retires once its worker has ended. Under the lock.
    std::unique_ptr<CTsMuxer> writer;
    std::unique_ptr<CTsMuxer> previous;

    // The number of the newest segment (takes the lock).
    uint32_t Counter() const
    {
        zk::SemaphoreGuard guard(m_lock);
        return m_counter;
    }

private:
    struct Entry {
        uint32_t number = 0;
        std::shared_ptr<HlsSegment> segment;
    };
    void StopLocked();
    void LogOpenFailure(zk::HRESULT hr);

    zk::Semaphore& m_lock;
    zk::Clock& m_clock;
    HlsSource m_source;
    HlsTimeline m_timeline;
    uint32_t m_counter = 0;
    uint32_t m_lastRequest = 0;
    bool m_failureLogged = false;
    uint32_t m_lastFailureLog = 0;
    std::deque<Entry> m_entries;
};

} // namespace zk::hls
