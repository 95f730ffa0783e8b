// The Video page's pure rules as tables: the frame-rate and size texts, the
// screen sizes, the capture-card port of a new camera, a device entry's
// default format and size list, and the device a new camera chooses.
#include "dialogs/VideoPageRules.h"

#include <gtest/gtest.h>

namespace zk::videopage {
namespace {

TEST(VideoPageRules, FrameRateTexts)
{
    // Intervals are in units of 100 ns, so a rate becomes 10000000 / rate, rounded: 15 gives
    // 666667 and 7.5 gives 1333333. Rates count from 0.1 to 30, and larger numbers can be
    // intervals up to 100000000. Anything else returns the current value, which is why the refused
    // rows carry odd ones such as 777777.
    const struct {
        const char* text;
        int current;
        int expected;
    } rows[] = {
        {"15", 2000000, 666667},
        {"0.5", 2000000, 20000000},
        {"333667 [29.97 fps (NTSC)]", 2000000, 333667},
        {"1000", 1234567, 1234567}, // neither an interval nor a rate
        {"30", 2000000, 333333},
        {"0.1", 2000000, 100000000},
        {"0.09", 777777, 777777},
        {"30.5", 777777, 777777},
        {"100000000", 1, 100000000},
        {"100000001", 777777, 777777},
        {"  7.5 fps", 1, 1333333},
        {"fast", 777777, 777777},
        {"", 777777, 777777},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ParseFrameRate(QString::fromLatin1(r.text), r.current), r.expected) << r.text;
}

TEST(VideoPageRules, FrameRateShownForStoredIntervals)
{
    // 10000000 / 666667 is 14.99999, shown with two decimals as 15.00.
    EXPECT_EQ(FrameRateText(666667), QStringLiteral("666667 [15.00 fps]"));
    // A stored 0 (or anything below 10000) counts as 5 fps: no division by 0.
    EXPECT_EQ(FrameRateText(0), QStringLiteral("2000000 [5.00 fps]"));
    EXPECT_EQ(FrameRateText(9999), QStringLiteral("2000000 [5.00 fps]"));
    // The lowest interval that is taken as it stands.
    EXPECT_EQ(FrameRateText(10000), QStringLiteral("10000 [1000.00 fps]"));
}

TEST(VideoPageRules, SizeTexts)
{
    // 75 is refused on either side and 76 accepted. 638 is refused despite being larger; it is not
    // a multiple of 4, as the accepted widths are. The separator is an x in either case, and text
    // after the second number is ignored.
    const struct {
        const char* text;
        int width; // 0: refused
        int height;
    } rows[] = {
        {"638x480", 0, 0},
        {"80x80", 80, 80},
        {"75x100", 0, 0},
        {"100x75", 0, 0},
        {"640 X 480", 640, 480},
        {"x480", 0, 0},
        {"640x", 0, 0},
        {"640 x 480 (NTSC)", 640, 480},
        {"704 x 576 (PAL)", 704, 576},
        {"1280*720", 0, 0},
        {"76x76", 76, 76},
    };
    for (const auto& r : rows) {
        const auto size = ParseSize(QString::fromLatin1(r.text));
        if (r.width == 0) {
            EXPECT_FALSE(size) << r.text;
        } else {
            // The value is read on the next line, so an empty result has to stop the test here.
            ASSERT_TRUE(size) << r.text;
            EXPECT_EQ(*size, QSize(r.width, r.height)) << r.text;
        }
    }
}

TEST(VideoPageRules, ScreenSizesAreHalfThreeQuartersAndWhole)
{
    EXPECT_EQ(
        ScreenSizes({1280, 1024}), (std::vector<QSize> {{640, 512}, {960, 768}, {1280, 1024}}));
    // The width is first cut to a multiple of 4, from 1366 to 1364, and the parts are taken from
    // that: 682 is half and 1023 three quarters. Half of 1366 would be 683.
    EXPECT_EQ(
        ScreenSizes({1366, 768}), (std::vector<QSize> {{682, 384}, {1023, 576}, {1364, 768}}));
}

// Type 3 is what the port rule counts as a card camera, with input as its port.
CameraUse Card(int port, bool running, QSize size = {})
{
    CameraUse c;
    c.type = 3;
    c.input = port;
    c.running = running;
    c.size = size;
    return c;
}

TEST(VideoPageRules, CardPortIsTheLowestFreeOneAndTheRunningCardsSize)
{
    CameraUse network;
    network.type = 4;
    network.input = 1; // not a card camera: its input does not count
    // Ports 0 and 2 are held by cards and 1 just by the network camera, so 1 is free. A stopped
    // card still holds its port, but the size comes from the running one: 704 x 576, not 704 x
    // 480.
    const auto choice
        = ChooseCardPort({Card(0, true, {704, 576}), network, Card(2, false, {704, 480})});
    EXPECT_EQ(choice.port, 1);
    EXPECT_EQ(choice.size, QSize(704, 576));

    EXPECT_EQ(ChooseCardPort({}).port, 0);
    EXPECT_FALSE(ChooseCardPort({}).size);
    std::vector<CameraUse> all;
    // With ports 0 to 63 all taken there is no port to offer, and the result is empty rather than
    // 0, which is a real port.
    for (int port = 0; port < 64; ++port)
        all.push_back(Card(port, false));
    EXPECT_FALSE(ChooseCardPort(all).port);
}

TEST(VideoPageRules, EntryDefaultFormat)
{
    // From a width of 640 up both sides are halved; 639 stays. An interval of 400000 (25 fps) or
    // shorter, 0 included, becomes 2000000 (5 fps), while 400001 is kept.
    const struct {
        int width, height, interval;
        int w, h, i;
    } rows[] = {
        {1280, 720, 333333, 640, 360, 2000000}, {640, 480, 400000, 320, 240, 2000000},
        {639, 480, 400001, 639, 480, 400001},
        {320, -240, 0, 320, 240, 2000000}, // a bottom-up height, no interval
    };
    for (const auto& r : rows) {
        const EntryFormat f = EntryDefaultFormat(r.width, r.height, r.interval);
        EXPECT_EQ(f.width, r.w) << r.width;
        EXPECT_EQ(f.height, r.h) << r.width;
        EXPECT_EQ(f.interval, r.i) << r.width;
    }
}

// The sizes arrive largest first, so the smaller ones that follow have to push out those for n =
// 33 to 40. The second 108 x 104 equals n = 1 and must not take a place. 640 x 480 comes on top of
// the limit of 32, at the end.
TEST(VideoPageRules, EntrySizesKeepTheFirst32AscendingPlusTheStandardSize)
{
    EntrySizes sizes;
    // 40 sizes, largest first, and one twice.
    for (int n = 40; n >= 1; --n)
        sizes.Insert(100 + 8 * n, 100 + 4 * n);
    sizes.Insert(108, 104);
    sizes.AddStandardSize();
    const auto& v = sizes.Values();
    ASSERT_EQ(v.size(), 33u);
    for (int n = 1; n <= 32; ++n)
        EXPECT_EQ(v[size_t(n - 1)], SizeData(100 + 8 * n, 100 + 4 * n)) << n;
    EXPECT_EQ(v.back(), SizeData(640, 480));

    // A list that has 640 x 480 gets it only once.
    EntrySizes standard;
    standard.Insert(640, 480);
    standard.AddStandardSize();
    EXPECT_EQ(standard.Values(), std::vector<uint32_t> {SizeData(640, 480)});
}

TEST(VideoPageRules, DvSizesComeFirst)
{
    EntrySizes dv;
    dv.MarkDv();
    dv.AddStandardSize();
    EXPECT_EQ(dv.Values(),
        (std::vector<uint32_t> {
            SizeData(180, 120), SizeData(360, 240), SizeData(720, 480), SizeData(640, 480)}));

    // MarkDv comes after the inserts and still puts its small sizes in front, even of the smaller
    // 160 x 120. With 720 x 576 already listed, 720 x 480 is not added.
    EntrySizes mixed;
    mixed.Insert(160, 120);
    mixed.Insert(720, 576);
    mixed.MarkDv();
    EXPECT_EQ(mixed.Values(),
        (std::vector<uint32_t> {
            SizeData(180, 120), SizeData(360, 240), SizeData(160, 120), SizeData(720, 576)}));
}

// Type 2 marks a camera on a capture device, which the rules match by name and path together.
CameraUse Device(const char* name, const char* path, int input, bool running = false)
{
    CameraUse c;
    c.type = 2;
    c.deviceName = QString::fromLatin1(name);
    c.devicePath = QString::fromLatin1(path);
    c.input = input;
    c.running = running;
    return c;
}

TEST(VideoPageRules, NewCameraChoosesAFreeDeviceOrAFreeSharedInput)
{
    const std::vector<std::pair<QString, QString>> devices {
        {QStringLiteral("USB Cam"), QStringLiteral("/dev/video0")},
        {QStringLiteral("BT878 video"), QStringLiteral("/dev/video1")},
        {QStringLiteral("Other"), QStringLiteral("/dev/video2")},
    };
    // An empty input means the device itself was free. A BT878 device can be shared through inputs
    // 0 to 3: with 0 and 1 taken the next is 2, and with all four taken the search goes on to the
    // next device.
    const struct {
        const char* what;
        std::vector<CameraUse> cameras;
        int index;
        std::optional<int> input;
    } rows[] = {
        {"nothing used", {}, 0, std::nullopt},
        {"USB used, BT878 inputs 0 and 1 taken",
            {Device("USB Cam", "/dev/video0", 0), Device("BT878 video", "/dev/video1", 0),
                Device("BT878 video", "/dev/video1", 1)},
            1, 2},
        {"every BT878 input taken: the next free device",
            {Device("USB Cam", "/dev/video0", 0), Device("BT878 video", "/dev/video1", 0),
                Device("BT878 video", "/dev/video1", 1), Device("BT878 video", "/dev/video1", 2),
                Device("BT878 video", "/dev/video1", 3)},
            2, std::nullopt},
        {"all used, none shared: the first",
            {Device("USB Cam", "/dev/video0", 0), Device("BT878 video", "/dev/video1", 0),
                Device("BT878 video", "/dev/video1", 1), Device("BT878 video", "/dev/video1", 2),
                Device("BT878 video", "/dev/video1", 3), Device("Other", "/dev/video2", 0)},
            0, std::nullopt},
    };
    for (const auto& r : rows) {
        const DeviceChoice choice = ChooseNewCameraDevice(devices, r.cameras);
        EXPECT_EQ(choice.index, r.index) << r.what;
        EXPECT_EQ(choice.input, r.input) << r.what;
    }
    // No devices at all gives -1, not the first place.
    EXPECT_EQ(ChooseNewCameraDevice({}, {}).index, -1);
    // "BT878" is compared case as written; IVC-100 anywhere in the name.
    const std::vector<std::pair<QString, QString>> shared {
        {QStringLiteral("bt878 Video"), QStringLiteral("/dev/video4")},
        {QStringLiteral("Kodicom IVC-100 Video"), QStringLiteral("/dev/video5")}};
    const auto ivc = ChooseNewCameraDevice(shared,
        {Device("bt878 Video", "/dev/video4", 0),
            Device("Kodicom IVC-100 Video", "/dev/video5", 0)});
    // The lower-case bt878 does not count as shared, so its one camera uses it up; the IVC-100 has
    // input 0 taken and offers 1.
    EXPECT_EQ(ivc.index, 1);
    EXPECT_EQ(ivc.input, 1);
}

TEST(VideoPageRules, TheRunningCameraOfADeviceIsPreferred)
{
    const std::vector<CameraUse> cameras {Device("Cam", "/dev/video0", 0),
        Device("Cam", "/dev/video0", 1, true), Device("Cam", "/dev/video1", 0, true)};
    // Places 0 and 1 both match and the running one wins. Place 2 runs too, but on another path.
    EXPECT_EQ(CameraOfDevice(cameras, QStringLiteral("Cam"), QStringLiteral("/dev/video0")), 1);
    EXPECT_EQ(CameraOfDevice(cameras, QStringLiteral("Cam"), QStringLiteral("/dev/video9")), -1);
}

TEST(VideoPageRules, DeviceTextPadsOrCutsTheNameTo100)
{
    const QString text = DeviceText(QStringLiteral("Cam"), QStringLiteral("/dev/video0"));
    // The suffix is a space, two brackets and the 11 characters of the path, 14 in all. The name
    // part is 100 wide whether it was padded or cut.
    EXPECT_EQ(text.size(), 100 + 14);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Cam   ")));
    EXPECT_TRUE(text.endsWith(QStringLiteral(" [/dev/video0]")));
    EXPECT_EQ(DeviceText(QString(150, u'n'), QStringLiteral("p")),
        QString(100, u'n') + QStringLiteral(" [p]"));
}

} // namespace
} // namespace zk::videopage
