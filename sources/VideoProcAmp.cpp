/*
 * Maps ten numbered picture properties onto V4L2 controls and moves their values between the
 * device and per-profile settings. One table ties each property to its control, its optional
 * automatic switch and its settings name, and both the adapter class and the settings functions
 * work from it. Applying reads value and flags pairs from the settings and sends them through Set;
 * saving calls Get for each property and writes the pairs back. Flags of -1 link the two: saving
 * stores them for a property that could not be read, and applying skips them.
 */
#include "sources/VideoProcAmp.h"

#include "platform/media/CaptureDevice.h"

#include <linux/videodev2.h>

using namespace zk;

namespace {

// The proc amp's answer for a property the device cannot take.
constexpr HRESULT kPropertyUnsupported = HRESULT(0x80070490u); // E_PROP_ID_UNSUPPORTED

// The table row of a property number, or null when out of range. The number is used directly as
// the index, so the table rows must stay in numeric order.
const ProcAmpProperty* Find(long property)
{
    // The negative test has to come before the cast, as size_t(-1) would become a huge index.
    if (property < 0 || property >= kProcAmpProperties)
        return nullptr;
    return &ProcAmpProperties()[size_t(property)];
}

// Keeps no state but the device reference: Get and Set ask the device about its controls on each
// call, so nothing cached can go stale.
class V4l2VideoProcAmp final : public IAMVideoProcAmp {
public:
    explicit V4l2VideoProcAmp(ICaptureDevice& device)
        : m_device(device)
    {
    }

    HRESULT Get(long property, long* value, long* flags) override
    {
        const ProcAmpProperty* p = Find(property);
        if (!p || !value || !flags)
            return E_INVALIDARG;
        CaptureControlRange range;
        int32_t current = 0;
        // The outputs are written only after both calls succeed, so a caller's variables stay
        // untouched on failure.
        if (!m_device.QueryControl(p->control, range) || !m_device.GetControl(p->control, current))
            return kPropertyUnsupported;
        *value = p->inverted ? (current ? 0 : 1) : current;
        // Reports automatic only when the switch exists, can be read and is nonzero; otherwise the
        // result is manual, as for contrast, whose autoControl is 0.
        int32_t automatic = 0;
        *flags = p->autoControl && m_device.QueryControl(p->autoControl, range)
                && m_device.GetControl(p->autoControl, automatic) && automatic
            ? kProcAmpFlagsAuto
            : kProcAmpFlagsManual;
        return S_OK;
    }

    HRESULT Set(long property, long value, long flags) override
    {
        const ProcAmpProperty* p = Find(property);
        if (!p)
            return E_INVALIDARG;
        CaptureControlRange range;
        const bool hasAuto = p->autoControl && m_device.QueryControl(p->autoControl, range);
        // Automatic is tested first, so flags of 3 (both bits) act as automatic, and the value
        // passed in is ignored.
        if (flags & kProcAmpFlagsAuto) {
            if (!hasAuto)
                return kPropertyUnsupported;
            return m_device.SetControl(p->autoControl, 1) ? S_OK : E_FAIL;
        }
        if (!m_device.QueryControl(p->control, range))
            return kPropertyUnsupported;
        // The switch goes off before the value is written, because a V4L2 driver may refuse or
        // override a manual value while its automatic mode runs. With flags 0 the switch is left
        // as it is.
        if ((flags & kProcAmpFlagsManual) && hasAuto)
            m_device.SetControl(p->autoControl, 0); // a refusal shows in the set below
        // For the inverted row any nonzero value becomes 0 and zero becomes 1: ColorEnable 1
        // writes 0 to the colour killer, so colour stays on.
        const int32_t v = p->inverted ? (value ? 0 : 1) : int32_t(value);
        return m_device.SetControl(p->control, v) ? S_OK : E_FAIL;
    }

private:
    ICaptureDevice& m_device;
};

} // namespace

const std::array<ProcAmpProperty, kProcAmpProperties>& ProcAmpProperties()
{
    // Built once on the first call, so the returned reference stays valid. Row n must hold
    // property n, since callers index by property number.
    static const std::array<ProcAmpProperty, kProcAmpProperties> table {{
        {kProcAmpBrightness, "VPA_Bright", V4L2_CID_BRIGHTNESS, V4L2_CID_AUTOBRIGHTNESS, false},
        {kProcAmpContrast, "VPA_Cont", V4L2_CID_CONTRAST, 0, false},
        {kProcAmpHue, "VPA_Hue", V4L2_CID_HUE, V4L2_CID_HUE_AUTO, false},
        {kProcAmpSaturation, "VPA_Sat", V4L2_CID_SATURATION, 0, false},
        {kProcAmpSharpness, "VPA_Sharp", V4L2_CID_SHARPNESS, 0, false},
        {kProcAmpGamma, "VPA_Gamma", V4L2_CID_GAMMA, 0, false},
        {kProcAmpColorEnable, "VPA_Color", V4L2_CID_COLOR_KILLER, 0, true},
        {kProcAmpWhiteBalance, "VPA_White", V4L2_CID_WHITE_BALANCE_TEMPERATURE,
            V4L2_CID_AUTO_WHITE_BALANCE, false},
        {kProcAmpBacklightCompensation, "VPA_Back", V4L2_CID_BACKLIGHT_COMPENSATION, 0, false},
        {kProcAmpGain, "VPA_Gain", V4L2_CID_GAIN, V4L2_CID_AUTOGAIN, false},
    }};
    return table;
}

