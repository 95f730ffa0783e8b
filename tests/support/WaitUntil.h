#pragma once
// Waits for something another process or thread does, with a bound: checks
// `done` every `pollMs` until it holds or `timeoutMs` have passed.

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

} // namespace zk::test
