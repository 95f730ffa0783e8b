#pragma once
// Waits for something another process or thread does, with a bound: checks
// `done` every `pollMs` until it holds or `timeoutMs` have passed.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace zk::test {

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 15000, int pollMs = 20)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(static_cast<unsigned long>(pollMs));
    }
    return true;
}

// The same for objects owned by the waiting thread (sockets, timers): runs
// this thread's events while it waits. Without `done` it pumps for all `ms`.
inline bool Pump(int ms, const std::function<bool()>& done = {})
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done && done())
            return true;
        QThread::usleep(200);
    }
    return done && done();
}

} // namespace zk::test