const std::array<long, kProcAmpProperties>& ProcAmpApplyOrder()
{
    // Must name each property once; property 6 is moved to the front and the others keep their
    // numeric order.
    static const std::array<long, kProcAmpProperties> order {kProcAmpColorEnable,
        kProcAmpBrightness, kProcAmpContrast, kProcAmpHue, kProcAmpSaturation, kProcAmpSharpness,
        kProcAmpGamma, kProcAmpWhiteBalance, kProcAmpBacklightCompensation, kProcAmpGain};
    return order;
}

QString ProcAmpKey(int profile)
{
    // Profile 0 or 1 gives "Motion"; profile 3 gives "Motion\2".
    if (profile <= 1)
        return QStringLiteral("Motion");
    return QStringLiteral("Motion\\%1").arg(profile - 1);
}

QString ProcAmpFlagsName(const ProcAmpProperty& p)
{
    return QString::fromLatin1(p.valueName) + QStringLiteral("_Flags");
}

std::unique_ptr<IAMVideoProcAmp> MakeV4l2VideoProcAmp(ICaptureDevice& device)
{
    for (const ProcAmpProperty& p : ProcAmpProperties()) {
        CaptureControlRange range;
        // One supported control is enough for an object; the properties the device lacks then fail
        // one by one in Get and Set.
        if (device.QueryControl(p.control, range))
            return std::make_unique<V4l2VideoProcAmp>(device);
    }
    return nullptr;
}

bool ApplyVideoProcAmp(int profile, IAMVideoProcAmp* procAmp, const ProcAmpSettings& settings)
{
    // The read check matters because calling an empty std::function throws.
    if (!procAmp || !settings.read)
        return false;
    const QString key = ProcAmpKey(profile);
    bool any = false;
    for (const long property : ProcAmpApplyOrder()) {
        const ProcAmpProperty& p = ProcAmpProperties()[size_t(property)];
        const int32_t value = settings.read(key, QString::fromLatin1(p.valueName), -1);
        const int32_t flags = settings.read(key, ProcAmpFlagsName(p), -1);
        // Covers both a pair that was never stored, through the fallback of -1, and one that was
        // saved as unreadable.
        if (flags < 0)
            continue;
        // A refused property does not stop the rest; the result only tells whether at least one
        // was accepted.
        if (procAmp->Set(property, value, flags) == S_OK)
            any = true;
    }
    return any;
}

bool ApplyVideoProcAmp(int profile, ICaptureDevice* device, const ProcAmpSettings& settings)
{
    if (!device)
        return false;
    // The object lives for this call only. When the device has no matching control it is null, and
    // the overload called next turns that into false.
    const std::unique_ptr<IAMVideoProcAmp> procAmp = MakeV4l2VideoProcAmp(*device);
    return ApplyVideoProcAmp(profile, procAmp.get(), settings);
}

HRESULT SaveVideoProcAmp(int profile, IAMVideoProcAmp* procAmp, const ProcAmpSettings& settings)
{
    if (!procAmp)
        return E_NOINTERFACE;
    if (!settings.write)
        return E_FAIL;
    const QString key = ProcAmpKey(profile);
    for (const ProcAmpProperty& p : ProcAmpProperties()) {
        long value = -1;
        long flags = -1;
        // One unreadable property does not end the save, so S_OK means the pairs were handed to
        // write, not that each was read.
        if (procAmp->Get(p.property, &value, &flags) != S_OK) {
            // Nothing read: the pair is stored as not to be applied.
            value = -1;
            flags = -1;
        }
        settings.write(key, QString::fromLatin1(p.valueName), int32_t(value));
        settings.write(key, ProcAmpFlagsName(p), int32_t(flags));
    }
    return S_OK;
}

HRESULT SaveVideoProcAmp(int profile, ICaptureDevice* device, const ProcAmpSettings& settings)
{
    if (!device)
        return E_FAIL;
    // A device without matching controls yields null here and so E_NOINTERFACE, which tells it
    // apart from the E_FAIL of a missing device.
    const std::unique_ptr<IAMVideoProcAmp> procAmp = MakeV4l2VideoProcAmp(*device);
    return SaveVideoProcAmp(profile, procAmp.get(), settings);
}
