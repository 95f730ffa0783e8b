#pragma once
// The picture controls of a local device in DirectShow's IAMVideoProcAmp
// shape (brightness, contrast and the like, each with auto or manual flags),
// over V4L2 controls, and their settings per schedule profile: "Motion" for
// profile 1, "Motion\<n-1>" for profile n, one value "VPA_*" and its flags
// "VPA_*_Flags" per property.
//
// Threading: one thread at a time per device (the camera's worker, the pacing
// thread or the GUI thread, never two at once).

#include "platform/errors/Errors.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace zk {
class ICaptureDevice;
}

// VideoProcAmpProperty.
enum : long {
    kProcAmpBrightness = 0,
    kProcAmpContrast = 1,
    kProcAmpHue = 2,
    kProcAmpSaturation = 3,
    kProcAmpSharpness = 4,
    kProcAmpGamma = 5,
    kProcAmpColorEnable = 6,
    kProcAmpWhiteBalance = 7,
    kProcAmpBacklightCompensation = 8,
    kProcAmpGain = 9,
};
inline constexpr int kProcAmpProperties = 10;

// VideoProcAmp_Flags.
inline constexpr long kProcAmpFlagsAuto = 0x1;
inline constexpr long kProcAmpFlagsManual = 0x2;

// One property: its settings name, the V4L2 control that carries it, the
// control that switches it to automatic (0: none) and whether the control
// holds the opposite of the property (the colour killer).
struct ProcAmpProperty {
    long property;
    const char* valueName;
    uint32_t control;
    uint32_t autoControl;
    bool inverted;
};

// The properties in numeric order (the order they are saved in).
const std::array<ProcAmpProperty, kProcAmpProperties>& ProcAmpProperties();
// The order they are applied in: ColorEnable first, then 0 to 5, then 7 to 9.
const std::array<long, kProcAmpProperties>& ProcAmpApplyOrder();
// The settings key of a schedule profile, below the camera key: "Motion" for
// profile 1 (and below), "Motion\<n-1>" for n > 1.
QString ProcAmpKey(int profile);
QString ProcAmpFlagsName(const ProcAmpProperty& p);

class IAMVideoProcAmp {
public:
    virtual ~IAMVideoProcAmp() = default;
    // The current value and 1 (set automatically) or 2 (manual).
    virtual zk::HRESULT Get(long property, long* value, long* flags) = 0;
    // Flags 1 switches the automatic companion on (fails without one); 2
    // switches it off and sets the value; 0 sets the value alone.
    virtual zk::HRESULT Set(long property, long value, long flags) = 0;
};

// The device's proc amp; null when it has none of the properties' controls.
// The device must outlive the object.
std::unique_ptr<IAMVideoProcAmp> MakeV4l2VideoProcAmp(zk::ICaptureDevice& device);

// Where the pairs are stored: DWORD values under `key` (ProcAmpKey) of the
// camera key. `read` gives `fallback` for a missing value.
struct ProcAmpSettings {
    std::function<int32_t(const QString& key, const QString& name, int32_t fallback)> read;
    std::function<void(const QString& key, const QString& name, int32_t value)> write;
};

// Applies the profile's stored pairs whose flags are 0 or more, in
// ProcAmpApplyOrder; true when at least one Set succeeded. False without a
// proc amp.
bool ApplyVideoProcAmp(int profile, IAMVideoProcAmp* procAmp, const ProcAmpSettings& settings);
// The same on a device's proc amp; false without a device or proc amp.
bool ApplyVideoProcAmp(int profile, zk::ICaptureDevice* device, const ProcAmpSettings& settings);

// Stores the current value and flags of properties 0 to 9 as the profile's
// pairs; a property whose Get fails is stored with flags -1 (not applied).
// E_NOINTERFACE without a proc amp.
zk::HRESULT SaveVideoProcAmp(
    int profile, IAMVideoProcAmp* procAmp, const ProcAmpSettings& settings);
// The same on a device's proc amp; E_FAIL without a device.
zk::HRESULT SaveVideoProcAmp(
    int profile, zk::ICaptureDevice* device, const ProcAmpSettings& settings);
