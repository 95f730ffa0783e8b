/*
 * Builds, adjusts and releases the capture graph of a local video device for one camera, and
 * delivers device pictures to the cameras' frame rings. Build wraps the camera's registry key,
 * status slot, ring and audio source into callbacks, hands them to a new graph, and copies what
 * the graph found back into the camera. Release undoes the links that Build made into the graph.
 * The free functions at the end serve devices that deliver through a callback of their own: they
 * search the layout's camera list for the receiving cameras at each picture. Video filter options
 * and screen capture settings are read from the registry here too.
 */
#include "camera/DeviceCaptureGraph.h"

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CamThread.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "platform/registry/Registry.h"
#include "sources/VideoProcAmp.h"

namespace {

// The camera-list wait of the PV card's frame callback.
constexpr uint32_t kPvListWaitMs = 2000;

uint32_t ScreenValue(zk::HKEY key, const QString& name, uint32_t fallback)
{
    uint32_t value = 0;
    zk::DWORD size = sizeof value;
    zk::DWORD type = 0;
    // A value that is missing, or whose size is not four bytes, gives the fallback.
    if (zk::RegQueryValueEx(key, name, &type, &value, &size) != zk::ERROR_SUCCESS
        || size != sizeof value)
        return fallback;
    return value;
}

} // namespace

zk::vfilters::Options ReadVideoFilterOptions(
    const QString& root, const QString& cameraKey, const QString& id)
{
    zk::vfilters::Options options;
    const zk::vfilters::CatalogueEntry* entry = zk::vfilters::FindEntry(id);
    // An id without a catalogue entry gives an empty list, the same result as an entry with
    // nothing stored.
    if (!entry)
        return options;
    const QString subKey
        = cameraKey + QStringLiteral("\\VFilterOptions\\") + QLatin1String(entry->id);
    for (const zk::vfilters::OptionSpec& option : entry->options) {
        const QString name = QLatin1String(option.name);
        // An option that is absent or stored as empty text is left out of the result, so the
        // caller sees only the options that were set, in catalogue order.
        const QString text = GetRegString(root, subKey, name, QString(), KeyOpen::ExistingOnly);
        if (!text.isEmpty())
            options.emplace_back(name, text);
    }
    return options;
}

bool WriteVideoFilterOptions(const QString& root, const QString& cameraKey, const QString& id,
    const zk::vfilters::Options& options)
{
    const zk::vfilters::CatalogueEntry* entry = zk::vfilters::FindEntry(id);
    if (!entry)
        return false;
    const QString subKey
        = cameraKey + QStringLiteral("\\VFilterOptions\\") + QLatin1String(entry->id);
    bool ok = true;
    // What is stored is the normalised list, not the caller's own. The write stands left of the &&
    // so that one failure does not skip the remaining options; the result is true only when each
    // write succeeded.
    for (const auto& [name, value] : zk::vfilters::NormaliseOptions(*entry, options))
        ok = SetRegString(root, subKey, value, name) && ok;
    return ok;
}

zk::ScreenCaptureSettings ReadScreenCaptureSettings()
{
    zk::ScreenCaptureSettings s;
    zk::HKEY key = nullptr;
    // Without the key the struct's own defaults are returned. With it, each value falls back to
    // its default separately, so a key holding only "Right" changes just that one.
    if (zk::RegOpenKeyEx(zk::HKEY_LOCAL_MACHINE,
            QStringLiteral("SOFTWARE\\Unreal\\Live\\UScreenCapture"), 0, zk::KEY_READ, &key)
        != zk::ERROR_SUCCESS)
        return s;
    // Closes the key on return.
    zk::UniqueHKEY holder(key);
    s.right = int(ScreenValue(key, QStringLiteral("Right"), uint32_t(s.right)));
    s.bottom = int(ScreenValue(key, QStringLiteral("Bottom"), uint32_t(s.bottom)));
    s.frameRate = int(ScreenValue(key, QStringLiteral("FrameRate"), uint32_t(s.frameRate)));
    return s;
}

