/*
 * Runs one request at a time on a std::thread: m_running, guarded by m_lock, turns a second Start
 * away until the worker is done, and the ended thread is joined by the next Start or the
 * destructor.
 */
#include "ui/BackgroundUpdateCheck.h"

#include "app/Utilities.h"

CBackgroundUpdateCheck::CBackgroundUpdateCheck(std::function<UpdateOffer()> check)
    : m_check(std::move(check))
{
    if (!m_check)
        m_check = [] { return CheckForUpdate(GetExeVersion()); };
}

CBackgroundUpdateCheck::~CBackgroundUpdateCheck()
{
    Wait();
}

void CBackgroundUpdateCheck::Wait()
{
    if (m_worker.joinable())
        m_worker.join();
}

void CBackgroundUpdateCheck::Start(bool daily, zk::TimerHandle frame)
{
    {
        std::lock_guard lock(m_lock);
        if (m_running)
            return;
        m_running = true;
    }
    // The previous worker has cleared m_running, so this join is short; assigning to a std::thread
    // that is still joinable would call std::terminate.
    Wait();
    m_worker = std::thread([this, daily, frame = std::move(frame)] {
        const UpdateOffer offer = m_check();
        // Locked only after the request returns, so NoticeText() does not block the GUI thread
        // meanwhile.
        std::lock_guard lock(m_lock);
        if (offer.outcome == UpdateOutcome::Newer) {
            m_notice = UpdateQuestion(offer);
            frame.SetTimer(daily ? kDailyFoundTimerId : kStartupFoundTimerId, kFoundMs);
        }
        m_running = false;
    });
}

QString CBackgroundUpdateCheck::NoticeText() const
{
    std::lock_guard lock(m_lock);
    return m_notice;
}
