/*
 * Translates between V4L2 and the capture graph's terms and settles which format a device
 * delivers. ChooseFormat is the centre: it tries formats on the device itself, then reads back
 * what the device really uses and judges that. The other functions are small rules for sizes,
 * control ranges, audio formats and property pages, and they depend only on their arguments.
 */
#include "sources/CaptureFormats.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstdlib>

namespace zk::capture {

Subtype SubtypeOf(uint32_t fourcc)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
        return Subtype::YUY2;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
        return Subtype::RGB32;
    case V4L2_PIX_FMT_BGR24:
        return Subtype::RGB24;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
        return Subtype::MJPG;
    case V4L2_PIX_FMT_NV12:
        return Subtype::NV12;
    case V4L2_PIX_FMT_YUV420:
        return Subtype::I420;
    case V4L2_PIX_FMT_DV:
        return Subtype::DV;
    case V4L2_PIX_FMT_MPEG:
    case V4L2_PIX_FMT_MPEG2:
        return Subtype::MPEG2;
    default:
        return Subtype::Other;
    }
}

// Not a full inverse of SubtypeOf: both 32-bit layouts read as RGB32, but only XBGR32 is returned,
// and subtypes other than the three here give 0.
uint32_t FourccOf(Subtype subtype)
{
    switch (subtype) {
    case Subtype::YUY2:
        return V4L2_PIX_FMT_YUYV;
    case Subtype::RGB32:
        return V4L2_PIX_FMT_XBGR32;
    case Subtype::RGB24:
        return V4L2_PIX_FMT_BGR24;
    default:
        return 0;
    }
}

// V4L2_PIX_FMT_YUYV, 0x56595559, becomes "{56595559-0000-0010-8000-00AA00389B71}".
QString FourccGuid(uint32_t fourcc)
{
    return QStringLiteral("{%1-0000-0010-8000-00AA00389B71}")
        .arg(fourcc, 8, 16, QLatin1Char('0'))
        .toUpper();
}

bool DecodedByGraph(Subtype subtype)
{
    switch (subtype) {
    case Subtype::MJPG:
    case Subtype::NV12:
    case Subtype::I420:
    case Subtype::DV:
    case Subtype::MPEG2:
        return true;
    default:
        return false;
    }
}

std::optional<uint64_t> VideoStandard(uint32_t index)
{
    // "VidStd" index -> the analogue standard of the same name.
    static constexpr std::array<uint64_t, kVideoStandardCount> kTable = {
        0,
        V4L2_STD_NTSC_M,
        V4L2_STD_NTSC_M_JP,
        V4L2_STD_NTSC_443,
        V4L2_STD_PAL_B,
        V4L2_STD_PAL_D,
        V4L2_STD_PAL_G,
        V4L2_STD_PAL_H,
        V4L2_STD_PAL_I,
        V4L2_STD_PAL_M,
        V4L2_STD_PAL_N,
        V4L2_STD_PAL_60,
        V4L2_STD_SECAM_B,
        V4L2_STD_SECAM_D,
        V4L2_STD_SECAM_G,
        V4L2_STD_SECAM_H,
        V4L2_STD_SECAM_K,
        V4L2_STD_SECAM_K1,
        V4L2_STD_SECAM_L,
        V4L2_STD_SECAM_LC,
        V4L2_STD_PAL_Nc,
    };
    // Index 0 is valid and yields the value 0, which differs from the empty result for an index
    // past the table.
    if (index >= kTable.size())
        return std::nullopt;
    return kTable[index];
}

int DvResolution(int xres)
{
    int index = 0;
    // Counts the doublings needed to reach 640: 720 gives 0, 360 gives 1 and 180 gives 2. Widths
    // below 160 give 0.
    for (int w = xres; w >= 160 && w < 640; w *= 2)
        ++index;
    return index;
}

void SizeList::Insert(int width, int height)
{
    // With the width in the upper half, plain number order sorts by width and then by height. Zero
    // marks a free place, so it cannot be stored.
    const uint32_t entry = uint32_t(width) << 16 | (uint32_t(height) & 0xFFFF);
    if (entry == 0)
        return;
    // The used entries are the ascending prefix before the first zero.
    const auto used = std::find(m_entries.begin(), m_entries.end(), 0u);
    const auto at = std::lower_bound(m_entries.begin(), used, entry);
    if (at != used && *at == entry)
        return;
    if (at == m_entries.end())
        return; // it would land beyond the last entry
    // Makes room by moving the larger entries up one place; in a full list the largest one drops
    // out.
    std::move_backward(at, m_entries.end() - 1, m_entries.end());
    *at = entry;
}

void SizeList::AddDvSizes()
{
    Insert(180, 120);
    Insert(360, 240);
    Insert(720, 480);
}

SlotFigures SlotFormat(int width, int height, uint32_t intervalHns)
{
    SlotFigures f {uint32_t(width), uint32_t(std::abs(height)), intervalHns};
    // 640 x 480 becomes 320 x 240, while a width of 639 stays as it is.
    if (width > 639) {
        f.width /= 2;
        f.height /= 2;
    }
    if (f.intervalHns <= 400000)
        f.intervalHns = 2000000;
    return f;
}

