/*
 * Measures how fast data goes out to one peer address and manages the list of such records.
 * RegisterRemoteConnection finds, restarts, creates or replaces a record. AddSample then feeds a
 * sliding window of time and size pairs, which GetRate turns into a rate and frames per second.
 * Stop marks the record inactive, after which a later registration may restart it or give its
 * place away. The public methods that touch changing state take m_lock, while FirstSample leaves
 * that to its caller.
 */
#include "remote/RemoteConnection.h"

QString FormatAddress(uint32_t address)
{
    // Reading the bytes in memory order keeps the text right on machines of either byte order.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

CRemoteConnection::CRemoteConnection(
    uint32_t address, zk::Clock& clock, std::function<double()> dateNow)
    : m_clock(clock)
    , m_dateNow(std::move(dateNow))
    , m_address(address)
    , m_addressText(FormatAddress(address))
{
    m_sampleTimes.reserve(kMaxSamples);
    m_sampleSizes.reserve(kMaxSamples);
    // No lock is needed while no other thread can know the object. With m_visits at 1 and m_active
    // true from their initial values, construction counts as the first visit without Start.
    m_connectTime = m_lastTime = m_dateNow();
    FirstSample();
}

// Takes no lock itself: Start calls it with m_lock held. The seed entry of size 0 only marks the
// time from which the first real unit is measured.
void CRemoteConnection::FirstSample()
{
    m_sampleTimes.clear();
    m_sampleSizes.clear();
    m_lastActivity = m_clock.NowMs32();
    m_sampleTimes.push_back(m_lastActivity);
    m_sampleSizes.push_back(0);
}

void CRemoteConnection::Start()
{
    zk::SemaphoreGuard guard(m_lock);
    m_connectTime = m_lastTime = m_dateNow();
    ++m_visits;
    m_active = true;
    m_ended = false;
    FirstSample();
}

void CRemoteConnection::Stop()
{
    zk::SemaphoreGuard guard(m_lock);
    m_active = false;
    m_ended = true;
    // The span ends at the last unit sent, not at the call to Stop, so idle time before the stop
    // is left out.
    m_previousSpan = m_lastTime - m_connectTime;
}

void CRemoteConnection::AddSample(uint32_t bytes)
{
    zk::SemaphoreGuard guard(m_lock);
    // Start does not reset this count, so it runs on across visits.
    ++m_unitsSent;
    m_lastTime = m_dateNow();
    // Times and sizes are dropped and added in pairs, so one index means the same unit in both
    // vectors.
    if (m_sampleTimes.size() >= std::size_t(kMaxSamples)) {
        m_sampleTimes.erase(m_sampleTimes.begin());
        m_sampleSizes.erase(m_sampleSizes.begin());
    }
    m_lastActivity = m_clock.NowMs32();
    m_sampleTimes.push_back(m_lastActivity);
    m_sampleSizes.push_back(bytes);
}

bool CRemoteConnection::GetRate(int* rate, double* framesPerSecond) const
{
    zk::SemaphoreGuard guard(m_lock);
    *rate = 0;
    *framesPerSecond = 0.0;
    if (m_sampleTimes.size() < std::size_t(kMaxSamples))
        return false;
    // The span lies between stored samples and not up to now, so a stalled peer keeps its last
    // rate until new samples come.
    const uint32_t span = zk::ElapsedMs(m_sampleTimes.back(), m_sampleTimes.front());
    if (span == 0)
        return false;
    int64_t sum = 0;
    // Entry 0 is skipped because its bytes went out before the span began. Nine units of 1000
    // bytes over 900 ms give (90000 + 450) / 900 = 100, and 9 / 900 x 1000 = 10 frames per second.
    for (std::size_t i = 1; i < m_sampleSizes.size(); ++i)
        sum += m_sampleSizes[i];
    // sum x 10 / span, rounded half up, held within int.
    const int64_t value = (sum * 10 + span / 2) / span;
    *rate = int(std::min<int64_t>(value, std::numeric_limits<int>::max()));
    *framesPerSecond = double(kMaxSamples - 1) / double(span) * 1000.0;
    return true;
}

QString CRemoteConnection::Object() const
{
    zk::SemaphoreGuard guard(m_lock);
    return m_object;
}

void CRemoteConnection::SetObject(const QString& object)
{
    zk::SemaphoreGuard guard(m_lock);
    m_object = object;
}

// Each getter locks for itself, so values from two calls may belong to different moments.
#define ZK_LOCKED_GETTER(type, name, member)                                                       \
    type CRemoteConnection::name() const                                                           \
    {                                                                                              \
        zk::SemaphoreGuard guard(m_lock);                                                          \
        return member;                                                                             \
    }
ZK_LOCKED_GETTER(uint32_t, LastActivity, m_lastActivity)
ZK_LOCKED_GETTER(uint32_t, UnitsSent, m_unitsSent)
ZK_LOCKED_GETTER(uint32_t, Visits, m_visits)
ZK_LOCKED_GETTER(double, ConnectTime, m_connectTime)
ZK_LOCKED_GETTER(double, LastTime, m_lastTime)
ZK_LOCKED_GETTER(double, PreviousSpan, m_previousSpan)
ZK_LOCKED_GETTER(bool, IsActive, m_active)
ZK_LOCKED_GETTER(bool, HasEnded, m_ended)
#undef ZK_LOCKED_GETTER

CRemoteConnection* RegisterRemoteConnection(std::vector<CRemoteConnection*>& list, uint32_t address,
    const QString& object, zk::Clock& clock, const std::function<double()>& dateNow)
{
    CRemoteConnection* record = nullptr;
    for (CRemoteConnection* existing : list) {
        if (existing->Address() == address) {
            record = existing;
            break;
        }
    }
    if (record) {
        // An active record is left running, so a second viewer at the same address does not clear
        // its samples or raise its visit count.
        if (!record->IsActive())
            record->Start();
    } else if (list.size() < kMaxRemoteConnections) {
        record = new CRemoteConnection(address, clock, dateNow);
        list.push_back(record);
    } else {
        // The inactive record idle longest makes room.
        const uint32_t now = clock.NowMs32();
        // Points at the list slot rather than the record, so the replacement can be stored in the
        // same place.
        CRemoteConnection** oldest = nullptr;
        for (CRemoteConnection*& candidate : list) {
            if (candidate->IsActive())
                continue;
            if (!oldest
                || zk::ElapsedMs(now, candidate->LastActivity())
                    > zk::ElapsedMs(now, (*oldest)->LastActivity()))
                oldest = &candidate;
        }
        if (!oldest)
            return nullptr;
        // The old record's counters go with it, and pointers to it that were kept elsewhere become
        // invalid.
        delete *oldest;
        *oldest = new CRemoteConnection(address, clock, dateNow);
        record = *oldest;
    }
    record->SetObject(object);
    return record;
}
