/*
 * Opens a capture device, settles its format and streams its frames to the callbacks in
 * m_services. BuildCaptureGraph drives the order: device and crossbar, video standard, format,
 * device audio, filter chain, camera control, then RunCaptureGraph; a failure after the device is
 * open releases the graph again. The stream callback holds its own converter, filter chain and
 * service functions and does not touch the graph object, so changes to those members take effect
 * at the next run. ReleaseCaptureGraph undoes the build, stopping the stream before the device
 * goes.
 */
#include "sources/CaptureGraph.h"

#include "sources/CaptureFrameConverter.h"

#include "platform/media/JpegDecoder.h"

#include <linux/videodev2.h>

using namespace zk;
using namespace zk::capture;

namespace {

// Both codes have the top bit set, so the hr < 0 tests see them as failures.
constexpr HRESULT kNoDeviceName = HRESULT(0x8000007Bu);
constexpr HRESULT kDeviceNotFound = HRESULT(0x8000048Fu);
constexpr uint32_t kStopTimeoutMs = 1000;
constexpr int kInputTextChars = 260;

// An MJPEG picture decoded straight into the ring's slot; false when the ring
// has no slot for it (the caller decodes it into its own buffer).
bool DecodeIntoSlot(const CapturedFrame& frame,
    const std::function<SlotFillResult(long, const SlotFill&, const SlotSource&)>& fillNextSlot)
{
    jpeg::PictureSize size;
    if (!jpeg::QuerySize(frame.data, frame.bytesUsed, size))
        return true; // not a picture: dropped
    // Four bytes per pixel: a 640x480 picture asks for a slot of 1228800 bytes.
    const long length = long(size.width) * size.height * 4;
    // The fill holds references to frame and size, so it must run before fillNextSlot returns and
    // must not be kept.
    const SlotFill fill = [&](uint8_t* rows, ptrdiff_t pitch, bool bottomUp) {
        return jpeg::Decode(frame.data, frame.bytesUsed, size, rows, pitch,
                   bottomUp ? jpeg::RowOrder::BottomUp : jpeg::RowOrder::TopDown)
            != jpeg::DecodeResult::Error;
    };
    // Any result but NoSlot counts as handled. A picture that failed to decode is thus not decoded
    // a second time by the converter.
    return fillNextSlot(length, fill, {}) != SlotFillResult::NoSlot;
}

} // namespace

CCaptureGraph::CCaptureGraph(CaptureGraphServices services)
    : m_services(std::move(services))
{
}

CCaptureGraph::~CCaptureGraph()
{
    ReleaseCaptureGraph();
}

uint32_t CCaptureGraph::Dword(const char* name, uint32_t fallback) const
{
    return m_services.readDword ? m_services.readDword(QString::fromLatin1(name), fallback)
                                : fallback;
}

void CCaptureGraph::Step(uint32_t step) const
{
    if (m_services.setStartStep)
        m_services.setStartStep(step);
}

void CCaptureGraph::Log(const QString& text, int level) const
{
    if (m_services.log)
        m_services.log(text, level);
}

// ---------------------------------------------------------------------------
// Open

HRESULT CCaptureGraph::OpenCaptureFilter(const Camera& camera)
{
    m_state.dv = false;
    if (m_services.setInputText)
        m_services.setInputText(QString());
    if (m_device)
        ReleaseCaptureGraph();
    // A "{...}" path names a source filter by class id: no such filter is
    // made here, so the search below finds no device of that path.
    for (const auto& provider : m_services.providers) {
        for (const CaptureDeviceInfo& info : provider->Enumerate()) {
            // The device path decides when there is one; the friendly name counts only without a
            // path. Among devices of the same name the first one enumerated is taken.
            const bool match = camera.devicePath.isEmpty() ? info.friendlyName == camera.deviceName
                                                           : info.devicePath == camera.devicePath;
            if (!match)
                continue;
            // When the open gives no device, the rest of this provider's list is skipped and the
            // next provider is searched.
            m_device = provider->Open(info);
            break;
        }
        if (m_device)
            break;
    }
    if (!m_device)
        return camera.deviceName.isEmpty() ? kNoDeviceName : kDeviceNotFound;
    m_hasDevice = true;
    m_screen = m_device->Info().friendlyName == QLatin1String(kScreenDevice);
    CaptureFormat current;
    if (m_device->GetFormat(current) && SubtypeOf(current.fourcc) == Subtype::DV)
        m_state.dv = true;
    // Saved states come back before SetUpCrossbar runs, so the camera's own input port is applied
    // last.
    if (m_services.restoreSavedStates)
        m_services.restoreSavedStates(*m_device);
    SetUpCrossbar(camera);
    return S_OK;
}

