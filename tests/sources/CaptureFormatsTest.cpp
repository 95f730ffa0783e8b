// The pure rules of the capture graph, as tables.

#include "sources/CaptureFormats.h"
#include "tests/support/FakeV4l2Kernel.h"

#include "platform/media/V4l2CaptureDevice.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <tuple>

using namespace zk;
using namespace zk::capture;
using zk::test::FakeV4l2Device;
using zk::test::FakeV4l2Format;
using zk::test::FakeV4l2Kernel;

namespace capture_formats_cases {
namespace {

// A device model without a kernel: capabilities in order, a current format,
// SetFormat accepting only listed pairs; records what was set.
class TableDevice final : public ICaptureDevice {
public:
    // The order matters: ChooseFormat may replace an earlier choice by a later entry.
    std::vector<CaptureFormat> caps;
    // Kept apart from caps, so a test can accept a format that is not listed, or list one and
    // refuse another.
    std::vector<std::pair<uint32_t, std::pair<int, int>>> accepted;
    // Changes only when SetFormat succeeds, so after refused attempts GetFormat still reports the
    // starting format.
    CaptureFormat current;
    std::vector<uint32_t> setCalls;

    CaptureDeviceInfo Info() const override { return {}; }
    std::vector<CaptureFormat> Capabilities() override { return caps; }
    // Never fails, so these tests do not cover a device whose format cannot be read.
    bool GetFormat(CaptureFormat& f) override
    {
        f = current;
        return true;
    }
    // Fourcc, width and height must all match exactly. A refused format leaves the device as it
    // was, unlike a V4L2 driver, which may adjust the request to something near it.
    bool SetFormat(const CaptureFormat& f) override
    {
        // Recorded before the check, so the list shows refused attempts too; the fallback test
        // relies on that.
        setCalls.push_back(f.fourcc);
        for (const auto& a : accepted) {
            if (a.first == f.fourcc && a.second == std::pair {f.width, f.height}) {
                current = f;
                return true;
            }
        }
        return false;
    }
    // From here on the stubs only satisfy the interface: they refuse or return nothing, and
    // stopping succeeds because no stream can ever run.
    bool SetStandard(uint64_t) override { return false; }
    std::vector<CaptureInput> Inputs() override { return {}; }
    bool SelectInput(int) override { return false; }
    bool HasUserControls() override { return false; }
    bool QueryControl(uint32_t, CaptureControlRange&) override { return false; }
    bool GetControl(uint32_t, int32_t&) override { return false; }
    bool SetControl(uint32_t, int32_t) override { return false; }
    bool StartStreaming(CaptureSink) override { return false; }
    bool StopStreaming(uint32_t) override { return true; }
    bool IsStreaming() const override { return false; }
};

// Sets just the three fields that TableDevice compares; the others keep the defaults of
// CaptureFormat.
CaptureFormat Cap(uint32_t fourcc, int w, int h)
{
    CaptureFormat f;
    f.fourcc = fourcc;
    f.width = w;
    f.height = h;
    return f;
}

constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
// One of two fourccs that SubtypeOf maps to RGB32; BGR32 is the other.
constexpr uint32_t kRgb32 = V4L2_PIX_FMT_XBGR32;
// V4L2 names the bytes in memory order, so the subtype RGB24, with blue first, is BGR24 here;
// V4L2_PIX_FMT_RGB24 maps to Other.
constexpr uint32_t kRgb24 = V4L2_PIX_FMT_BGR24;
constexpr uint32_t kMjpeg = V4L2_PIX_FMT_MJPEG;

} // namespace

TEST(CaptureFormats, SubtypesAndGuids)
{
    EXPECT_EQ(SubtypeOf(V4L2_PIX_FMT_YUYV), Subtype::YUY2);
    EXPECT_EQ(SubtypeOf(V4L2_PIX_FMT_BGR32), Subtype::RGB32);
    EXPECT_EQ(SubtypeOf(V4L2_PIX_FMT_XBGR32), Subtype::RGB32);
    EXPECT_EQ(SubtypeOf(V4L2_PIX_FMT_BGR24), Subtype::RGB24);
    EXPECT_EQ(SubtypeOf(V4L2_PIX_FMT_RGB24), Subtype::Other);
    // The first GUID group is the fourcc read as a little-endian number: Y, U, Y, V are 59, 55,
    // 59, 56 in hex and give 56595559.
    EXPECT_EQ(
        FourccGuid(V4L2_PIX_FMT_YUYV), QStringLiteral("{56595559-0000-0010-8000-00AA00389B71}"));
    EXPECT_EQ(FourccGuid(MakeFourcc('H', '2', '6', '4')),
        QStringLiteral("{34363248-0000-0010-8000-00AA00389B71}"));
}

// The default wish is 640x480. Without "YUV", RGB32 of that size replaces a YUY2 chosen before it,
// while the 320x240 RGB32 is passed over. In the third row YUY2 follows RGB24 and does not replace
// it.
TEST(CaptureFormats, ChoiceAmongCapabilitiesOfTheWantedSize)
{
    struct Row {
        const char* name;
        std::vector<CaptureFormat> caps;
        bool yuv;
        uint32_t expectFourcc;
        bool expectYuy2;
    };
    const std::vector<Row> rows = {
        // YUY2 first, RGB32 later, "YUV" 0: RGB32 is set last.
        {"yuy2 then rgb32, YUV 0",
            {Cap(kYuyv, 640, 480), Cap(kRgb32, 640, 480), Cap(kRgb32, 320, 240)}, false, kRgb32,
            false},
        // "YUV" 1: only the first YUY2.
        {"yuy2 then rgb32, YUV 1", {Cap(kYuyv, 640, 480), Cap(kRgb32, 640, 480)}, true, kYuyv,
            true},
        // RGB24 only when nothing was chosen: the first RGB24 stays.
        {"rgb24 twice", {Cap(kRgb24, 640, 480), Cap(kYuyv, 640, 480)}, false, kRgb24, false},
        // A capability of another size is never chosen: the fallback sets RGB32.
        {"other size only", {Cap(kYuyv, 320, 240)}, false, kRgb32, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TableDevice device;
        device.caps = row.caps;
        // Starts at a size other than the wanted one, so a missing set would show up as a size
        // mismatch.
        device.current = Cap(kYuyv, 320, 240);
        for (const CaptureFormat& c : row.caps)
            device.accepted.push_back({c.fourcc, {c.width, c.height}});
        // RGB32 is accepted at the wanted size even where it is not listed; the last row needs
        // this for its fallback. In the other rows it shows that the fallback stays unused once
        // something was chosen.
        device.accepted.push_back({kRgb32, {640, 480}});
        FormatWish wish;
        wish.yuv = row.yuv;
        const FormatChoice choice = ChooseFormat(device, wish, nullptr);
        EXPECT_EQ(choice.format.fourcc, row.expectFourcc);
        EXPECT_EQ(choice.yuy2, row.expectYuy2);
        EXPECT_FALSE(choice.sizeMismatch);
    }
}

// When the listed format is neither YUY2 nor RGB, the choice tries RGB32 and RGB24 first and then
// returns to the format the device had.
TEST(CaptureFormats, FallbackRestoresTheDevicesOwnFormat)
{
    struct Row {
        const char* name;
        uint32_t own;
        Subtype subtype;
        // True when the device's own format has no known subtype; the choice still returns that
        // format, so this flag has to be checked as well.
        bool unconvertible;
    };
    const Row rows[] = {
        {"MJPEG only: decoded to RGB32", kMjpeg, Subtype::MJPG, false},
        {"NV12 only", V4L2_PIX_FMT_NV12, Subtype::NV12, false},
        {"H.264 only: Wants", MakeFourcc('H', '2', '6', '4'), Subtype::Other, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TableDevice device;
        device.caps = {Cap(row.own, 640, 480)};
        device.current = Cap(row.own, 1280, 720);
        // Only the own format is accepted, which forces both RGB attempts to fail.
        device.accepted = {{row.own, {640, 480}}};
        const FormatChoice choice = ChooseFormat(device, FormatWish {}, nullptr);
        EXPECT_EQ(choice.subtype, row.subtype);
        EXPECT_EQ(choice.unconvertible, row.unconvertible);
        // The own format is set at the wanted width, not at the 1280 that the device started with.
        EXPECT_EQ(choice.format.width, 640);
        // RGB32, RGB24, then the device's own format.
        EXPECT_EQ(device.setCalls, (std::vector<uint32_t> {kRgb32, kRgb24, row.own}));
    }
}

// For a screen source the wish of 320x240 becomes a request for 640x480. The result differs from
// the wish, yet it must not count as a mismatch.
TEST(CaptureFormats, ScreenFallbackAsksTwiceTheSizeAndSkipsTheSizeCheck)
{
    TableDevice device;
    device.current = Cap(kRgb32, 1280, 1024);
    // Only the doubled size is accepted, so a request for 320x240 would leave the device at
    // 1280x1024 and fail the checks below.
    device.accepted = {{kRgb32, {640, 480}}};
    FormatWish wish;
    wish.xres = 320;
    wish.yres = 240;
    wish.screen = true;
    const FormatChoice choice = ChooseFormat(device, wish, nullptr);
    EXPECT_EQ(choice.format.width, 640);
    EXPECT_EQ(choice.format.height, 480);
    EXPECT_FALSE(choice.sizeMismatch);
}

TEST(CaptureFormats, V4l2DeviceThatAdjustsReportsTheMismatch)
{
    // A device fixed at 1280x720: every S_FMT adjusts, so no set succeeds and
    // the format read back shows the device's size.
    FakeV4l2Kernel kernel;
    FakeV4l2Device d;
    d.formats = {FakeV4l2Format {kYuyv, {{1280, 720}}, {}, false, 333333}};
    // The kernel takes the device over; d is moved from and must not be used afterwards.
    kernel.AddDevice(std::move(d));
    V4l2CaptureProvider provider(kernel.Io());
    auto device = provider.Open({QStringLiteral("Fake Camera"), QStringLiteral("/dev/video0")});
    // The pointer is dereferenced below, so a failed open has to end the test here.
    ASSERT_TRUE(device);
    SizeList sizes;
    const FormatChoice choice = ChooseFormat(*device, FormatWish {}, &sizes);
    EXPECT_TRUE(choice.sizeMismatch);
    EXPECT_EQ(choice.format.width, 1280);
    EXPECT_EQ(choice.format.height, 720);
    // The flag follows the format read back from the device, as no set succeeded.
    EXPECT_TRUE(choice.yuy2);
    // An entry packs the width into the upper 16 bits and the height into the lower: 1280x720 is
    // 0x050002D0.
    EXPECT_EQ(sizes.Entries()[0], (1280u << 16) | 720u);
}

// Because the width sits in the upper half of an entry, numeric order sorts by width first and
// then by height.
TEST(CaptureFormats, SizeListIsSortedWithoutDuplicatesAndBounded)
{
    SizeList dv;
    dv.AddDvSizes();
    dv.Insert(720, 480);
    dv.Insert(640, 480);
    EXPECT_EQ(dv.Entries()[0], (180u << 16) | 120u);
    EXPECT_EQ(dv.Entries()[1], (360u << 16) | 240u);
    EXPECT_EQ(dv.Entries()[2], (640u << 16) | 480u);
    EXPECT_EQ(dv.Entries()[3], (720u << 16) | 480u);
    // Unused entries read as zero. A second 720x480 would stand here, so the zero shows that the
    // size is held once.
    EXPECT_EQ(dv.Entries()[4], 0u);

    SizeList full;
    // One size more than the 32 places: the last, 528x297, is larger than all others and finds no
    // room, so 512x288 stays at the end.
    for (int i = 1; i <= 33; ++i)
        full.Insert(i * 16, i * 9);
    EXPECT_EQ(full.Entries()[31], (uint32_t(32 * 16) << 16) | uint32_t(32 * 9));
    // A smaller size still goes in and pushes the largest out.
    full.Insert(8, 8);
    // Inserting at the front moves the rest up by one; 512x288 drops out and 496x279 becomes the
    // last entry.
    EXPECT_EQ(full.Entries()[0], (8u << 16) | 8u);
    EXPECT_EQ(full.Entries()[31], (uint32_t(31 * 16) << 16) | uint32_t(31 * 9));
}

TEST(CaptureFormats, SlotFiguresStandardsDvAndFlags)
{
    // A negative height, as bitmap headers use for the row order, counts by its absolute value.
    // 1280x720 is halved to 640x360, while a width of 639 stays.
    const SlotFigures wide = SlotFormat(1280, -720, 333333);
    EXPECT_EQ(wide.width, 640u);
    EXPECT_EQ(wide.height, 360u);
    // The interval of 333333 is raised to 2000000, but 400001 below is kept, so 2000000 is a
    // replacement and not a lower limit.
    EXPECT_EQ(wide.intervalHns, 2000000u);
    EXPECT_EQ(SlotFormat(639, 480, 400001).width, 639u);
    EXPECT_EQ(SlotFormat(639, 480, 400001).intervalHns, 400001u);

    const struct {
        uint32_t index;
        // Index 0 is valid and yields the standard 0, which differs from no value at all; indexes
        // past 20 yield none.
        std::optional<uint64_t> standard;
    } standards[] = {{0, 0}, {1, V4L2_STD_NTSC_M}, {4, V4L2_STD_PAL_B}, {19, V4L2_STD_SECAM_LC},
        {20, V4L2_STD_PAL_Nc}, {21, std::nullopt}, {0xFFFFFFFF, std::nullopt}};
    for (const auto& row : standards)
        EXPECT_EQ(VideoStandard(row.index), row.standard) << row.index;

    // The rows sit on the edges of the bands: 320 to 639 gives 1, 160 to 319 gives 2, and widths
    // below or above give 0.
    const struct {
        int xres;
        int lowres;
    } dv[] = {{720, 0}, {640, 0}, {639, 1}, {360, 1}, {320, 1}, {319, 2}, {180, 2}, {160, 2},
        {159, 0}, {100, 0}};
    for (const auto& row : dv)
        EXPECT_EQ(DvResolution(row.xres), row.lowres) << row.xres;

    // The bits add up: a second argument of 2 alone gives 0x40, as the last line shows, and the
    // three true flags contribute the other 0x2A0.
    EXPECT_EQ(DevicePageFlags(true, 2, true, true), 0x2E0u);
    EXPECT_EQ(DevicePageFlags(false, 1, false, false), 0u);
    EXPECT_EQ(DevicePageFlags(false, 2, false, false), 0x40u);
}

TEST(CaptureFormats, CameraControlAndAudioNormalisation)
{
    CameraControlState state;
    state.pan = {-36000, 36000, 3600, 0, 2, 0};
    state.tilt = {-20, 20, 1, 0, 2, 3};
    state.zoom = {0, 1000, 10, 0, 2, 50};
    NormaliseCameraControl(state, false, true);
    // Pan is cut from 36000 to 100 on both sides, but its step of 3600 is left alone.
    EXPECT_EQ(state.pan.minimum, -100);
    EXPECT_EQ(state.pan.maximum, 100);
    EXPECT_EQ(state.pan.step, 3600);
    EXPECT_EQ(state.tilt.minimum, -20);
    // The tilt range is already narrow enough and stays; only its step rises, from 1 to 5.
    EXPECT_EQ(state.tilt.step, 5);
    EXPECT_EQ(state.zoom.current, 100);
    state.zoom.current = 500;
    // Runs on the state already normalised above, now with the first flag set; a zoom of 500 comes
    // down to 400.
    NormaliseCameraControl(state, true, true);
    EXPECT_EQ(state.zoom.current, 400);

    // The block size and byte rate start at zero, so the values checked below must have been
    // calculated: 2 channels of 16 bits are 4 bytes, and 22050 times 4 is 88200.
    WAVEFORMATEX format {0xFFFE, 2, 22050, 0, 0, 16, 22};
    NormaliseAudioFormat(format, false);
    EXPECT_EQ(format.wFormatTag, 1);
    EXPECT_EQ(format.nBlockAlign, 4);
    EXPECT_EQ(format.nAvgBytesPerSec, 88200u);
    EXPECT_EQ(format.cbSize, 18);
    // With the flag set the rate becomes 48000 and the byte rate has to follow: 48000 times 4 is
    // 192000.
    NormaliseAudioFormat(format, true);
    EXPECT_EQ(format.nSamplesPerSec, 48000u);
    EXPECT_EQ(format.nAvgBytesPerSec, 192000u);
}

TEST(CaptureFormats, V4l2CapabilitiesRangesEmulationAndControls)
{
    FakeV4l2Kernel kernel;
    FakeV4l2Device d;
    // The emulated RGB24 is listed first on purpose, so the order checked below can only come from
    // sorting native formats ahead of it.
    d.formats = {FakeV4l2Format {kRgb24, {{640, 480}}, {}, true, 333333},
        FakeV4l2Format {kYuyv, {}, std::array<uint32_t, 5> {160, 120, 1280, 960, 8}, false, 333333},
        FakeV4l2Format {kMjpeg, {{320, 240}, {640, 480}}, {}, false, 333333}};
    // Gain names automatic gain as the control it depends on, which the control checks below make
    // use of.
    d.controls = {{V4L2_CID_AUTOGAIN, 0, 1, 1, 1, 1, V4L2_CTRL_TYPE_BOOLEAN},
        {V4L2_CID_GAIN, 0, 255, 1, 32, 32, V4L2_CTRL_TYPE_INTEGER, V4L2_CID_AUTOGAIN},
        {V4L2_CID_POWER_LINE_FREQUENCY, 0, 2, 1, 1, 1, V4L2_CTRL_TYPE_MENU, 0,
            {"Disabled", "50 Hz", "60 Hz"}}};
    kernel.AddDevice(std::move(d));
    V4l2CaptureProvider provider(kernel.Io());
    ASSERT_EQ(provider.Enumerate().size(), 1u);
    auto device = provider.Open(provider.Enumerate().front());
    ASSERT_TRUE(device);
    // SetWantedSize is not part of ICaptureDevice, hence the cast. It must come before
    // Capabilities, which inserts 640x480 between the two ends of the YUYV range.
    static_cast<V4l2CaptureDevice&>(*device).SetWantedSize({640, 480});
    std::vector<std::tuple<uint32_t, int, int, bool>> caps;
    for (const CaptureFormat& c : device->Capabilities())
        caps.emplace_back(c.fourcc, c.width, c.height, c.emulated);
    // Native formats first; the range offers its ends and the wanted size.
    EXPECT_EQ(caps,
        (std::vector<std::tuple<uint32_t, int, int, bool>> {{kYuyv, 160, 120, false},
            {kYuyv, 640, 480, false}, {kYuyv, 1280, 960, false}, {kMjpeg, 320, 240, false},
            {kMjpeg, 640, 480, false}, {kRgb24, 640, 480, true}}));
    // The native YUY2 wins over the emulated RGB24 of the same size.
    const FormatChoice choice = ChooseFormat(*device, FormatWish {}, nullptr);
    EXPECT_EQ(choice.format.fourcc, kYuyv);

    EXPECT_TRUE(device->HasUserControls());
    CaptureControlRange gain;
    ASSERT_TRUE(device->QueryControl(V4L2_CID_GAIN, gain));
    EXPECT_TRUE(gain.inactive); // automatic gain is on
    // Refused although 100 lies within 0 to 255: gain cannot be set until automatic gain is
    // switched off, as the next two calls do.
    EXPECT_FALSE(device->SetControl(V4L2_CID_GAIN, 100));
    EXPECT_TRUE(device->SetControl(V4L2_CID_AUTOGAIN, 0));
    EXPECT_TRUE(device->SetControl(V4L2_CID_GAIN, 100));
    EXPECT_FALSE(device->SetControl(V4L2_CID_GAIN, 300)); // outside its range
    int32_t value = 0;
    EXPECT_TRUE(device->GetControl(V4L2_CID_GAIN, value));
    // Read after the refused 300, so it also shows that a refusal leaves the last good value in
    // place.
    EXPECT_EQ(value, 100);
    // The range is a snapshot, so it has to be queried again to see the change in automatic gain.
    ASSERT_TRUE(device->QueryControl(V4L2_CID_GAIN, gain));
    EXPECT_FALSE(gain.inactive);
    EXPECT_FALSE(device->SetStandard(V4L2_STD_PAL_B)); // no analogue input

    // Formats cannot change while streaming.
    ASSERT_TRUE(device->StartStreaming([](const CapturedFrame&) {}));
    // A format and size the device offers, so the refusal comes from streaming alone; the same
    // call succeeds after the stop.
    CaptureFormat other = Cap(kMjpeg, 320, 240);
    EXPECT_FALSE(device->SetFormat(other));
    EXPECT_TRUE(device->StopStreaming());
    EXPECT_TRUE(device->SetFormat(other));
}

} // namespace capture_formats_cases
