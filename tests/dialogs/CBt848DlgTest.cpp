// The BT848/878 dialog on the offscreen platform with a fake chip driver, and
// its V4L2 form over a fake ioctl.
#include "dialogs/CBt848Dlg.h"

#include "app/RegistryHelpers.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <QApplication>
#include <QPushButton>
#include <QSlider>

#include <cerrno>
#include <map>
#include <vector>

namespace {

// Drives the dialog through its sliders and buttons while a recording driver notes what arrives,
// then drives the V4L2 driver over a fake ioctl. Both kinds of position go into one list, such as
// "b-40" and "c300", so their order can be checked too. Values pass from the registry to the
// sliders, from there to the driver, and back to the registry on OK. The second dialog therefore
// depends on what the first one stored.
struct FakeChip : IBt848Device {
    bool SetBrightness(int position) override
    {
        sent.push_back("b" + std::to_string(position));
        return true;
    }
    bool SetContrast(int position) override
    {
        sent.push_back("c" + std::to_string(position));
        return true;
    }
    std::vector<std::string> sent;
};

const QString kVideo = QStringLiteral("video");

// The registry holds unsigned values, so the cast brings a stored 4294967256 back as -40. The
// fallback 0xDEAD is 57005, beyond either slider, and marks a value that was never written.
int Stored(const char* name)
{
    return int32_t(GetRegDword(kRegistryRoot, kVideo, QString::fromLatin1(name), 0xDEAD));
}

TEST(CBt848DlgGui, PositionsReachTheDeviceAndOkOrCancelDecideWhatStays)
{
    zk::test::TempDataRoot root;
    FakeChip chip;
    {
        // Missing values: the defaults 0 and 216, sent when shown.
        CBt848Dlg dialog(&chip);
        EXPECT_EQ(dialog.objectName(), QStringLiteral("228"));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("BT848/878"));
        QSlider* brightness = dialog.findChild<QSlider*>(QStringLiteral("1166"));
        QSlider* contrast = dialog.findChild<QSlider*>(QStringLiteral("1031"));
        ASSERT_NE(brightness, nullptr);
        ASSERT_NE(contrast, nullptr);
        EXPECT_EQ(brightness->minimum(), -128);
        EXPECT_EQ(brightness->maximum(), 127);
        EXPECT_EQ(brightness->tickInterval(), 16);
        EXPECT_EQ(contrast->maximum(), 511);
        EXPECT_EQ(contrast->tickInterval(), 32);
        // Building the dialog must not touch the driver; the positions go out when it is shown.
        EXPECT_TRUE(chip.sent.empty());
        dialog.show();
        QApplication::processEvents();
        EXPECT_EQ(chip.sent, (std::vector<std::string> {"b0", "c216"}));

        brightness->setValue(-40);
        contrast->setValue(300);
        // Each move is sent at once, before OK is pressed.
        EXPECT_EQ(chip.sent, (std::vector<std::string> {"b0", "c216", "b-40", "c300"}));
        dialog.findChild<QPushButton*>(QStringLiteral("1"))->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(Stored("BT_bright"), -40);
        EXPECT_EQ(Stored("BT_contrast"), 300);
    }
    chip.sent.clear();
    {
        CBt848Dlg dialog(&chip);
        dialog.show();
        QApplication::processEvents();
        EXPECT_EQ(chip.sent, (std::vector<std::string> {"b-40", "c300"}));
        dialog.BrightnessSlider()->setValue(100);
        dialog.ContrastSlider()->setValue(10);
        // The two moves were sent as well. Clearing them here leaves the list to show what Cancel
        // alone sends.
        chip.sent.clear();
        dialog.findChild<QPushButton*>(QStringLiteral("2"))->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        // The stored positions come back; nothing more goes to the driver.
        EXPECT_EQ(dialog.Brightness(), -40);
        EXPECT_EQ(dialog.Contrast(), 300);
        EXPECT_EQ(dialog.BrightnessSlider()->value(), -40);
        EXPECT_TRUE(chip.sent.empty());
        EXPECT_EQ(Stored("BT_bright"), -40);
        EXPECT_EQ(Stored("BT_contrast"), 300);
    }
    // Without a device nothing is sent and nothing fails.
    CBt848Dlg alone(nullptr);
    alone.show();
    alone.BrightnessSlider()->setValue(5);
}

TEST(V4l2Bt848Device, PositionsAreScaledOntoTheControlRanges)
{
    // The range a control reports, and the values it was set to in order of arrival.
    struct Control {
        int minimum, maximum;
        std::vector<int> set;
    };
    std::map<uint32_t, Control> controls {
        {V4L2_CID_BRIGHTNESS, {0, 255, {}}}, {V4L2_CID_CONTRAST, {-64, 63, {}}}};
    zk::V4l2Io io;
    io.open = [](const QByteArray& path, int) { return path == "/dev/video0" ? 7 : -1; };
    io.close = [](int) { return 0; };
    // The map is captured by reference, so a control erased later is gone from the next query.
    // Setting a value always succeeds here; a refusal can only come from the query.
    io.ioctl = [&](int, unsigned long request, void* arg) {
        if (request == VIDIOC_QUERYCTRL) {
            auto* query = static_cast<v4l2_queryctrl*>(arg);
            auto it = controls.find(query->id);
            if (it == controls.end()) {
                errno = EINVAL;
                return -1;
            }
            query->minimum = it->second.minimum;
            query->maximum = it->second.maximum;
            return 0;
        }
        if (request == VIDIOC_S_CTRL) {
            auto* control = static_cast<v4l2_control*>(arg);
            controls[control->id].set.push_back(control->value);
            return 0;
        }
        // ENOTTY is the usual answer of a device that does not know a request.
        errno = ENOTTY;
        return -1;
    };
    auto device = std::make_unique<zk::V4l2Device>(io);
    // Connecting to number 0 has to open /dev/video0, the one path the fake accepts.
    ASSERT_TRUE(device->Connect(0));
    V4l2Bt848Device chip(std::move(device));
    for (int position : {-128, 0, 127, 500})
        EXPECT_TRUE(chip.SetBrightness(position));
    for (int position : {0, 216, 511})
        EXPECT_TRUE(chip.SetContrast(position));
    // Brightness -128..127 maps onto 0..255, and the 500 is held at the top.
    EXPECT_EQ(controls[V4L2_CID_BRIGHTNESS].set, (std::vector<int> {0, 128, 255, 255}));
    // Contrast 0..511 spreads over the 127 steps from -64 to 63: 216 x 127 / 511 is about 53.7,
    // which gives -10.3 and is sent as -10.
    EXPECT_EQ(controls[V4L2_CID_CONTRAST].set, (std::vector<int> {-64, -10, 63}));

    // A device without the control refuses.
    controls.erase(V4L2_CID_CONTRAST);
    EXPECT_FALSE(chip.SetContrast(10));
    // A chip without a device behind it answers false as well.
    EXPECT_FALSE(V4l2Bt848Device(nullptr).SetBrightness(0));
}

} // namespace