void CCaptureGraph::SetUpCrossbar(const Camera& camera)
{
    auto pin = MakeV4l2CrossbarPin(*m_device, [this](const QString& text) { Log(text, 1); });
    // A device without a crossbar leaves m_crossbar empty, which also keeps the crossbar flag out
    // of the page flags.
    if (!pin)
        return;
    m_crossbar = std::make_unique<CCrossbarRouting>(std::move(pin), nullptr);
    int count = 0;
    if (m_crossbar->GetInputCount(&count) != S_OK || count <= 0)
        return;
    QString text;
    for (int n = 0; n < count; ++n) {
        int type = 0;
        QString name;
        // The first input that cannot be read ends the list, but the names gathered so far are
        // still published.
        if (m_crossbar->GetInputType(n, &type) != S_OK
            || m_crossbar->GetInputName(n, &name) != S_OK)
            break;
        text += name + QLatin1Char(';');
        // The port is selected only when the loop reaches it; a number outside the list leaves the
        // input as it is.
        if (n == camera.inputPort)
            m_crossbar->SetInputIndex(n);
    }
    // Every name ends with a semicolon, and the joined text is cut to 259 characters.
    if (m_services.setInputText)
        m_services.setInputText(text.left(kInputTextChars - 1));
}

// ---------------------------------------------------------------------------
// Build

HRESULT CCaptureGraph::ChooseCaptureFormat(const Camera& camera, bool accept, QSize& frameSize)
{
    FormatWish wish;
    wish.xres = int(Dword("xres", 640));
    wish.yres = int(Dword("yres", 480));
    wish.intervalHns = camera.intervalHns;
    wish.yuv = Dword("YUV", 0) != 0;
    wish.screen = m_screen;
    // The wished size is the answer unless a mismatch is accepted below, so callers get it even
    // when the device reports no format.
    frameSize = QSize(wish.xres, wish.yres);

    CaptureFormat current;
    if (!m_device->GetFormat(current))
        return S_OK;
    Step(1004);
    SizeList sizes;
    const Subtype own = SubtypeOf(current.fourcc);
    if (own == Subtype::DV) {
        m_state.dv = true;
        sizes.AddDvSizes();
    }
    m_state.mpeg2 = own == Subtype::MPEG2;
    // These are the figures from before the choice, since ChooseFormat may change the device's
    // format afterwards.
    if (m_services.setDeviceFormat)
        m_services.setDeviceFormat(SlotFormat(current.width, current.height, current.intervalHns));
    if (m_state.dv) {
        // The decoder makes the picture size; the device keeps its format.
        m_choice = {};
        m_choice.format = current;
        m_choice.subtype = Subtype::DV;
    } else {
        m_choice = ChooseFormat(*m_device, wish, &sizes);
    }
    // Kept for the page flags, which are worked out once the stream runs.
    m_formatCount = m_device->Capabilities().size();
    if (m_services.setSizes)
        m_services.setSizes(sizes.Entries());
    m_state.yuy2 = m_choice.yuy2;
    // If 640x480 was wished and the device delivers 800x600, the build fails without accept; with
    // it frameSize becomes 800x600. The height may be negative, hence the absolute value.
    if (m_choice.sizeMismatch && !m_state.dv) {
        if (!accept)
            return E_FAIL;
        frameSize = QSize(m_choice.format.width, std::abs(m_choice.format.height));
    }
    return S_OK;
}

HRESULT CCaptureGraph::StartDeviceAudio(const Camera& camera)
{
    Step(1006);
    WAVEFORMATEX format {};
    // No audio on the device is the render error of a device without
    // audio pins.
    const HRESULT hr = m_services.startDeviceAudio
        ? m_services.startDeviceAudio(m_device->Info().devicePath, format)
        : E_FAIL;
    if (hr < 0)
        return hr;
    (void)camera;
    // The format filled in by startDeviceAudio is normalised before it is published. After a
    // failed start m_state.audioFormat keeps its cleared value.
    NormaliseAudioFormat(format, Dword("force48", 0) != 0);
    m_state.audioFormat = format;
    return S_OK;
}

