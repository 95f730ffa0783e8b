/*
 * Builds the list of capture devices by asking each provider in turn and describing every device
 * found. A device that a running camera holds through a capture filter takes its figures from that
 * camera; another is opened, if it has a path, and questioned directly. Both ways collect sizes
 * through EntrySizes and add the standard size last. A device that can't be opened still gets an
 * entry, with its default figures and the standard size.
 */
#include "dialogs/CaptureDeviceList.h"

#include "platform/media/ScreenCaptureDevice.h"
#include "sources/CaptureFormats.h"

using zk::videopage::CameraUse;

namespace {

// The entry of a device a running camera has open: the camera's figures.
void DescribeFromCamera(CaptureDeviceEntry& entry, const CameraUse& camera)
{
    // The device itself is not asked here, so procAmp and dv stay false for such an entry.
    entry.defaultWidth = camera.size.width();
    entry.defaultHeight = camera.size.height();
    entry.defaultInterval = camera.interval;
    zk::videopage::EntrySizes sizes;
    for (const uint32_t value : camera.slotSizes) {
        // The first zero ends the slots in use; sizes behind it are not looked at.
        if (value == 0)
            break;
        const QSize size = zk::videopage::SizeOfData(value);
        sizes.Insert(size.width(), size.height());
    }
    sizes.AddStandardSize();
    entry.sizes = sizes.Values();
    entry.inputs = zk::videopage::SlotInputNames(camera.slotInputs);
}

// The analogue inputs, in order: what the device routes as its crossbar.
QStringList AnalogueInputs(zk::ICaptureDevice& device)
{
    QStringList names;
    for (const zk::CaptureInput& input : device.Inputs()) {
        if (input.analogue)
            names << input.name;
    }
    return names;
}

// `edited` must be negative or a valid index into `cameras`, since only the lower bound is tested
// before indexing.
void DescribeFromDevice(CaptureDeviceEntry& entry, zk::ICaptureDevice& device,
    const std::vector<CameraUse>& cameras, int edited)
{
    entry.procAmp = device.HasUserControls();
    // For a device that IsIvc100 recognises, the entry's inputs stay empty.
    if (!zk::videopage::IsIvc100(entry.friendlyName)) {
        const CameraUse* own = edited >= 0 ? &cameras[size_t(edited)] : nullptr;
        // A running camera without a captureFilter also ends up here. When it is the one being
        // edited, its slot inputs are listed instead of those the device reports.
        if (own && own->running && own->devicePath == entry.devicePath)
            entry.inputs = zk::videopage::SlotInputNames(own->slotInputs);
        else
            entry.inputs = AnalogueInputs(device);
    }
    zk::CaptureFormat current;
    // Without a current format, or with a width of 0, the entry keeps its 320 x 240 default and
    // interval.
    if (device.GetFormat(current) && current.width > 0) {
        const auto f = zk::videopage::EntryDefaultFormat(
            current.width, current.height, int(current.intervalHns));
        entry.defaultWidth = f.width;
        entry.defaultHeight = f.height;
        entry.defaultInterval = f.interval;
    }
    zk::videopage::EntrySizes sizes;
    for (const zk::CaptureFormat& format : device.Capabilities()) {
        // A negative height marks a top-down picture, so -480 is listed as 480.
        sizes.Insert(format.width, std::abs(format.height));
        // One DV format is enough to mark the whole entry; the loop goes on to gather the
        // remaining sizes.
        if (zk::capture::SubtypeOf(format.fourcc) == zk::capture::Subtype::DV) {
            entry.dv = true;
            sizes.MarkDv();
        }
    }
    sizes.AddStandardSize();
    entry.sizes = sizes.Values();
}

} // namespace

std::vector<CaptureDeviceEntry> EnumerateCaptureDevices(
    const CaptureProviders& providers, const std::vector<CameraUse>& cameras, int edited)
{
    std::vector<CaptureDeviceEntry> entries;
    for (const auto& provider : providers) {
        for (const zk::CaptureDeviceInfo& info : provider->Enumerate()) {
            if (info.friendlyName == QLatin1String(zk::kScreenCaptureName))
                continue;
            CaptureDeviceEntry entry;
            entry.friendlyName = info.friendlyName;
            entry.devicePath = info.devicePath;
            entry.moniker = true;
            entry.camera
                = zk::videopage::CameraOfDevice(cameras, info.friendlyName, info.devicePath);
            // Points into the caller's vector, which is not changed during the call.
            const CameraUse* user = entry.camera >= 0 ? &cameras[size_t(entry.camera)] : nullptr;
            if (user && user->running && user->captureFilter) {
                DescribeFromCamera(entry, *user);
            } else {
                if (!info.devicePath.isEmpty()) {
                    if (auto device = provider->Open(info))
                        DescribeFromDevice(entry, *device, cameras, edited);
                }
                // Reached with no sizes when the path is empty or Open gave nothing.
                if (entry.sizes.empty()) {
                    zk::videopage::EntrySizes sizes;
                    sizes.AddStandardSize();
                    entry.sizes = sizes.Values();
                }
            }
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}
