#pragma once
// Audio inputs and outputs of the sound server, and a PCM record stream.
//
// Capture devices are the server's sources (monitors of the outputs
// included), the default source first and the others by index; output
// devices are its sinks. A record stream delivers the requested rate,
// channels and sample size (the server converts), in fragments of the size
// asked for, to a callback on the stream's own thread.
//
// The input mixer of a source: its ports (the input lines) and its volume.
//
// Threading: every call may come from any thread; a PcmCapture is opened,
// closed and destroyed by its owner. The data callback runs on the sound
// server's thread with its lock held: it may copy and signal, never call
// back into the capture.

#include "platform/media/PcmOutput.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zk {

struct AudioDeviceInfo {
    QString name; // the server's name of the device (its path)
    QString description; // the name shown to the user
    QString busPath; // "device.bus_path", or "sysfs.path" without one
    uint32_t index = 0;
    bool monitor = false; // a sink's monitor
    bool isDefault = false;
    // A source's own sample spec: rate, channels and the bits of its sample
    // format (0 when unknown or for a sink).
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;
};

struct AudioPortInfo {
    QString name;
    QString description;
};

// The sources, default first; empty without a server.
std::vector<AudioDeviceInfo> ListAudioSources();
// The sinks by index; empty without a server.
std::vector<AudioDeviceInfo> ListAudioSinks();

// The ports of a source; empty without one.
std::vector<AudioPortInfo> ListSourcePorts(const QString& source);
// Makes `port` the source's active one.
bool SetSourcePort(const QString& source, const QString& port);
// Sets every channel of the source's volume to gain x the normal volume
// (gain clamped to 0..1).
bool SetSourceVolume(const QString& source, double gain);
// The source's volume as a fraction of the normal volume (the channels'
// average); none without the source.
std::optional<double> SourceVolume(const QString& source);

class PcmCapture {
public:
    using DataReady = std::function<void(std::span<const uint8_t> pcm)>;

    PcmCapture();
    ~PcmCapture();
    PcmCapture(const PcmCapture&) = delete;
    PcmCapture& operator=(const PcmCapture&) = delete;

    // Starts recording `source` (empty: the default) in `format`, handing
    // the data on in pieces of about `fragmentBytes`. False (and closed)
    // without a server, an unknown source or an invalid format.
    bool Open(const QString& source, const PcmFormat& format, uint32_t fragmentBytes,
        DataReady dataReady);
    void Close();
    bool IsOpen() const { return m_stream != nullptr; }
    const PcmFormat& Format() const { return m_format; }

private:
    static void OnRead(pa_stream* stream, size_t bytes, void* self);
    static void OnState(pa_stream* stream, void* self);

    struct Server;
    std::unique_ptr<Server> m_server;
    pa_stream* m_stream = nullptr;
    PcmFormat m_format;
    DataReady m_dataReady;
};

} // namespace zk
