#pragma once
// What the camera engine (camera windows, their threads and helpers) asks of
// the program that runs it: the status block shared with a console, the main
// window's notifications, the settings root, the clock, the run mode and the
// program's display state. The application object implements it and installs
// it once at start, before any camera exists; component tests install a fake
// of their own or none. Without a host every caller takes its stand-alone
// behaviour: no status block, no main window, the default settings root, the
// system clock, not a service, not a console, running, no display reset.
//
// The camera threads are made deep inside the engine, so the host is one
// pointer read from any thread, not a member handed to each object.
//
// Threading: every member may be called from any thread; MainFrame()'s own
// members say where they run.

#include "app/MainFrameAccess.h"

#include <QString>

#include "platform/sync/HostSlot.h"
#include <cstdint>

struct SharedStatusBlock;
namespace zk {
class Clock;
}

class ICameraHost {
public:
    virtual ~ICameraHost() = default;

    // The status block shared with a console; none without one.
    virtual SharedStatusBlock* StatusBlock() = 0;
    // The main window as the engine uses it; none before it is made and after
    // it went.
    virtual IMainFrame* MainFrame() = 0;
    // The company key every registry helper takes; empty: the default root.
    virtual QString RegistryRoot() = 0;
    // The clock the program's objects time themselves by.
    virtual zk::Clock& Clock() = 0;
    virtual bool ServiceMode() = 0;
    virtual bool ConsoleMode() = 0;
    // False once the program has begun to end.
    virtual bool Running() = 0;
    // The main window rebuilds the display: camera threads stop drawing.
    virtual bool DisplayReset() = 0;
    // The live display's frame interval in ms (0: no limit).
    virtual int LiveFrameIntervalMs() = 0;
    // The remote-video mode of the Startup page (0: local display).
    virtual int RemoteVideoMode() = 0;
    // The digital input lines of the I/O device (0 without one).
    virtual uint8_t DioInputs() = 0;
};

// The installed host, or none.
inline ICameraHost* CameraHost()
{
    return zk::HostSlot<ICameraHost>::Get();
}

// Installs `host` (none removes it). The application object calls it as it is
// made and as it goes; tests call it around their cases.
inline void InstallCameraHost(ICameraHost* host)
{
    zk::HostSlot<ICameraHost>::Install(host);
}

// The host's main window, or none.
inline IMainFrame* CameraMainFrame()
{
    return zk::HostSlot<ICameraHost>::Ask(&ICameraHost::MainFrame);
}

// The host's status block, or none.
inline SharedStatusBlock* CameraStatusBlock()
{
    return zk::HostSlot<ICameraHost>::Ask(&ICameraHost::StatusBlock);
}
