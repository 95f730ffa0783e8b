#include "recording/ZkdPresentationClock.h"

#include "recording/ZkdFormat.h"

namespace zk::zkd {

uint32_t ZkdPresentationClock::Next(uint32_t time, uint32_t flags)
{
    if (!m_started || (flags & kFlagFirstOfRun)) {
        m_started = true;
        m_runStartTime = time;
        m_runStartPresentation = m_last;
    }
    // 32-bit arithmetic as the stored times: a damaged clip whose times go
    // backwards wraps instead of overflowing.
    m_last = m_runStartPresentation + (time - m_runStartTime);
    return m_last;
}

} // namespace zk::zkd
