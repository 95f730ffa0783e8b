#pragma once
// CBt848Dlg (dialog 228, "BT848/878"): brightness and contrast of a BT848/878
// capture chip, sent to the chip's driver through a device-control
// interface. Positions come from and go to the application subkey "video"
// ("BT_bright", "BT_contrast"). Nothing in the program opens it.

#include "platform/media/V4l2Device.h"

#include <QDialog>

#include <memory>

class QSlider;

// The driver of a BT848/878 chip as the dialog drives it.
class IBt848Device {
public:
    virtual ~IBt848Device() = default;
    // Brightness, -128 to 127.
    virtual bool SetBrightness(int position) = 0;
    // Contrast, 0 to 511.
    virtual bool SetContrast(int position) = 0;
};

// The V4L2 form: the positions scaled onto the device's V4L2_CID_BRIGHTNESS
// and V4L2_CID_CONTRAST ranges.
class V4l2Bt848Device final : public IBt848Device {
public:
    // Takes a connected device.
    explicit V4l2Bt848Device(std::unique_ptr<zk::V4l2Device> device);
    bool SetBrightness(int position) override;
    bool SetContrast(int position) override;

private:
    std::unique_ptr<zk::V4l2Device> m_device;
};

class CBt848Dlg : public QDialog {
public:
    static constexpr int kBrightnessId = 1166;
    static constexpr int kContrastId = 1031;
    static constexpr int kBrightnessMin = -128, kBrightnessMax = 127, kBrightnessTick = 16;
    static constexpr int kContrastMin = 0, kContrastMax = 511, kContrastTick = 32;
    static constexpr int kDefaultBrightness = 0;
    static constexpr int kDefaultContrast = 216;

    // `device` (may be null: nothing is sent) must outlive the dialog.
    explicit CBt848Dlg(IBt848Device* device, QWidget* parent = nullptr);

    int Brightness() const { return m_nBrightness; }
    int Contrast() const { return m_nContrast; }
    QSlider* BrightnessSlider() const { return m_brightness; }
    QSlider* ContrastSlider() const { return m_contrast; }

    // Reads both positions from "video" into the sliders.
    void OnInitDialog();
    // Stores both positions and writes them to "video".
    void accept() override;
    // Reads the positions back from "video"; nothing is sent to the driver.
    void reject() override;

protected:
    // Sends both positions when the dialog is shown.
    void showEvent(QShowEvent* event) override;

private:
    void SendBrightness(int position);
    void SendContrast(int position);
    void ReadPositions();

    IBt848Device* m_device;
    QSlider* m_brightness;
    QSlider* m_contrast;
    int m_nBrightness = kDefaultBrightness;
    int m_nContrast = kDefaultContrast;
};
