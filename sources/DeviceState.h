#pragma once
// Saved device states: what the user set on a local capture device (its
// picture and camera controls and analogue standard, or its selected input)
// kept in a small file of the camera's data folder and put back when the
// device is opened again.
//
// A state file holds one named stream: the magic "ZKDS", a version, the
// stream name "videocap", the stream's length and its bytes (all integers
// little-endian). The stream holds the control id/value pairs, the input and
// the standard. A file that is short, too long, of another magic, version or
// stream name, or whose lengths disagree is refused as a whole.
//
// Threading: plain functions; the device is used by one thread at a time.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace zk {
class ICaptureDevice;
}

struct DeviceState {
    std::vector<std::pair<uint32_t, int32_t>> controls;
    std::optional<int32_t> input;
    std::optional<uint64_t> standard;

    bool Empty() const { return controls.empty() && !input && !standard; }
    bool operator==(const DeviceState&) const = default;
};

// The saved objects of a device: the capture filter ("filters": controls and
// standard) and the crossbar ("crossbar": the input).
enum class DeviceStateObject { Filter, Crossbar };

inline constexpr uint32_t kDeviceStateVersion = 1;
inline constexpr char kDeviceStateStream[] = "videocap";
// Larger files are refused unread.
inline constexpr qint64 kDeviceStateMaxBytes = 64 * 1024;

QByteArray EncodeDeviceState(const DeviceState& state);
std::optional<DeviceState> DecodeDeviceState(const QByteArray& file);

// The object's current state; nothing when the object has none (no settable
// control and no standard, or no inputs).
std::optional<DeviceState> ReadDeviceState(zk::ICaptureDevice& device, DeviceStateObject object);
// Puts the state back: the input, the standard, then the controls (those
// refused while an automatic companion was still on once more after the
// others).
void ApplyDeviceState(zk::ICaptureDevice& device, const DeviceState& state);

// The file of `suffix` ("filters" when empty) in the data folder of the short
// name below `camerasFolder`; empty when the short name is empty or does not
// name a folder directly inside.
QString DeviceStatePath(const QString& camerasFolder, const QString& shortName, QString suffix);

// Replaces the state file at `path`: the old file is deleted first; without a
// state nothing more happens; otherwise the state is written to a temporary
// beside it, synced and renamed over it. `beforeRename` (tests) may refuse the
// rename, which removes the temporary. False when no new file was made.
bool WriteDeviceStateFile(const QString& path, const std::optional<DeviceState>& state,
    const std::function<bool()>& beforeRename = {});
// The state of the file at `path`; nothing when it is missing or refused.
std::optional<DeviceState> ReadDeviceStateFile(const QString& path);
