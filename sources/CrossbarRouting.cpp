/*
 * Enumerates the paths a picture can take from a physical video connector to the capture input,
 * and switches between them. Construction runs Search, which walks upstream from the starting pin
 * and stores the paths; the getters and SetInputIndex then work on positions in that list, which
 * does not change afterwards. For V4L2 the device is modelled as a single crossbar:
 * MakeV4l2CrossbarPin gives the pin to start from, and Route on that crossbar ends in the device's
 * SelectInput.
 */
#include "sources/CrossbarRouting.h"

#include "platform/media/CaptureDevice.h"

#include <algorithm>
#include <mutex>

using namespace zk;

// Video types count from 1 and audio types from 0x1000, so each range has its own offset: 3 gives
// kVideo[2], "Video SVideo", and 0x1001 gives kAudio[1], "Audio Line".
QString PhysicalConnectorName(long type)
{
    static const char* const kVideo[] = {"Video Tuner", "Video Composite", "Video SVideo",
        "Video RGB", "Video YRYBY", "Video SerialDigital", "Video ParallelDigital", "Video SCSI",
        "Video AUX", "Video 1394", "Video USB", "Video Decoder", "Video Encoder"};
    static const char* const kAudio[]
        = {"Audio Tuner", "Audio Line", "Audio Mic", "Audio AESDigital", "Audio SPDIFDigital",
            "Audio SCSI", "Audio AUX", "Audio 1394", "Audio USB", "Audio Decoder"};
    if (type >= 1 && type <= 13)
        return QString::fromLatin1(kVideo[type - 1]);
    if (type >= 0x1000 && type <= 0x1009)
        return QString::fromLatin1(kAudio[type - 0x1000]);
    return QStringLiteral("Unknown");
}

CCrossbarRouting::CCrossbarRouting(std::shared_ptr<ICrossbarInputPin> startingPin, HRESULT* result)
    : m_startingPin(std::move(startingPin))
    , m_hasList(true)
{
    std::vector<Entry> chain;
    // A failed search still leaves a usable object: m_hasList is set, so GetInputCount answers
    // S_OK with 0.
    const HRESULT hr = Search(m_startingPin.get(), chain, 0);
    if (result)
        *result = hr;
}

CCrossbarRouting::~CCrossbarRouting() = default;

// Depth-first walk; `chain` holds the crossbars from the capture device (element 0) down to the
// current one. S_FALSE tells the caller that its own input is a connector, while S_OK means this
// level has recorded whatever paths it found. If input 0 of crossbar A is a connector and input 1
// is fed by B with two connectors, the routings are {A0}, {B0, A1}, {B1, A1}.
HRESULT CCrossbarRouting::Search(ICrossbarInputPin* pin, std::vector<Entry>& chain, int depth)
{
    if (!pin)
        return E_POINTER;
    long outputIndex = 0;
    std::shared_ptr<IAMCrossbar> crossbar = pin->Upstream(&outputIndex);
    if (!crossbar)
        return depth == 0 ? E_FAIL : S_FALSE; // a path's end: a physical connector
    long outputs = 0;
    long inputs = 0;
    crossbar->get_PinCounts(&outputs, &inputs);
    long outputRelated = 0;
    long outputType = 0;
    crossbar->get_CrossbarPinInfo(false, outputIndex, &outputRelated, &outputType);
    for (long i = 0; i < inputs; ++i) {
        long related = 0;
        long type = 0;
        crossbar->get_CrossbarPinInfo(true, i, &related, &type);
        // Audio connector types start at kPhysConnAudioTuner, so this keeps video inputs only.
        // CanRoute must answer exactly S_OK, since S_FALSE is a success code that means no.
        if (type >= kPhysConnAudioTuner || crossbar->CanRoute(outputIndex, i) != S_OK)
            continue;
        // Cuts off entries that a deeper search left behind for the previous input, so this
        // level's entry is the last one again.
        chain.resize(size_t(depth) + 1);
        chain[size_t(depth)]
            = {i, outputIndex, related, outputRelated, crossbar, type, outputType, depth};
        const std::shared_ptr<ICrossbarInputPin> next = crossbar->InputPin(i);
        // Only S_FALSE completes a path. S_OK means the deeper call stored its own paths, and a
        // null pin (E_POINTER) adds none.
        if (Search(next.get(), chain, depth + 1) == S_FALSE) {
            // The chain from the connector (deepest) to the capture device.
            Routing routing(chain.begin(), chain.begin() + depth + 1);
            std::reverse(routing.begin(), routing.end());
            m_routings.push_back(std::move(routing));
        }
    }
    return S_OK;
}

HRESULT CCrossbarRouting::GetInputCount(int* count) const
{
    if (!m_hasList || !count)
        return E_POINTER;
    *count = int(m_routings.size());
    return S_OK;
}

HRESULT CCrossbarRouting::GetInputType(int index, int* type) const
{
    if (!m_hasList || !type)
        return E_POINTER;
    // After this check front() is valid, because Search stores at least one entry in every
    // routing.
    if (index < 0 || size_t(index) >= m_routings.size())
        return E_FAIL;
    *type = int(m_routings[size_t(index)].front().inputPhysicalType);
    return S_OK;
}

