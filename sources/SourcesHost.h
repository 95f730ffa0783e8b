#pragma once
// What the camera sources ask of the program that runs them: the serial ports
// the PTZ heads share. The application object implements it and installs it
// once at start; without a host (component tests) there are no serial ports.
//
// Threading: any thread.

#include <atomic>

namespace zk {
class SerialPortPool;
}

class ISourcesHost {
public:
    virtual ~ISourcesHost() = default;

    // The program's serial ports; none without them.
    virtual zk::SerialPortPool* SerialPorts() = 0;
};

namespace zk::hosts {
inline std::atomic<ISourcesHost*> g_sourcesHost {nullptr};
}

// The installed host, or none.
inline ISourcesHost* SourcesHost()
{
    return zk::hosts::g_sourcesHost.load(std::memory_order_acquire);
}

// Installs `host` (none removes it).
inline void InstallSourcesHost(ISourcesHost* host)
{
    zk::hosts::g_sourcesHost.store(host, std::memory_order_release);
}