void CCaptureGraph::ReadCameraControl()
{
    m_cameraControl = MakeV4l2CameraControl(*m_device);
    CameraControlState& s = m_state.cameraControl;
    // Value and range are read separately, so a property without a range still keeps its current
    // value. The result tells whether the range was read.
    const auto read = [&](long property, ControlState& c) {
        long min = 0, max = 0, step = 0, def = 0, caps = 0, value = 0, flags = 0;
        if (m_cameraControl->Get(property, &value, &flags) == S_OK)
            c.current = int32_t(value);
        if (m_cameraControl->GetRange(property, &min, &max, &step, &def, &caps) != S_OK)
            return false;
        c = {int32_t(min), int32_t(max), int32_t(step), int32_t(def), int32_t(caps), c.current};
        return true;
    };
    const bool pan = read(kCameraControlPan, s.pan);
    const bool tilt = read(kCameraControlTilt, s.tilt);
    // The zoom result is not needed, as NormaliseCameraControl takes range flags for pan and tilt
    // alone.
    read(kCameraControlZoom, s.zoom);
    NormaliseCameraControl(s, pan, tilt);
}

HRESULT CCaptureGraph::BuildCaptureGraph(const Camera& camera, bool accept, QSize& frameSize)
{
    Step(1000);
    m_state = {};
    HRESULT hr = OpenCaptureFilter(camera);
    if (hr < 0)
        return hr;
    // No renderer is made: the steps still show.
    Step(1001);
    Step(1002);
    Step(1003);
    const uint32_t vidStd = Dword("VidStd", 0);
    // The standard is set before the format is chosen because a V4L2 driver may change its format
    // along with it. An index outside the table is logged and the build goes on; index 0 leaves
    // the device alone.
    const std::optional<uint64_t> standard = VideoStandard(vidStd);
    if (!standard)
        Log(QStringLiteral("VidStd %1 has no video standard").arg(vidStd), 1);
    else if (*standard != 0)
        m_device->SetStandard(*standard);

    hr = ChooseCaptureFormat(camera, accept, frameSize);
    if (hr >= 0) {
        Step(1005);
        // Worked out once here, as the converter and the picture size given to the filters must
        // use the same reduction.
        m_dvLowres = m_state.dv ? DvResolution(int(Dword("xres", 640))) : 0;
    }
    // Device audio is started for audioType 0 only, and its failure fails the whole build.
    if (hr >= 0 && camera.audio && camera.audioType == 0)
        hr = StartDeviceAudio(camera);
    if (hr >= 0) {
        Step(1007);
        Step(1008);
        // The chain must be ready before the run, because the stream callback takes it once at the
        // start.
        SetUpFilterChain(camera);
        Step(1009);
        if (m_choice.unconvertible) {
            Log(QStringLiteral("Wants %1").arg(FourccGuid(m_choice.format.fourcc)), 2);
            hr = E_FAIL;
        }
    }
    if (hr >= 0) {
        Step(1010);
        if (camera.ptzEnabled && camera.ptzProtocol == -1)
            ReadCameraControl();
        Step(1019);
        // Set before the run, which refuses to start a graph that is not built.
        m_built = true;
        hr = RunCaptureGraph();
        if (hr >= 0) {
            bool tuner = false;
            // One input with a tuner is enough for the tuner flag.
            for (const CaptureInput& input : m_device->Inputs())
                tuner = tuner || input.tuner;
            m_state.pageFlags = DevicePageFlags(
                m_device->HasUserControls(), m_formatCount, m_crossbar != nullptr, tuner);
        }
    }
    if (hr < 0)
        ReleaseCaptureGraph();
    return hr;
}