DeviceCaptureGraph::DeviceCaptureGraph(
    std::vector<std::shared_ptr<zk::ICaptureDeviceProvider>> providers)
    : m_providers(std::move(providers))
{
}

DeviceCaptureGraph::~DeviceCaptureGraph() = default;

bool DeviceCaptureGraph::HasCaptureFilter() const
{
    return m_graph && m_graph->HasCaptureFilter();
}

IAMCameraControl* DeviceCaptureGraph::CameraControl(zk::capture::CameraControlState& state) const
{
    // On a null return the caller's state is left as it was.
    if (!m_graph || !m_graph->CameraControl())
        return nullptr;
    state = m_graph->State().cameraControl;
    return m_graph->CameraControl();
}

zk::HRESULT DeviceCaptureGraph::Build(CCameraWnd& camera, bool acceptDeviceSize, QSize& frameSize)
{
    const QString root = CameraAppRoot();
    const QString key = camera.Engine()->KeyPath();
    const QString source = camera.ShortName();
    CameraStatus* slot = camera.Slot();
    FGCB* ring = &camera.Engine()->frameRing;

    // The graph keeps these callbacks after Build returns, so the strings are captured by value.
    // The slot, ring, camera and this object are captured by pointer or reference and must outlive
    // the graph's use of them.
    CaptureGraphServices s;
    s.readDword = [root, key](const QString& name, uint32_t fallback) {
        return GetRegDword(root, key, name, fallback, KeyOpen::ExistingOnly);
    };
    s.readString = [root, key](const QString& name, const QString& fallback) {
        return GetRegString(root, key, name, fallback, KeyOpen::ExistingOnly);
    };
    s.log = [source](const QString& text, int level) { LogMessage(source, text, level); };
    // Without a slot these four callbacks stay empty.
    if (slot) {
        s.setStartStep = [slot](uint32_t step) { StoreShared(slot->captureStartStep, step); };
        s.setDeviceFormat = [slot](const zk::capture::SlotFigures& f) {
            StoreShared(slot->captureWidth, f.width);
            StoreShared(slot->captureHeight, f.height);
            StoreShared(slot->captureIntervalHns, f.intervalHns);
        };
        s.setSizes = [slot](const std::array<uint32_t, zk::capture::SizeList::kEntries>& sizes) {
            for (size_t i = 0; i < sizes.size(); ++i)
                StoreShared(slot->captureSizes[i], sizes[i]);
        };
        s.setInputText = [slot](const QString& text) { WriteStatusText(slot->captureInput, text); };
    }
    // On this path fillNextSlot stays unset: pictures go to the channel callback and not straight
    // to this camera's ring.
    if (camera.Ivc100()) {
        // The card delivers every channel through one callback.
        CChannelGrabberCB* channels = &camera.m_channelCallback;
        s.grab
            = [channels](uint8_t* buffer, long length) { channels->BufferCB(-1, buffer, length); };
    } else {
        // Two ways into the same ring: grab passes on a finished picture, while fillNextSlot has
        // the ring run the given decoder on its own slot.
        s.grab = [ring](uint8_t* buffer, long length) { ring->BufferCB(-1, buffer, length); };
        s.fillNextSlot = [ring](long length, const SlotFill& fill, const SlotSource& source) {
            return ring->DecodeIntoSlot(length, fill, source);
        };
    }
    s.startDeviceAudio = [this, &camera](const QString& devicePath, WAVEFORMATEX& format) {
        // Matches the capture device's path against the sound sources on offer; without a source
        // lister the list is empty.
        const QString source = FindDeviceAudioSource(m_sysfsRoot, devicePath,
            m_pulseSources ? m_pulseSources() : std::vector<PulseSourceInfo> {});
        if (source.isEmpty())
            return zk::E_FAIL; // as a device without audio pins
        CCameraEngine& e = *camera.Engine();
        // The hook, when set, replaces the real start. A negative result is a failure and leaves
        // the caller's format untouched; otherwise the format is the one the audio queue holds
        // once the source has started.
        const zk::HRESULT hr = camera.m_hooks.startAudioSource
            ? camera.m_hooks.startAudioSource(
                camera, camera.ShortName(), source, source, QString(), 1.0)
            : e.audioSource.Start(camera.ShortName(), source, source, QString(), 1.0, e.audioQueue);
        if (hr >= 0)
            format = e.audioQueue.Format();
        return hr;
    };
    s.restoreSavedStates
        = [source](zk::ICaptureDevice& device) { CCameraWnd::RestoreFilterStates(source, device); };
    s.readFilterOptions
        = [root, key](const QString& id) { return ReadVideoFilterOptions(root, key, id); };
    s.providers = m_providers;
    // The default providers are made anew for each build and m_providers stays empty, so changed
    // screen capture settings take effect at the next Build.
    if (s.providers.empty()) {
        s.providers.push_back(std::make_shared<zk::V4l2CaptureProvider>());
        s.providers.push_back(
            std::make_shared<zk::ScreenCaptureProvider>(QByteArray(), ReadScreenCaptureSettings()));
    }

    CCaptureGraph::Camera c;
    c.deviceName = camera.DeviceName();
    c.devicePath = camera.DevicePath();
    c.intervalHns = camera.IntervalHns();
    c.inputPort = camera.InputChannel();
    c.audio = camera.AudioEnabled();
    c.audioType = camera.AudioType();
    c.ptzEnabled = camera.m_bPtzEnabled;
    c.ptzProtocol = camera.m_nPtzProtocol;
    c.videoFilters = camera.Filters();

    // Set to zero first, so a failed build leaves no device pages on offer.
    camera.m_nDevicePages = 0;
    // The old graph lets go before the new one is built, since both may use the same device.
    if (m_graph)
        m_graph->ReleaseCaptureGraph();
    // The services are moved into the graph; s must not be used below this line.
    m_graph = std::make_unique<CCaptureGraph>(std::move(s));
    // The ring learns the grabber's format before its reset.
    const zk::HRESULT hr = m_graph->BuildCaptureGraph(c, acceptDeviceSize, frameSize);
    // The camera and ring take over the graph's results only on success. The crossbar pointer
    // belongs to the graph, which is why Release clears it.
    if (hr >= 0) {
        ring->m_bSourceYuy2 = m_graph->State().yuy2;
        camera.m_bCaptureSubtype = m_graph->State().yuy2;
        ring->m_pCrossbar = m_graph->Crossbar();
        // Only audio type 0 takes its format from the graph.
        if (c.audio && c.audioType == 0)
            camera.SetAudio(true, m_graph->State().audioFormat);
        camera.m_nDevicePages = OfferedDevicePages(*m_graph);
    }
    return hr;
}

