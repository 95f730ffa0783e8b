#pragma once
// The pure rules of the local capture graph: which capture format is asked
// for, the size list and device figures of the status slot, the analogue
// standard table, the DV decoder's resolution, the camera-control ranges, the
// device audio format and the device page flags.

#include "app/WaveFormat.h"
#include "platform/errors/Errors.h"
#include "platform/media/CaptureDevice.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace zk::capture {

// The media subtypes the graph tells apart.
enum class Subtype { Other, YUY2, RGB32, RGB24, MJPG, NV12, I420, DV, MPEG2 };

// The subtype of a V4L2 pixel format: YUYV is YUY2, BGR32/XBGR32 are RGB32,
// BGR24 is RGB24.
Subtype SubtypeOf(uint32_t fourcc);
// The V4L2 pixel format the graph asks for a subtype (YUY2, RGB32, RGB24).
uint32_t FourccOf(Subtype subtype);
// The FOURCC's media subtype GUID, "{XXXXXXXX-0000-0010-8000-00AA00389B71}".
QString FourccGuid(uint32_t fourcc);
// The grabber takes these after a conversion of ours into RGB32.
bool DecodedByGraph(Subtype subtype);

// The analogue standard of "VidStd" index 0 to 20 as a V4L2_STD_* set;
// 0 for index 0 (nothing to set), nothing for an index outside the table.
std::optional<uint64_t> VideoStandard(uint32_t index);
inline constexpr int kVideoStandardCount = 21;

// The DV decoder's resolution index for "xres": 0 full, 1 half, 2 quarter.
// It is libavcodec's "lowres" of the dvvideo decoder.
int DvResolution(int xres);

// The supported-size list of the status slot: 32 entries of
// (width << 16) | height, ascending, no duplicates, zeros at the end; an entry
// pushed beyond the last is lost.
class SizeList {
public:
    static constexpr int kEntries = 32;
    void Insert(int width, int height);
    // DV sources list 180x120, 360x240 and 720x480 first.
    void AddDvSizes();
    const std::array<uint32_t, kEntries>& Entries() const { return m_entries; }

private:
    std::array<uint32_t, kEntries> m_entries {};
};

// The device figures the status slot shows for a format.
struct SlotFigures {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t intervalHns = 0;
};
// Widths above 639 are shown halved with half the height; an interval of
// 400,000 or less is shown as 2,000,000.
SlotFigures SlotFormat(int width, int height, uint32_t intervalHns);

// What the format steps decided.
struct FormatChoice {
    // The grabber receives YUY2 (else RGB32).
    bool yuy2 = false;
    // The device format after the choice.
    CaptureFormat format;
    Subtype subtype = Subtype::Other;
    // The grabber cannot take the device's format: "Wants %s".
    bool unconvertible = false;
    // The device delivers another size than the wanted one.
    bool sizeMismatch = false;
};

struct FormatWish {
    int xres = 640;
    int yres = 480;
    uint32_t intervalHns = 2000000;
    bool yuv = false;
    // The screen source: its fallback asks for twice the size.
    bool screen = false;
};

// Chooses and sets the capture format: among the capabilities of the wanted
// size the first YUY2, else (without "YUV") the last RGB32 or the first RGB24;
// else the current format changed to the wanted size as YUY2 ("YUV"), RGB32,
// then RGB24; else the device's own format at that size. Reads the format
// back.
FormatChoice ChooseFormat(ICaptureDevice& device, const FormatWish& wish, SizeList* sizes);

// The camera-control state of one property: minimum, maximum, step, default,
// capability flags, current value.
struct ControlState {
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t step = 0;
    int32_t defaultValue = 0;
    int32_t flags = 0;
    int32_t current = 0;
};
struct CameraControlState {
    ControlState pan;
    ControlState tilt;
    ControlState zoom;
};
// Pan or tilt without a range reads -100..100; the current zoom is kept in
// 100..400; every step is at least 5.
void NormaliseCameraControl(CameraControlState& state, bool panRangeRead, bool tiltRangeRead);

// A device audio format made plain PCM: block align, bytes per second,
// cbSize 18; "force48" sets 48000 samples per second first.
void NormaliseAudioFormat(WAVEFORMATEX& format, bool force48);

// Device page flags of a V4L2 device.
inline constexpr uint32_t kPageCaptureFilter = 0x20;
inline constexpr uint32_t kPageStreamConfig = 0x40;
inline constexpr uint32_t kPageCrossbar = 0x80;
inline constexpr uint32_t kPageTuner = 0x200;
uint32_t DevicePageFlags(bool userControls, size_t formatsAndSizes, bool crossbar, bool tuner);

} // namespace zk::capture
