// The camera window's saved device states, proc amp settings and device
// commands.
#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "camera/CameraStartSettings.h"
#include "camera/CameraWnd.h"
#include "camera/DeviceCaptureGraph.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "platform/paths/Paths.h"
#include "sources/CaptureGraph.h"
#include "sources/DeviceState.h"
#include "sources/VideoProcAmp.h"

namespace {

// Persistence is off unless the stored value exists and is nonzero; both the saving and the
// restoring of device states stop here first.
bool Persist()
{
    return GetRegDword(CameraAppRoot(), QStringLiteral("Options"), QStringLiteral("persist"), 0,
               KeyOpen::ExistingOnly)
        != 0;
}

QString CamerasFolder()
{
    return zk::JoinPath(zk::DataRoot(), QStringLiteral("Cameras"));
}

// Goes by the prefix, so any suffix starting with "crossbar" is the crossbar and everything else,
// the empty suffix included, is the filter.
DeviceStateObject ObjectOf(const QString& suffix)
{
    return suffix.startsWith(QLatin1String("crossbar")) ? DeviceStateObject::Crossbar
                                                        : DeviceStateObject::Filter;
}

} // namespace

// Does nothing when persistence is off or no path can be made for the name. A null device is not
// skipped: the file writer is then called with an empty state.
void CCameraWnd::SaveFilterState(
    const QString& shortName, const QString& suffix, zk::ICaptureDevice* device)
{
    if (!Persist())
        return;
    const QString path = DeviceStatePath(CamerasFolder(), shortName, suffix);
    if (path.isEmpty())
        return;
    std::optional<DeviceState> state;
    if (device)
        state = ReadDeviceState(*device, ObjectOf(suffix));
    WriteDeviceStateFile(path, state);
}

void CCameraWnd::RestoreFilterStates(const QString& shortName, zk::ICaptureDevice& device)
{
    if (!Persist())
        return;
    // The crossbar's state is applied before the filter's. Each file stands alone: one that yields
    // no state is passed over and the other is still applied.
    for (const char* suffix : {"crossbar", "filters"}) {
        const std::optional<DeviceState> state = ReadDeviceStateFile(
            DeviceStatePath(CamerasFolder(), shortName, QString::fromLatin1(suffix)));
        if (state)
            ApplyDeviceState(device, *state);
    }
}

// The two closures hold copies of the root and the key path, not the camera, so they keep working
// on this camera's key whatever happens to the window afterwards.
ProcAmpSettings CameraProcAmpSettings(CCameraWnd& camera)
{
    const QString root = CameraAppRoot();
    const QString cameraKey = camera.Engine()->KeyPath();
    ProcAmpSettings s;
    s.read = [root, cameraKey](const QString& key, const QString& name, int32_t fallback) {
        // Negative values survive the unsigned registry type: -10 is stored as 4294967286 and the
        // cast turns it back into -10. The fallback makes the same round trip.
        return int32_t(GetRegDword(root, cameraKey + QLatin1Char('\\') + key, name,
            zk::DWORD(fallback), KeyOpen::ExistingOnly));
    };
    s.write = [root, cameraKey](const QString& key, const QString& name, int32_t value) {
        SetRegDword(root, cameraKey + QLatin1Char('\\') + key, name, zk::DWORD(value));
    };
    return s;
}

// ---------------------------------------------------------------------------
// Device commands

namespace {

// The installed frame lives in a function-local static, built on first use, so it exists no matter
// which caller comes first. Until something is installed it is an empty function, which callers
// must test.
DevicePageFrame& PageFrame()
{
    static DevicePageFrame frame;
    return frame;
}

constexpr unsigned kRestartDelayMs = 250;

// The V4L2 device a Video for Windows camera captures from, opened a second
// time for its pages.
std::unique_ptr<zk::ICaptureDevice> OpenVfwDevice(const zk::V4l2Io& io, const QString& driverName)
{
    // The driver's number becomes the device node, so driver 2 is opened as /dev/video2. A
    // negative number means no such driver, and the caller gets null.
    const int driver = zk::FindV4l2Driver(io, driverName);
    if (driver < 0)
        return nullptr;
    zk::V4l2CaptureProvider provider(io);
    return provider.Open({driverName, QStringLiteral("/dev/video%1").arg(driver)});
}

} // namespace

void SetDevicePageFrame(DevicePageFrame frame)
{
    PageFrame() = std::move(frame);
}

const DevicePageFrame& InstalledDevicePageFrame()
{
    return PageFrame();
}

// The result is a union of independent tests on the open device, so it must be asked again once
// the graph has another device.
uint32_t OfferedDevicePages(const CCaptureGraph& graph)
{
    namespace bits = device_page_bits;
    zk::ICaptureDevice* device = graph.Device();
    if (!device)
        return 0;
    uint32_t pages = 0;
    // One condition sets two bits because the same controls page is reached by two commands, one
    // with capture stopped and one with it running.
    if (!device->SettableControls().empty())
        pages |= bits::kSource | bits::kCaptureFilter;
    if (!device->Capabilities().empty())
        pages |= bits::kFormat | bits::kCapturePin | bits::kPreviewPin;
    // A missing crossbar, a failed count and a single input all end the same way: the input page
    // is not offered.
    int inputs = 0;
    if (graph.Crossbar() && graph.Crossbar()->GetInputCount(&inputs) >= 0 && inputs > 1)
        pages |= bits::kCrossbar;
    for (const zk::CaptureInput& input : device->Inputs()) {
        if (input.tuner)
            pages |= bits::kTuner;
    }
    return pages;
}

