// The device audio lookup on a made-up sysfs tree.

#include "sources/DeviceAudio.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// /sys/devices/pci0000:00/0000:00:14.0/usb1/<port> with a video interface
// ":1.0" and a sound interface ":1.3"; video0 is linked to the first,
// video1 to a PCI capture card without a USB interface.
void MakeTree(const QString& root)
{
    QDir dir(root);
    for (const char* port : {"1-1", "1-2"}) {
        const QString usb
            = QStringLiteral("devices/pci0000:00/0000:00:14.0/usb1/%1").arg(QLatin1String(port));
        dir.mkpath(usb + QStringLiteral("/%1:1.0/video4linux").arg(QLatin1String(port)));
        dir.mkpath(usb + QStringLiteral("/%1:1.3/sound/card1").arg(QLatin1String(port)));
    }
    dir.mkpath(QStringLiteral("devices/pci0000:00/0000:00:1c.0/0000:03:00.0"));
    for (const auto& [node, target] :
        {std::pair {"video0", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0"},
            std::pair {"video1", "devices/pci0000:00/0000:00:1c.0/0000:03:00.0"}}) {
        dir.mkpath(QStringLiteral("class/video4linux/%1").arg(QLatin1String(node)));
        QFile::link(root + u'/' + QLatin1String(target),
            root + QStringLiteral("/class/video4linux/%1/device").arg(QLatin1String(node)));
    }
}

} // namespace

TEST(DeviceAudio, TheSourceOnTheSamePhysicalDeviceIsFound)
{
    QTemporaryDir sys;
    MakeTree(sys.path());
    const std::vector<PulseSourceInfo> sources = {
        {QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"),
            QStringLiteral("/devices/pci0000:00/0000:00:1f.3/sound/card0"), QString()},
        {QStringLiteral("alsa_input.usb-cam-1-1"),
            QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.3/sound/card1"),
            QString()},
        {QStringLiteral("alsa_input.usb-cam-1-2"),
            QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.3/sound/card1"),
            QString()},
    };
    EXPECT_EQ(PhysicalDevicePath(sys.path(), QStringLiteral("/dev/video0")),
        QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-2"));
    EXPECT_EQ(FindDeviceAudioSource(sys.path(), QStringLiteral("/dev/video0"), sources),
        QStringLiteral("alsa_input.usb-cam-1-2"));
    // A card whose sound is elsewhere, a node without sysfs, a non-video path.
    EXPECT_EQ(FindDeviceAudioSource(sys.path(), QStringLiteral("/dev/video1"), sources), QString());
    EXPECT_EQ(FindDeviceAudioSource(sys.path(), QStringLiteral("/dev/video7"), sources), QString());
    EXPECT_EQ(FindDeviceAudioSource(sys.path(), QStringLiteral("/etc/passwd"), sources), QString());
}
