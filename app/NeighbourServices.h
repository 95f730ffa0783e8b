#pragma once
// What the application core uses of the alerts, web server and streaming
// services. Until those services exist the bodies do nothing and report
// "nothing there": no digital I/O device, no connections, frames not taken.

// The digital input/output binding.
#include "remote/SeaMaxDio.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <vector>

class CCameraWnd;


// A named group of cameras that web clients can subscribe to.
class CCameraGroup {
public:
    explicit CCameraGroup(QString groupName)
        : name(std::move(groupName))
    {
    }
    virtual ~CCameraGroup() = default;

    // Detaches the group's subscribed web connections.
    void DropSubscribers() { subscribers.store(0); }
    // Whether the camera is one of the group's members (camera access).
    virtual bool HasMember(const CCameraWnd* camera) const
    {
        (void)camera;
        return false;
    }

    QString name;
    std::atomic<int> subscribers {0};
};

// A camera's HLS segment writer.
class CTsMuxer {
public:
    std::atomic<bool> newSegmentRequested {false};
    std::atomic<bool> inUse {false};

    void PushFrame(uint32_t frameTimeMs, const void* pixels);
    void PushAudio(const void* bytes, int length);
    void Close();
};