bool DeviceCaptureGraph::ApplyVideoProcAmp(CCameraWnd& camera, int profile)
{
    if (!m_graph || !m_graph->Device())
        return false;
    // The leading :: selects the free function; without it the name would find this member
    // instead.
    return ::ApplyVideoProcAmp(profile, m_graph->Device(), CameraProcAmpSettings(camera));
}

void DeviceCaptureGraph::Release(CCameraWnd& camera)
{
    camera.m_nDevicePages = 0;
    if (!m_graph)
        return;
    // The capture thread is joined first: no picture reaches the ring after.
    m_graph->ReleaseCaptureGraph();
    camera.Engine()->frameRing.m_pCrossbar = nullptr;
}

// ---------------------------------------------------------------------------
// Video for Windows and PV card callbacks

int VfwFrameCallback(ILayoutWnd* layout, const zk::V4l2Device* device,
    zk::capture::CaptureFrameConverter* decoder, const zk::V4l2Format& format, const uint8_t* data,
    uint32_t used)
{
    if (!layout || !device || !data)
        return 0;
    CCameraWnd* camera = nullptr;
    const std::vector<CCameraWnd*>& cameras = layout->CameraList();
    // Searched from the end: if several cameras hold this device, the last in the list gets the
    // picture, and only that one.
    for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
        if ((*it)->VfwDevice() == device) {
            camera = *it;
            break;
        }
    }
    if (!camera)
        return 0;
    FGCB& ring = camera->Engine()->frameRing;
    zk::CapturedFrame frame;
    frame.data = data;
    frame.bytesUsed = used;
    frame.format.fourcc = format.pixelFormat;
    frame.format.width = int(format.width);
    frame.format.height = int(format.height);
    frame.format.bytesPerLine = format.bytesPerLine;
    // A null decoder marks a raw format. The local converter only rearranges the rows, and the
    // ring gets the result while that converter still exists.
    if (!decoder) {
        // Raw rows as the grabber gives them (RGB bottom-up, YUY2 top-down).
        zk::capture::CaptureFrameConverter raw;
        const std::span<uint8_t> out = raw.Convert(frame);
        if (!out.empty())
            ring.BufferCB(-1, out.data(), long(out.size()));
        return 0;
    }
    // The slot is asked for before decoding, so a picture that would be dropped costs no decoding.
    FrameView slot = ring.NextWriteSlot();
    if (!slot)
        return 0; // none due or the ring is full: dropped
    const std::span<uint8_t> out = decoder->Convert(frame);
    if (out.size() != slot.Bytes())
        return 0; // undecodable or of another size: never committed
    // The size comparison above keeps this copy within the slot. The slot is committed only once
    // it is completely filled.
    std::memcpy(slot.pixels, out.data(), out.size());
    ring.CommitPulledFrame(slot);
    return 0;
}