HRESULT CCrossbarRouting::GetInputName(int index, QString* name) const
{
    if (!m_hasList)
        return E_POINTER;
    int type = 0;
    if (!name || GetInputType(index, &type) != S_OK)
        return E_FAIL;
    *name = PhysicalConnectorName(type).left(519);
    return S_OK;
}

HRESULT CCrossbarRouting::SetInputIndex(int index)
{
    if (!m_hasList)
        return E_POINTER;
    if (index < 0 || size_t(index) >= m_routings.size())
        return E_FAIL;
    HRESULT hr = S_OK;
    for (const Entry& e : m_routings[size_t(index)])
        hr = e.crossbar->Route(e.videoOutputIndex, e.videoInputIndex);
    m_currentIndex = index;
    return hr;
}

// Reports the index last passed to a successful lookup in SetInputIndex, without asking the
// crossbars; it is 0 before any selection.
HRESULT CCrossbarRouting::GetInputIndex(int* index) const
{
    if (!index)
        return E_POINTER;
    *index = m_currentIndex;
    return S_OK;
}

void DeleteCrossbarRouting(CCrossbarRouting* routing)
{
    delete routing;
}

// ---------------------------------------------------------------------------
// V4L2

namespace {

// Ends the walk: with no crossbar upstream, Search returns S_FALSE at depth 1 and the input
// becomes a one-entry routing.
class ConnectorPin final : public ICrossbarInputPin {
public:
    std::shared_ptr<IAMCrossbar> Upstream(long*) override { return nullptr; }
};

// The tuner flag wins over the name; a name that matches nothing counts as composite.
long InputType(const CaptureInput& input)
{
    if (input.tuner)
        return kPhysConnVideoTuner;
    if (input.name.contains(QLatin1String("S-Video"), Qt::CaseInsensitive)
        || input.name.contains(QLatin1String("SVideo"), Qt::CaseInsensitive))
        return kPhysConnVideoSVideo;
    if (input.name.contains(QLatin1String("Component"), Qt::CaseInsensitive))
        return kPhysConnVideoYRYBY;
    return kPhysConnVideoComposite;
}

// Input numbers here are positions in m_inputs, not the device's own numbers. The device is held
// by reference and must outlive every routing that keeps this crossbar.
class V4l2Crossbar final : public IAMCrossbar {
public:
    V4l2Crossbar(ICaptureDevice& device, std::vector<CaptureInput> inputs,
        std::function<void(const QString&)> logOnce)
        : m_device(device)
        , m_inputs(std::move(inputs))
        , m_logOnce(std::move(logOnce))
    {
    }
    HRESULT get_PinCounts(long* outputs, long* inputs) override
    {
        *outputs = 1;
        *inputs = long(m_inputs.size());
        return S_OK;
    }
    HRESULT CanRoute(long output, long input) override
    {
        return output == 0 && input >= 0 && size_t(input) < m_inputs.size() ? S_OK : S_FALSE;
    }
    HRESULT Route(long output, long input) override
    {
        if (CanRoute(output, input) != S_OK)
            return E_INVALIDARG;
        // Translates the position to the device's number: if device input 0 is not analogue and
        // input 1 is, crossbar input 0 selects device input 1.
        const CaptureInput& in = m_inputs[size_t(input)];
        if (m_device.SelectInput(in.index))
            return S_OK;
        // Logs the first failure of this crossbar only; later ones are still reported through the
        // return value.
        std::call_once(m_logged, [&] {
            if (m_logOnce)
                m_logOnce(QStringLiteral("Input %1 (%2) not selected").arg(in.index).arg(in.name));
        });
        return E_FAIL;
    }
    HRESULT get_CrossbarPinInfo(bool isInput, long index, long* related, long* type) override
    {
        *related = -1;
        if (!isInput) {
            if (index != 0)
                return E_INVALIDARG;
            *type = kPhysConnVideoDecoder;
            return S_OK;
        }
        if (index < 0 || size_t(index) >= m_inputs.size())
            return E_INVALIDARG;
        *type = InputType(m_inputs[size_t(index)]);
        return S_OK;
    }
    std::shared_ptr<ICrossbarInputPin> InputPin(long) override
    {
        return std::make_shared<ConnectorPin>();
    }

private:
    ICaptureDevice& m_device;
    std::vector<CaptureInput> m_inputs;
    std::function<void(const QString&)> m_logOnce;
    std::once_flag m_logged;
};

class V4l2CapturePin final : public ICrossbarInputPin {
public:
    explicit V4l2CapturePin(std::shared_ptr<IAMCrossbar> crossbar)
        : m_crossbar(std::move(crossbar))
    {
    }
    std::shared_ptr<IAMCrossbar> Upstream(long* outputIndex) override
    {
        *outputIndex = 0;
        return m_crossbar;
    }

private:
    std::shared_ptr<IAMCrossbar> m_crossbar;
};

} // namespace

std::shared_ptr<ICrossbarInputPin> MakeV4l2CrossbarPin(
    ICaptureDevice& device, std::function<void(const QString&)> logOnce)
{
    std::vector<CaptureInput> analogue;
    for (const CaptureInput& input : device.Inputs()) {
        if (input.analogue)
            analogue.push_back(input);
    }
    if (analogue.empty())
        return nullptr;
    return std::make_shared<V4l2CapturePin>(
        std::make_shared<V4l2Crossbar>(device, std::move(analogue), std::move(logOnce)));
}
