/*
 * Serves a block of bytes to one pipe client per named slot, each on its own worker thread. Serve
 * creates the pipe before the worker starts, then hands over the server, the bytes and a cancel
 * flag. Stop raises those flags and destroys the workers, and the destructor relies on it.
 */
#include "app/StatusPipes.h"

#include "platform/ipc/NamedPipe.h"

#include <utility>

StatusPipes::~StatusPipes()
{
    Stop();
}

StatusPipes::Slot* StatusPipes::SlotOf(const QString& name)
{
    for (Slot& slot : m_slots) {
        if (slot.name == name)
            return &slot;
    }
    return nullptr;
}

const StatusPipes::Slot* StatusPipes::SlotOf(const QString& name) const
{
    return const_cast<StatusPipes*>(this)->SlotOf(name);
}

bool StatusPipes::Busy(const QString& name) const
{
    const Slot* slot = SlotOf(name);
    return slot && slot->worker && slot->worker->IsStillActive();
}

bool StatusPipes::Serve(const QString& name, QByteArray bytes)
{
    Slot* slot = SlotOf(name);
    if (!slot || Busy(name))
        return false;
    slot->worker.reset(); // an ended worker
    auto server = std::make_shared<zk::NamedPipeServer>();
    if (!server->Create(name))
        return false;
    // A fresh flag for each run, as the slot's old one may still be set from Stop(). Slot and
    // worker share ownership of it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    slot->cancel = cancel;
    slot->worker = std::make_unique<zk::WorkerThread>(
        "StatusPipe", [server, cancel, bytes = std::move(bytes)]() -> uint32_t {
            // Without a client in time the write is skipped, but the pipe is still closed.
            if (server->Accept(kAcceptMs, cancel.get()))
                server->Write(bytes, kStallMs, cancel.get());
            server->Close();
            return 0;
        });
    return slot->worker->Resume();
}

void StatusPipes::Stop()
{
    // All flags go up before the first wait, so the workers wind down together instead of one
    // after another.
    for (Slot& slot : m_slots) {
        if (slot.cancel)
            slot.cancel->store(true);
    }
    for (Slot& slot : m_slots)
        slot.worker.reset();
}
