#pragma once
// Program-wide services the start-up opens and the exit processing closes:
// JPEG codec readiness, the audio device list, the DDE server, the Motion
// JPEG decoder check and the console video pipe threads.

#include <cstdint>
#include <memory>

class CZorvKelmApp;

namespace zk {
class DdeServer;
}

// In place of starting GDI+: the TurboJPEG encoder can be created.
bool StartJpegCodec();
// In place of ICOpen("vidc", "MJPG", query): a Motion JPEG decoder exists.
bool HasMotionJpegDecoder();

// The audio device list.
#include "app/AudioDevices.h"

// The DDE server ("ZorvKelm" service name, app/DdeCommands.h): registered
// by the owner at start-up, its transactions answered on the GUI thread.
class DdeServer {
public:
    DdeServer();
    ~DdeServer();
    // Registers the service; false (logged) when the socket cannot be had.
    bool Initialize(CZorvKelmApp& app);
    void Uninitialize();
    bool IsRegistered() const;

private:
    std::unique_ptr<zk::DdeServer> m_server;
};

// The console video pipe: the service's server thread and the console's
// client thread, each run while the application is running.
uint32_t VideoPipeServerThread(CZorvKelmApp& app);
uint32_t VideoPipeClientThread(CZorvKelmApp& app);