// Works in two branches. A Video for Windows camera has its device opened just for the page; other
// cameras use the device of their built graph. Commands that change the format end by arming the
// restart timer, so the capture is rebuilt from the registry values written here.
void CCameraWnd::OnDeviceProperties(unsigned id)
{
    // A frame set in the camera's own hooks wins over the installed one.
    const DevicePageFrame& frame
        = m_commandHooks.devicePages ? m_commandHooks.devicePages : InstalledDevicePageFrame();
    // False covers a null device, no installed frame and a frame that could not be shown, so
    // callers need no tests of their own before calling.
    const auto show = [&](DevicePage page, zk::ICaptureDevice* device) {
        return device && frame && frame(*this, page, *device);
    };
    const QString root = CameraAppRoot();
    const QString key = m_engine->KeyPath();
    const QString shortName = ShortName();
    const auto restart = [this] { m_engine->ArmTimer(kRestartTimerId, kRestartDelayMs); };
    // The device's format as the camera's wished one.
    const auto rereadFormat = [&](zk::ICaptureDevice* device, bool dv) {
        zk::CaptureFormat format;
        if (!device || !device->GetFormat(format))
            return;
        SetRegDword(root, key, QStringLiteral("xres"), zk::DWORD(format.width));
        // The height can be negative, as a sign for row order, and only its size is stored: -480
        // is written as 480.
        SetRegDword(root, key, QStringLiteral("yres"), zk::DWORD(std::abs(format.height)));
        // The interval is left as it was for DV and when the device reports none; a stored zero
        // would not be a usable interval.
        if (!dv && format.intervalHns != 0)
            SetRegDword(root, key, QStringLiteral("interval"), format.intervalHns);
    };

    if (m_engine->sourceType == kVideoForWindowsSource) {
        // The source and format pages of the device itself.
        if (id != 58623 && id != 58624)
            return;
        const QString driverName
            = GetRegString(root, key, QStringLiteral("vfwname"), QString(), KeyOpen::ExistingOnly);
        // Owned here, so this second handle is closed when the command returns.
        const std::unique_ptr<zk::ICaptureDevice> device = OpenVfwDevice(m_hooks.v4l2, driverName);
        if (id == 58623) {
            // The result of the page is not looked at: the format is read back, the state saved
            // and the restart armed even when nothing was shown.
            show(DevicePage::Format, device.get());
            rereadFormat(device.get(), false);
            SaveFilterState(shortName, QString(), device.get());
            restart();
        } else {
            show(DevicePage::Controls, device.get());
            SaveFilterState(shortName, QString(), device.get());
        }
        return;
    }

    CCaptureGraph* graph = m_captureGraph ? m_captureGraph->DeviceGraph() : nullptr;
    zk::ICaptureDevice* device = graph ? graph->Device() : nullptr;
    if (!device)
        return;
    // Read before the format case tears the filters down.
    const bool dv = graph->State().dv;
    switch (id) {
    case 58623: // the format page, then a restart
    case 58629:
        // The format page needs a device that does not stream, hence the stop and the teardown
        // before it. The device pointer is used again after both calls, so the teardown must leave
        // the device itself open.
        graph->StopCaptureGraph();
        graph->TearDownCaptureFilters();
        if (show(DevicePage::Format, device))
            rereadFormat(device, dv);
        // Not tied to the page having been shown: the capture has been taken down by now, and
        // without the restart it would stay down.
        SaveFilterState(shortName, QString(), device);
        restart();
        break;
    case 58627: // one video stream, no preview pin: nothing to set up, the
                // capture keeps running (the menu greys the item)
        break;
    case 58624: // the controls with the graph stopped
        graph->StopCaptureGraph();
        show(DevicePage::Controls, device);
        SaveFilterState(shortName, QString(), device);
        // Runs whether or not the page was shown, to undo the stop above.
        graph->RunCaptureGraph();
        break;
    case 58628: // the controls while the graph runs
        if (show(DevicePage::Controls, device))
            SaveFilterState(shortName, QString(), device);
        break;
    case 58630:
        // The only case that saves under the crossbar's suffix, so that the chosen input comes
        // back through the crossbar's file.
        if (graph->Crossbar() && show(DevicePage::Input, device))
            SaveFilterState(shortName, QStringLiteral("crossbar"), device);
        break;
    case 58632: {
        bool tuner = false;
        for (const zk::CaptureInput& input : device->Inputs())
            tuner = tuner || input.tuner;
        // Tested again here, by the same rule as the offered pages, because the command can arrive
        // without the menu having offered it.
        if (tuner)
            show(DevicePage::Tuner, device);
        break;
    }
    default:
        // 58625 and 58626, the second crossbar, the audio filter, the DV
        // decoder and the renderer: nothing here has them.
        break;
    }
}
