#pragma once
// CCamHardware: the camera sheet's "Video" page. It chooses where the
// camera's video comes from, its size and frame interval, mirroring and
// de-interlacing, and opens the network camera dialog ("Configure...") for
// a network camera. It reads every value it writes, also those of source
// types it does not edit yet, so a sheet OK loses none of them.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"
#include "dialogs/CIpCamConfigDlg.h"
#include "dialogs/CameraVideoSettings.h"

#include <vector>

class CCameraProps;
class CHyperLink;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

class CCamHardware : public CAppPropertyPage {
public:
    // Control ids (objectNames).
    static constexpr int kScreenRadioId = 1008;
    static constexpr int kHiddenScreenRadioId = 1010;
    static constexpr int kDeviceRadioId = 1006;
    static constexpr int kCardRadioId = 1012;
    static constexpr int kNetworkRadioId = 1009;
    static constexpr int kScreenMethodId = 1048;
    static constexpr int kDeviceListId = 1043;
    static constexpr int kInputLabelId = 1105;
    static constexpr int kInputListId = 1047;
    static constexpr int kAdvancedId = 1020;
    static constexpr int kConfigureId = 1216;
    static constexpr int kLinkId = 1217;
    static constexpr int kSizeId = 1046;
    static constexpr int kFrameRateId = 1080;
    static constexpr int kFlipHId = 1062;
    static constexpr int kFlipVId = 1063;
    static constexpr int kDeinterlaceId = 1081;
    static constexpr int kOverlayEditId = 1053;

    // The source types, the radio index of each.
    enum SourceType : int {
        kScreenCapture = 0,
        kScreenCaptureHidden = 1,
        kCaptureDevice = 2,
        kCaptureCard = 3,
        kNetwork = 4,
    };

    CCamHardware();

    // What the page hands to the network camera dialog (tests give a table
    // of their own).
    void SetTypeListSource(CIpCamConfigDlg::TypeListSource source)
    {
        m_typeList = std::move(source);
    }

    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnOK() override;

    // The controls' handlers.
    void OnSourceType();
    void OnSizeSelect();
    void OnConfigure();

    // "%d [%.2f fps]" of an interval in 100-ns units.
    static QString FrameRateText(int interval);
    // A size as list item data: the width in the high 16 bits.
    static unsigned SizeData(int width, int height);

    const CameraVideoSettings& Record() const { return m_record; }
    const VideoPageOptions& Options() const { return m_options; }

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    CCameraProps* Props() const;
    QString CameraKey() const;
    int CheckedType() const;
    // Fills the size list with "%d x %d" entries of `sizes` (width, height).
    void FillSizes(const std::vector<std::pair<int, int>>& sizes, const char* format = "%1 x %2");
    // Selects the entry equal to the record's size (the first when none is)
    // and takes its size.
    void SelectCurrentSizeOrFirst();
    void ShowSize();
    void ShowFrameRate();
    void ClearInput();
    void UpdateLink();
    void SetEnabledStates(int type);

    CameraVideoSettings m_record;
    VideoPageOptions m_options;
    int m_radioType = kNetwork;
    CIpCamConfigDlg::TypeListSource m_typeList;

    std::vector<QRadioButton*> m_radios;
    QComboBox* m_screenMethod = nullptr;
    QComboBox* m_deviceList = nullptr;
    QLabel* m_inputLabel = nullptr;
    QComboBox* m_inputList = nullptr;
    QPushButton* m_advanced = nullptr;
    QPushButton* m_configure = nullptr;
    CHyperLink* m_link = nullptr;
    QComboBox* m_sizeBox = nullptr;
    QComboBox* m_frameRateBox = nullptr;
    QCheckBox* m_flipH = nullptr;
    QCheckBox* m_flipV = nullptr;
    QComboBox* m_deinterlace = nullptr;
    QPushButton* m_overlayEdit = nullptr;
};