void ConnectVfwFrameCallback(
    ILayoutWnd* layout, zk::V4l2Device& device, const zk::V4l2Format& format)
{
    const zk::capture::Subtype subtype = zk::capture::SubtypeOf(format.pixelFormat);
    const bool raw = subtype == zk::capture::Subtype::YUY2 || subtype == zk::capture::Subtype::RGB32
        || subtype == zk::capture::Subtype::RGB24;
    // One decoder serves all pictures of this device. It is shared because a std::function needs a
    // copyable capture; the callback owns it, while the layout and device are plain pointers that
    // must outlive the callback.
    auto decoder = raw ? nullptr : std::make_shared<zk::capture::CaptureFrameConverter>();
    device.SetFrameCallback(
        [layout, dev = &device, decoder, format](const uint8_t* data, uint32_t used) {
            VfwFrameCallback(layout, dev, decoder.get(), format, data, used);
        });
}

int PvFrameCallback(
    ILayoutWnd* layout, uint8_t* picture, const uint8_t* information, CCameraWnd* camera)
{
    if (!layout || !picture || !information || !camera)
        return 0;
    // The first information byte tells which input the picture came from.
    const int channel = information[0];
    const QSize size = camera->FrameSize();
    // Three bytes a pixel, from the size of the camera passed in: 640 x 480 gives 921,600 bytes.
    const long length = long(size.width()) * size.height() * 3;
    const QString path = camera->DevicePath();
    // The wait is bounded so that a long-held list cannot block the card's callback; on a timeout
    // the picture is dropped.
    zk::SemaphoreGuard guard(layout->CameraListSemaphore(), kPvListWaitMs);
    if (!guard)
        return 0;
    const std::vector<CCameraWnd*>& cameras = layout->CameraList();
    for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
        CCameraWnd* other = *it;
        // The camera passed in only names the card. The picture goes to each camera with the same
        // device path, ignoring case, and this channel, so two cameras on one input both get it,
        // and the one passed in gets it only if its own channel matches.
        if (other->DevicePath().compare(path, Qt::CaseInsensitive) == 0
            && other->InputChannel() == channel)
            other->Engine()->frameRing.BufferCB(-1, picture, length);
    }
    return 0;
}
