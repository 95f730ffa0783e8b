#pragma once
// The update check the main window runs unasked, at start-up and daily: the
// same request as the check dialog's, on a worker thread. When a newer
// version is on offer it keeps the notice (the download question, whose first
// line is the summary) and arms the main window's timer 123 (start-up) or 124
// (daily); otherwise nothing happens.
//
// Threading: Start and NoticeText on the GUI thread; the worker writes the
// notice under a lock before it arms the timer. The destructor waits for a
// running check.

#include "app/UpdateCheck.h"
#include "ui/MainFrameServices.h"

#include <functional>
#include <mutex>
#include <thread>

class CBackgroundUpdateCheck final : public CUpdateCheck {
public:
    static constexpr unsigned kStartupFoundTimerId = 123;
    static constexpr unsigned kDailyFoundTimerId = 124;
    static constexpr unsigned kFoundMs = 100;

    // `check`: the request (default: the update host, against GetExeVersion).
    explicit CBackgroundUpdateCheck(std::function<UpdateOffer()> check = {});
    ~CBackgroundUpdateCheck() override;

    // A check already running makes this one nothing.
    void Start(bool daily, zk::TimerHandle frame) override;
    QString NoticeText() const override;
    // Waits for a running check to end.
    void Wait();

private:
    std::function<UpdateOffer()> m_check;
    mutable std::mutex m_lock;
    QString m_notice;
    bool m_running = false;
    std::thread m_worker;
};
