#pragma once
// CCamHardware: the camera sheet's "Video" page. It chooses where the
// camera's video comes from, its size and frame interval, mirroring and
// de-interlacing, and opens the network camera dialog ("Configure...") for
// a network camera. It lists the local capture devices, holds the camera's
// overlay items and video filter list for the dialogs that edit them, and
// writes all of it back on OK.
//
// Threading: GUI thread only. The program's camera list is read on the GUI
// thread without its semaphore, as the layout window reads it.

#include "camera/OverlayRecord.h"
#include "dialogs/CAppPropertyPage.h"
#include "dialogs/CIpCamConfigDlg.h"
#include "dialogs/CameraVideoSettings.h"
#include "dialogs/CaptureDeviceList.h"
#include "dialogs/VideoPageRules.h"

#include <QSize>
#include <QStringList>

#include <functional>
#include <vector>

class CCameraProps;
class CHyperLink;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

class CCameraWnd;
class QImage;

// The dialogs the page opens through factories their own work fills; while a
// factory is empty its button stays disabled.
struct VideoPageDialogs {
    // "Advanced...": the selected device, the record and the filter list;
    // true on OK (YUY2, standard and preview pin, maybe the size and
    // interval, changed in `record`).
    std::function<bool(QWidget* owner, const CaptureDeviceEntry& entry, CameraVideoSettings& record,
        QStringList& filters)>
        advanced;
    // "Edit...": the overlay editor on `frame`; true on OK with `items`
    // replaced.
    std::function<bool(QWidget* owner, CCameraWnd* camera, const QImage& frame, OverlayList& items)>
        overlayEditor;
};
VideoPageDialogs& VideoPageDialogFactories();

// What the page reaches outside the sheet; tests give their own.
struct VideoPageServices {
    // The program's cameras (empty: the layout's list).
    std::function<std::vector<zk::videopage::CameraUse>()> cameras;
    // The index of the edited camera in that list (-1: none).
    std::function<int()> editedCamera;
    // Where capture devices come from (empty: the V4L2 devices).
    CaptureProviders providers;
    // The screen the sheet is on (empty: the page's QScreen).
    std::function<QSize()> screenSize;
    // The program runs as a console of the service (also when the program
    // says so).
    bool console = false;
    // Writes one overlay value (empty: the store).
    OverlayValueWriter overlayWriter;
};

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

    static constexpr int kMaxOverlays = 100;
    static constexpr int kMaxFilters = 100;
    static constexpr int kMaxFilterChars = 200;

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

    void SetServices(VideoPageServices services) { m_services = std::move(services); }

    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnOK() override;

    // The controls' handlers.
    void OnSourceType();
    void OnSizeSelect();
    void OnConfigure();
    void OnDeviceSelect();
    void OnInputSelect();
    // The size and frame-rate boxes losing the focus.
    void OnSizeEdited();
    void OnFrameRateEdited();
    void OnAdvanced();
    void OnEditOverlays();

    // "%d [%.2f fps]" of an interval in 100-ns units.
    static QString FrameRateText(int interval);
    // A size as list item data: the width in the high 16 bits.
    static unsigned SizeData(int width, int height);

    const CameraVideoSettings& Record() const { return m_record; }
    const VideoPageOptions& Options() const { return m_options; }
    const std::vector<CaptureDeviceEntry>& Devices() const { return m_entries; }
    OverlayList& Overlays() { return m_overlays; }
    QStringList& Filters() { return m_filters; }
    // The saved capture state file of a camera's short name.
    static QString FiltersDatPath(const QString& shortName);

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
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::vector<zk::videopage::CameraUse> Cameras() const;
    int EditedCamera() const;
    QString CameraKeyPath() const;
    void OnCardType();
    void EnumerateDevices();
    void SelectRecordDevice();
    const CaptureDeviceEntry* SelectedEntry() const;
    void LoadOverlays();
    void LoadFilters();
    void WriteFilters();
    void WriteOverlays();
    void UpdateAdvanced();
    // A console of the service keeps the stored size and interval when a
    // device is chosen.
    bool RunsAsConsole() const;

    CameraVideoSettings m_record;
    VideoPageOptions m_options;
    int m_radioType = kNetwork;
    CIpCamConfigDlg::TypeListSource m_typeList;
    VideoPageServices m_services;
    std::vector<CaptureDeviceEntry> m_entries;
    bool m_enumerated = false;
    // As they were at initialisation, for the change test of OK.
    int m_initType = 0;
    QString m_initShortName;
    QString m_initDevicePath;
    OverlayList m_overlays;
    // Filter class ids in registry text form, in order.
    QStringList m_filters;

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