namespace {

bool TrySubtype(ICaptureDevice& device, Subtype subtype, int width, int height, uint32_t interval)
{
    CaptureFormat format;
    format.fourcc = FourccOf(subtype);
    format.width = width;
    format.height = height;
    format.intervalHns = interval;
    return device.SetFormat(format);
}

} // namespace

FormatChoice ChooseFormat(ICaptureDevice& device, const FormatWish& wish, SizeList* sizes)
{
    FormatChoice choice;
    CaptureFormat own;
    // Read before the loop, because each SetFormat below may change what the device reports as its
    // own.
    const bool haveOwn = device.GetFormat(own);
    bool chosen = false;
    for (CaptureFormat cap : device.Capabilities()) {
        if (sizes)
            sizes->Insert(cap.width, cap.height);
        if (cap.width != wish.xres || cap.height != wish.yres)
            continue;
        cap.intervalHns = wish.intervalHns;
        const Subtype subtype = SubtypeOf(cap.fourcc);
        // YUY2 and RGB24 are taken only while nothing is chosen, but without `yuv` an RGB32 entry
        // replaces any earlier choice. A device listing YUY2, RGB24 and RGB32 at the wanted size
        // thus ends on RGB32, or on YUY2 when `yuv` is set.
        const bool take = subtype == Subtype::YUY2
            ? !chosen
            : !wish.yuv && (subtype == Subtype::RGB32 || (subtype == Subtype::RGB24 && !chosen));
        // A format the device refuses leaves the earlier choice standing.
        if (take && device.SetFormat(cap)) {
            choice.yuy2 = subtype == Subtype::YUY2;
            chosen = true;
        }
    }
    if (!chosen) {
        const int factor = wish.screen ? 2 : 1;
        const int w = wish.xres * factor;
        const int h = wish.yres * factor;
        bool set = false;
        if (wish.yuv) {
            set = TrySubtype(device, Subtype::YUY2, w, h, wish.intervalHns);
            choice.yuy2 = set;
        }
        // Stops at the first format the device accepts; a YUY2 success above skips both RGB
        // attempts.
        set = set || TrySubtype(device, Subtype::RGB32, w, h, wish.intervalHns)
            || TrySubtype(device, Subtype::RGB24, w, h, wish.intervalHns);
        if (!set && haveOwn) {
            // The device's own format at the wanted size; whatever it makes
            // of it is read back below.
            own.width = w;
            own.height = h;
            own.intervalHns = wish.intervalHns;
            device.SetFormat(own);
        }
    }
    if (!device.GetFormat(choice.format))
        choice.format = own;
    choice.subtype = SubtypeOf(choice.format.fourcc);
    // Replaces the provisional values set above, since the device may have settled on something
    // else.
    choice.yuy2 = choice.subtype == Subtype::YUY2;
    choice.unconvertible = choice.subtype == Subtype::Other;
    // Compares areas, in 64 bits so that the products cannot overflow; a negative height counts by
    // its magnitude. Screen sources are exempt, as their size was doubled on purpose.
    choice.sizeMismatch = !wish.screen
        && int64_t(choice.format.width) * std::abs(choice.format.height)
            != int64_t(wish.xres) * wish.yres;
    return choice;
}

void NormaliseCameraControl(CameraControlState& state, bool panRangeRead, bool tiltRangeRead)
{
    if (!panRangeRead) {
        state.pan.minimum = -100;
        state.pan.maximum = 100;
    }
    if (!tiltRangeRead) {
        state.tilt.minimum = -100;
        state.tilt.maximum = 100;
    }
    state.zoom.current = std::clamp(state.zoom.current, 100, 400);
    // The minimum step of 5 also replaces a zero or negative step.
    for (ControlState* c : {&state.pan, &state.tilt, &state.zoom})
        c->step = std::max(c->step, 5);
}

void NormaliseAudioFormat(WAVEFORMATEX& format, bool force48)
{
    if (force48)
        format.nSamplesPerSec = 48000;
    format.wFormatTag = WAVE_FORMAT_PCM;
    // Must precede the byte rate, which is built from it: 2 channels of 16 bits give 4, and at
    // 48000 samples 192000 bytes per second.
    format.nBlockAlign = uint16_t(format.nChannels * format.wBitsPerSample / 8);
    format.nAvgBytesPerSec = uint32_t(format.nBlockAlign) * format.nSamplesPerSec;
    format.cbSize = 18;
}

uint32_t DevicePageFlags(bool userControls, size_t formatsAndSizes, bool crossbar, bool tuner)
{
    uint32_t flags = 0;
    if (userControls)
        flags |= kPageCaptureFilter;
    // A single format and size leaves nothing to choose, so the page appears only from two
    // upwards.
    if (formatsAndSizes > 1)
        flags |= kPageStreamConfig;
    if (crossbar)
        flags |= kPageCrossbar;
    if (tuner)
        flags |= kPageTuner;
    return flags;
}

} // namespace zk::capture
