#pragma once
// The record of one remote peer of the web server (or of the webcast), keyed
// by its IPv4 address, with a meter of the rate of the last ten units sent.
// The layout window keeps the records in its connection list.
//
// Threading: AddSample runs on web connection threads and GetRate on the GUI
// thread; both take the record's lock. Start and Stop run under the layout
// window's camera-list semaphore and take the record's lock as well, since a
// second viewer at the same address may be adding a sample meanwhile.

#include "platform/clock/Clock.h"
#include "platform/clock/FileTime.h"
#include "platform/sync/Sync.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// A peer's IPv4 address, held in network byte order, as dotted text.
QString FormatAddress(uint32_t address);

class CRemoteConnection {
public:
    static constexpr int kMaxSamples = 10;

    // `address` holds the four bytes in network order (first byte lowest in
    // memory). `dateNow` gives the local time as an OLE date (tests pass their
    // own).
    explicit CRemoteConnection(uint32_t address, zk::Clock& clock = zk::SystemClock(),
        std::function<double()> dateNow = zk::OleDateNow);
    CRemoteConnection(const CRemoteConnection&) = delete;
    CRemoteConnection& operator=(const CRemoteConnection&) = delete;

    // A new visit of the same peer: samples start again from one.
    void Start();
    // The visit has ended; its length becomes the previous span.
    void Stop();
    // One unit of `bytes` sent.
    void AddSample(uint32_t bytes);
    // The rate (bytes of the nine newest samples x 10 per ms of their span)
    // and frames per second; 0 and 0.0 and false with fewer than ten
    // samples or a span of 0 ms.
    bool GetRate(int* rate, double* framesPerSecond) const;

    uint32_t Address() const { return m_address; }
    const QString& AddressText() const { return m_addressText; }
    // What the peer watches: a camera's short name, a group's name or "clip".
    QString Object() const;
    void SetObject(const QString& object);
    uint32_t LastActivity() const;
    uint32_t UnitsSent() const;
    uint32_t Visits() const;
    double ConnectTime() const;
    double LastTime() const;
    // In days, like the OLE date span.
    double PreviousSpan() const;
    bool IsActive() const;
    bool HasEnded() const;

private:
    void FirstSample();

    zk::Clock& m_clock;
    std::function<double()> m_dateNow;
    const uint32_t m_address;
    const QString m_addressText;
    QString m_object;
    std::vector<uint32_t> m_sampleTimes;
    std::vector<uint32_t> m_sampleSizes;
    uint32_t m_lastActivity = 0;
    mutable zk::Semaphore m_lock;
    uint32_t m_unitsSent = 0;
    uint32_t m_visits = 1;
    double m_connectTime = 0;
    double m_lastTime = 0;
    double m_previousSpan = 0;
    bool m_active = true;
    bool m_ended = false;
};

// At most this many records are kept.
inline constexpr std::size_t kMaxRemoteConnections = 1024;

// Finds the record of `address` (starting it again when it is inactive) or
// creates one, and sets what it watches. Beyond kMaxRemoteConnections a new
// address takes the place of the inactive record with the oldest activity;
// none when every record is active. The caller holds the camera-list
// semaphore that guards `list`.
CRemoteConnection* RegisterRemoteConnection(std::vector<CRemoteConnection*>& list, uint32_t address,
    const QString& object, zk::Clock& clock = zk::SystemClock(),
    const std::function<double()>& dateNow = zk::OleDateNow);
