#include "camera/DeviceCaptureGraph.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CamThread.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "platform/registry/Registry.h"

namespace {

uint32_t ScreenValue(zk::HKEY key, const QString& name, uint32_t fallback)
{
    uint32_t value = 0;
    zk::DWORD size = sizeof value;
    zk::DWORD type = 0;
    if (zk::RegQueryValueEx(key, name, &type, &value, &size) != zk::ERROR_SUCCESS
        || size != sizeof value)
        return fallback;
    return value;
}

} // namespace

zk::ScreenCaptureSettings ReadScreenCaptureSettings()
{
    zk::ScreenCaptureSettings s;
    zk::HKEY key = nullptr;
    if (zk::RegOpenKeyEx(zk::HKEY_LOCAL_MACHINE,
            QStringLiteral("SOFTWARE\\Unreal\\Live\\UScreenCapture"), 0, zk::KEY_READ, &key)
        != zk::ERROR_SUCCESS)
        return s;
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

zk::HRESULT DeviceCaptureGraph::Build(CCameraWnd& camera, bool acceptDeviceSize, QSize& frameSize)
{
    const QString root = CameraAppRoot();
    const QString key = camera.Engine()->KeyPath();
    const QString source = camera.ShortName();
    CameraStatus* slot = camera.Slot();
    FGCB* ring = &camera.Engine()->frameRing;

    CaptureGraphServices s;
    s.readDword = [root, key](const QString& name, uint32_t fallback) {
        return GetRegDword(root, key, name, fallback, KeyOpen::ExistingOnly);
    };
    s.readString = [root, key](const QString& name, const QString& fallback) {
        return GetRegString(root, key, name, fallback, KeyOpen::ExistingOnly);
    };
    s.log = [source](const QString& text, int level) { LogMessage(source, text, level); };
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
    s.grab = [ring](uint8_t* buffer, long length) { ring->BufferCB(-1, buffer, length); };
    s.providers = m_providers;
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

    if (m_graph)
        m_graph->ReleaseCaptureGraph();
    m_graph = std::make_unique<CCaptureGraph>(std::move(s));
    // The ring learns the grabber's format before its reset.
    const zk::HRESULT hr = m_graph->BuildCaptureGraph(c, acceptDeviceSize, frameSize);
    if (hr >= 0) {
        ring->m_bSourceYuy2 = m_graph->State().yuy2;
        camera.m_bCaptureSubtype = m_graph->State().yuy2;
        ring->m_pCrossbar = m_graph->Crossbar();
        if (c.audio && c.audioType == 0)
            camera.SetAudio(true, m_graph->State().audioFormat);
    }
    return hr;
}

void DeviceCaptureGraph::Release(CCameraWnd& camera)
{
    if (!m_graph)
        return;
    // The capture thread is joined first: no picture reaches the ring after.
    m_graph->ReleaseCaptureGraph();
    camera.Engine()->frameRing.m_pCrossbar = nullptr;
}
