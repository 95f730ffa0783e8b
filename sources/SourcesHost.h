#pragma once
// What the camera sources ask of the program that runs them: the serial ports
// the PTZ heads share. The application object implements it and installs it
// once at start; without a host (component tests) there are no serial ports.
//
// Threading: any thread.

#include "platform/sync/HostSlot.h"

namespace zk {
class SerialPortPool;
}

class ISourcesHost {
public:
    virtual ~ISourcesHost() = default;

    // The program's serial ports; none without them.
    virtual zk::SerialPortPool* SerialPorts() = 0;
};

// The installed host, or none.
inline ISourcesHost* SourcesHost()
{
    return zk::HostSlot<ISourcesHost>::Get();
}

// Installs `host` (none removes it).
inline void InstallSourcesHost(ISourcesHost* host)
{
    zk::HostSlot<ISourcesHost>::Install(host);
}