void CCaptureGraph::SetUpFilterChain(const Camera& camera)
{
    {
        // The old chain goes first, so a camera without filters, or with a chain that turns out
        // empty, ends up with none.
        std::lock_guard lock(m_chainLock);
        m_chain.reset();
    }
    if (camera.videoFilters.isEmpty())
        return;
    std::vector<vfilters::VideoFilterChain::Link> links;
    for (const QString& id : camera.videoFilters) {
        vfilters::VideoFilterChain::Link link {id, {}};
        // Options are read only for a known filter; an unknown id is passed on with empty options.
        if (vfilters::FindEntry(id) && m_services.readFilterOptions)
            link.options = m_services.readFilterOptions(id);
        links.push_back(std::move(link));
    }
    auto chain = std::make_shared<vfilters::VideoFilterChain>(links, m_services.log);
    // An empty chain is not stored, because the mere presence of a chain turns off decoding
    // straight into the ring's slots.
    if (!chain->Empty()) {
        std::lock_guard lock(m_chainLock);
        m_chain = std::move(chain);
    }
}

// ---------------------------------------------------------------------------
// Run and stop

HRESULT CCaptureGraph::RunCaptureGraph()
{
    if (m_running)
        return S_OK;
    if (!m_built || !m_device)
        return E_FAIL;
    // A fresh converter for each run keeps decoder state and queued bytes of an earlier run out.
    // The callback shares ownership, so it stays alive as long as the callback does.
    auto converter = std::make_shared<CaptureFrameConverter>(m_dvLowres);
    const auto grab = m_services.grab;
    // With filters every picture goes through the converter's buffer, which
    // the filters rewrite in place (a YUY2 frame is the device's own memory:
    // it is copied first).
    const auto chain = FilterChain();
    const auto fillNextSlot = chain ? nullptr : m_services.fillNextSlot;
    const int lowres = m_dvLowres;
    auto copy = std::make_shared<std::vector<uint8_t>>();
    const bool started = m_device->StartStreaming(
        [converter, grab, fillNextSlot, chain, lowres, copy](const CapturedFrame& frame) {
            // MJPEG without a free slot falls through to the converter and reaches grab like the
            // other formats.
            if (fillNextSlot && SubtypeOf(frame.format.fourcc) == Subtype::MJPG
                && DecodeIntoSlot(frame, fillNextSlot))
                return;
            std::span<uint8_t> out = converter->Convert(frame);
            if (out.empty() || !grab)
                return;
            if (chain) {
                const bool dv = SubtypeOf(frame.format.fourcc) == Subtype::DV;
                // The frame's format gives the full DV size while the converter's picture is
                // reduced: 720x480 at lowres 1 becomes 360x240 by the shift. Other formats are not
                // shifted.
                const int width = int(frame.format.width) >> (dv ? lowres : 0);
                const int height = std::abs(int(frame.format.height)) >> (dv ? lowres : 0);
                if (CaptureFrameConverter::GrabsYuy2(SubtypeOf(frame.format.fourcc))) {
                    copy->assign(out.begin(), out.end());
                    out = std::span<uint8_t>(copy->data(), copy->size());
                }
                chain->Process(out.data(), long(out.size()), width, height);
            }
            grab(out.data(), long(out.size()));
        });
    if (!started) {
        // A failed start is followed by a stop, so that anything already begun is ended.
        m_device->StopStreaming(kStopTimeoutMs);
        return E_FAIL;
    }
    m_running = true;
    return S_OK;
}

HRESULT CCaptureGraph::StopCaptureGraph()
{
    if (!m_running)
        return S_OK;
    if (!m_device)
        return E_FAIL;
    // A timeout is only logged: the graph still counts as stopped and S_OK is returned.
    if (!m_device->StopStreaming(kStopTimeoutMs))
        Log(QStringLiteral("Capture thread did not stop in time"), 1);
    m_running = false;
    return S_OK;
}

void CCaptureGraph::TearDownCaptureFilters()
{
    RemoveDownstream();
    // From here RunCaptureGraph fails until the graph is built again.
    m_built = false;
}

void CCaptureGraph::ReleaseCaptureGraph()
{
    // The stream stops first, while the device it runs on still exists.
    StopCaptureGraph();
    TearDownCaptureFilters();
    // Crossbar and camera control were made from the device, so they go before it.
    m_crossbar.reset();
    m_cameraControl.reset();
    {
        std::lock_guard lock(m_chainLock);
        m_chain.reset();
    }
    m_hasDevice = false;
    m_device.reset();
}
