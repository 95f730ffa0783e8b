#pragma once
// What the remote engine (alert threads, web connections and routes, live
// streams) asks of the program that runs it: the status block shared with a
// console, the main window's notifications and layout, the folder of the
// program's own files and the digital outputs. The application object
// implements it and installs it once at start; without a host (component
// tests) there is no status block, no main window, the data root is the
// program folder and no output pulses.
//
// Threading: every member may be called from any thread; MainFrame()'s own
// members say where they run.

#include "app/MainFrameAccess.h"

#include <QString>

#include "platform/sync/HostSlot.h"

struct SharedStatusBlock;

class IRemoteHost {
public:
    virtual ~IRemoteHost() = default;

    // The status block shared with a console; none without one.
    virtual SharedStatusBlock* StatusBlock() = 0;
    // The main window as the engine uses it; none before it is made and after
    // it went.
    virtual IMainFrame* MainFrame() = 0;
    // The folder the program finds its own files in; empty: not known.
    virtual QString ProgramFolder() = 0;
    // Pulses digital output `output` of the I/O device.
    virtual void PulseDioOutput(int output) = 0;
};

// The installed host, or none.
inline IRemoteHost* RemoteHost()
{
    return zk::HostSlot<IRemoteHost>::Get();
}

// Installs `host` (none removes it).
inline void InstallRemoteHost(IRemoteHost* host)
{
    zk::HostSlot<IRemoteHost>::Install(host);
}

// The host's main window, or none.
inline IMainFrame* RemoteMainFrame()
{
    return zk::HostSlot<IRemoteHost>::Ask(&IRemoteHost::MainFrame);
}

// The host's status block, or none.
inline SharedStatusBlock* RemoteStatusBlock()
{
    return zk::HostSlot<IRemoteHost>::Ask(&IRemoteHost::StatusBlock);
}
