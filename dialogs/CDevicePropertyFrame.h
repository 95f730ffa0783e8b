#pragma once
// The property frame of a local capture device: one page built from what
// the device reports, with OK, Cancel and Apply.
//  - Controls: a slider per integer control, a check box per boolean, a
//    drop-down list per menu, each named by its control id; a change goes to
//    the device at once (Cancel keeps what was applied).
//  - Format: the device's formats, sizes and frame intervals; Apply and OK
//    set the chosen one.
//  - Input: the device's inputs; Apply and OK select the chosen one.
//  - Tuner: the analogue standards; Apply and OK set the chosen one.
//
// Threading: GUI thread.

#include "camera/DevicePages.h"
#include "platform/media/CaptureDevice.h"

#include <QDialog>

#include <vector>

class QComboBox;
class QDialogButtonBox;
class QFormLayout;

class CDevicePropertyFrame : public QDialog {
public:
    CDevicePropertyFrame(DevicePage page, zk::ICaptureDevice& device, QWidget* parent = nullptr);

    // Writes the page's choice (Format, Input, Tuner) to the device.
    void Apply();
    QDialogButtonBox* Buttons() const { return m_buttons; }
    QComboBox* Choice() const { return m_choice; }

private:
    void BuildControls();
    void BuildFormats();
    void BuildInputs();
    void BuildStandards();

    DevicePage m_page;
    zk::ICaptureDevice& m_device;
    QFormLayout* m_form = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
    QComboBox* m_choice = nullptr;
    std::vector<zk::CaptureFormat> m_formats;
};

// Shows the frame modally at 30, 30 from the camera window.
bool ShowDevicePropertyFrame(CCameraWnd& camera, DevicePage page, zk::ICaptureDevice& device);
// Makes ShowDevicePropertyFrame the frame of every camera window.
void InstallDevicePropertyFrame();
