#pragma once
// The answers of "mlist" and "clist": a copy of the records, served to one
// client of a named pipe by a worker thread, so the GUI thread never waits for
// the client. The worker accepts for at most kAcceptMs (the console polls for
// the pipe 50 times, 100 ms apart), writes everything, then disconnects and
// removes the pipe's name. A request for a pipe that is still being served is
// ignored.
//
// Threading: Serve and the destructor run on the GUI thread; each pipe's
// worker touches only its own copy.

#include "platform/threads/Threads.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

inline const QString kMessageListPipeName = QStringLiteral("\\\\.\\pipe\\ZorvStats");
inline const QString kConnectionListPipeName = QStringLiteral("\\\\.\\pipe\\ZorvCxns");

class StatusPipes {
public:
    static constexpr int kAcceptMs = 5000;
    // A client that takes nothing for this long is dropped.
    static constexpr int kStallMs = 5000;

    StatusPipes() = default;
    // Stops the workers (within about 100 ms) and waits for them.
    ~StatusPipes();
    StatusPipes(const StatusPipes&) = delete;
    StatusPipes& operator=(const StatusPipes&) = delete;

    // Whether the pipe `name` is being served now.
    bool Busy(const QString& name) const;
    // Creates the pipe and hands `bytes` to its worker. False (nothing done)
    // when that pipe is still being served or cannot be created.
    bool Serve(const QString& name, QByteArray bytes);
    // Stops every worker and waits for it.
    void Stop();

private:
    struct Slot {
        QString name;
        std::unique_ptr<zk::WorkerThread> worker;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    Slot* SlotOf(const QString& name);
    const Slot* SlotOf(const QString& name) const;

    Slot m_slots[2] {{kMessageListPipeName, {}, {}}, {kConnectionListPipeName, {}, {}}};
};
