#pragma once
// Program-wide services the start-up opens and the exit processing closes:
// JPEG codec readiness, the
// audio device list, the DDE server, the Motion JPEG decompressor check and
// the console video pipe threads. Those whose service comes later have null
// bodies that succeed and hold nothing.

#include <cstdint>

class CZorvKelmApp;

// In place of starting GDI+: the TurboJPEG encoder can be created.
bool StartJpegCodec();
// In place of ICOpen("vidc", "MJPG", query): a Motion JPEG decoder exists.
bool HasMotionJpegDecoder();

// The audio device list.
#include "app/AudioDevices.h"

// The DDE server ("ZorvKelm" service name).
class DdeServer {
public:
    bool Initialize() { return true; }
    void Uninitialize() { }
};

// The console video pipe: the service's server thread and the console's
// client thread, each run while the application is running.
uint32_t VideoPipeServerThread(CZorvKelmApp& app);
uint32_t VideoPipeClientThread(CZorvKelmApp& app);
