#pragma once
// What the recording engine (clip writers, the FTP backup) asks of the program
// that runs it: the status block shared with a console, the status bar's
// repaint, the clip index's new entries and the program's Xvid binding. The
// application object implements it and installs it once at start; without a
// host (component tests) there is no status block, no status bar, no index
// and no Xvid.
//
// Threading: every member may be called from any thread.

#include <QString>

#include "platform/sync/HostSlot.h"

struct SharedStatusBlock;
class CXvidCodec;

class IRecordingHost {
public:
    virtual ~IRecordingHost() = default;

    // The status block shared with a console; none without one.
    virtual SharedStatusBlock* StatusBlock() = 0;
    // Queues a repaint of the main window's status bar (none without a
    // main window).
    virtual void InvalidateStatusBar() = 0;
    // Adds a finished clip to the clip index; false when it was not added.
    virtual bool AddClip(const QString& path) = 0;
    // The Xvid binding loaded at start; none when it is not there.
    virtual CXvidCodec* Xvid() = 0;
};

// The installed host, or none.
inline IRecordingHost* RecordingHost()
{
    return zk::HostSlot<IRecordingHost>::Get();
}

// Installs `host` (none removes it).
inline void InstallRecordingHost(IRecordingHost* host)
{
    zk::HostSlot<IRecordingHost>::Install(host);
}
