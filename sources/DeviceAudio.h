#pragma once
// The sound of a local video device: the audio capture device on the same
// physical device. A V4L2 node's sysfs device (its USB interface) has a
// parent, the physical device; a PulseAudio source whose "sysfs.path" lies
// under that parent is the device's own microphone.

#include <QString>

#include <vector>

// A PulseAudio source as its property list gives it.
struct PulseSourceInfo {
    QString name;
    QString sysfsPath; // "sysfs.path", from the sysfs root ("/devices/...")
    QString busPath; // "device.bus_path"
};

// The physical device of V4L2 node `videoNode` ("/dev/video0"): the parent of
// /sys/class/video4linux/video0/device when that is a USB interface
// ("1-1:1.0"), else that device itself, as a path from `sysfsRoot`
// ("/devices/pci0000:00/.../1-1"). Empty when the node has no sysfs device.
QString PhysicalDevicePath(const QString& sysfsRoot, const QString& videoNode);

// The first source on the physical device of `videoNode`; empty when none.
QString FindDeviceAudioSource(const QString& sysfsRoot, const QString& videoNode,
    const std::vector<PulseSourceInfo>& sources);
