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

    QString name;
    std::atomic<int> subscribers {0};
};

// A web client connection that streams frames or audio.
class CWebConnection {
public:
    // True when the connection took the frame.
    bool PushFrame(int scalePercent, int jpegQuality, const void* pixels, const void* bitmap,
        uint32_t frameTimeMs);
    void PushAudio(const void* bytes, int length);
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
