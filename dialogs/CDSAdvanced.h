#pragma once
// CDSAdvanced: the modal dialog "Advanced Capture Device Settings", opened
// by "Advanced..." of the camera's Video page for the local capture device
// chosen there. It shows the device's control and format pages, saves and
// loads its picture controls (proc amp) as part of a motion profile, sets the
// YUY2 and video-standard choices of the page's record (the preview-pin
// choice is shown greyed and kept as stored: a Linux device has no separate
// preview output), and opens the camera's video filter list.
//
// A device a running camera uses is reached only through that camera (its
// window's device commands, its open device); any other device is opened
// privately for the length of one command and closed again.
//
// Threading: GUI thread only.

#include "camera/DevicePages.h"
#include "dialogs/CameraVideoSettings.h"
#include "dialogs/CaptureDeviceList.h"
#include "sources/VideoProcAmp.h"

#include <QDialog>
#include <QSize>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class CCameraWnd;
class QCheckBox;
class QComboBox;
class QPushButton;

class CDSAdvanced : public QDialog {
public:
    // Control ids (objectNames).
    static constexpr int kProfileId = 1200;
    static constexpr int kSaveId = 1198;
    static constexpr int kLoadId = 1199;
    static constexpr int kYuvId = 1062;
    static constexpr int kPreviewId = 1061;
    static constexpr int kStandardId = 1206;
    static constexpr int kFiltersId = 1019;
    static constexpr int kDriverId = 1017;
    static constexpr int kFormatId = 1018;

    // The camera window commands that show a running camera's pages.
    static constexpr unsigned kCaptureFilterCommand = 58628;
    static constexpr unsigned kCapturePinCommand = 58629;
    static constexpr unsigned kIdsLoadFailed = 58752;

    // The texts of the video standard list, index = "VidStd".
    static const QStringList& StandardTexts();

    // A running camera that uses the device.
    struct RunningCamera {
        std::function<void(unsigned id)> command;
        std::function<QSize()> frameSize;
        std::function<int()> interval;
        // Its open device; null when it has none.
        std::function<zk::ICaptureDevice*()> device;
    };

    struct Services {
        // The camera `index` of the Video page's camera list when it runs
        // (empty: the layout's camera windows).
        std::function<std::optional<RunningCamera>(int index)> runningCamera;
        // Where a device is opened privately (empty: the V4L2 devices).
        CaptureProviders providers;
        // The property frame of a privately opened device (empty: the device
        // frame at 30, 30 from this dialog).
        std::function<void(QWidget* owner, DevicePage page, zk::ICaptureDevice& device)> frame;
        // The proc amp pairs' store (empty: below "Cameras\<key name>").
        std::function<ProcAmpSettings()> procAmpSettings;
        // The schedule profile the sheet's camera runs in, 0 for none (empty:
        // the camera's status slot).
        std::function<int()> currentProfile;
        std::function<void(const QString& text)> message;
        // "Effect Filters...": true on OK with `filters` replaced (empty: the
        // Video Filters dialog).
        std::function<bool(QWidget* owner, CCameraWnd* camera, QStringList& filters)> filters;
    };

    CDSAdvanced(const CaptureDeviceEntry& entry, CameraVideoSettings& record, CCameraWnd* camera,
        const QString& keyName, QStringList& filters, QWidget* parent = nullptr, Services s = {});

    void OnDriver();
    void OnFormat();
    void OnSave();
    void OnLoad();
    void OnFilters();
    void OnOK();

    // The choices, as OK takes them into the record.
    bool m_yuv = false;
    bool m_preview = false;
    int m_standard = 0;

private:
    void CreateControls();
    std::optional<RunningCamera> Running() const;
    std::unique_ptr<zk::ICaptureDevice> OpenPrivately() const;

    const CaptureDeviceEntry& m_entry;
    CameraVideoSettings& m_record;
    CCameraWnd* m_camera;
    QString m_keyName;
    QStringList& m_filters;
    Services m_services;

    QComboBox* m_profile = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_load = nullptr;
    QCheckBox* m_yuvBox = nullptr;
    QCheckBox* m_previewBox = nullptr;
    QComboBox* m_standardBox = nullptr;
};

// Makes CDSAdvanced the Video page's "Advanced..." dialog.
void InstallAdvancedDialog();
