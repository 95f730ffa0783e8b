#pragma once
// CCamPTZ: the camera sheet's "PTZ" page. It edits how the camera's
// pan/tilt/zoom is driven, under "Cameras\<key name>\PTZ": the interface
// (the capture device's own camera controls, a network protocol from the
// program's protocol table, or an addressed serial head), another address for
// the requests, the serial settings (the port chosen among the machine's
// serial devices), the preset names (kept sorted, edited with a small toolbar) and
// the preset cycling with the motion profiles it runs in.
//
// Threading: GUI thread only.

#include "dialogs/CameraPage.h"

#include <QByteArray>
#include <QStringList>

#include <vector>

class CCameraProps;
class CSpinButton;
class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolBar;

// One line of the PTZ protocol table as the page lists it.
struct PtzProtocolItem {
    QString name;
    int id = 0; // 0 for a line without "name:id"
    bool hasId = false;

    bool operator==(const PtzProtocolItem&) const = default;
};
// The table's lines in order: a line ends at a carriage return, bytes below
// 32 are skipped, empty lines and a last line without a carriage return are
// dropped. A line with a colon after its first character is split into the
// name before the colon and the decimal id after it.
std::vector<PtzProtocolItem> ParsePtzProtocols(const QByteArray& table);
// The index of the first item whose line carried `id` (lines without one
// never match); -1 for none.
int FindPtzProtocol(const std::vector<PtzProtocolItem>& items, int id);
// The preset names of a "presets" text: every piece that ends with a line
// feed, in order (text after the last line feed is dropped).
QStringList SplitPresetNames(const QString& text);
// Where a name goes in a list kept in case-insensitive order.
int SortedPresetPosition(const QStringList& names, const QString& name);

// One serial port as the page offers it: shown by `text`, kept in the
// setting as `value`.
struct SerialPortItem {
    QString text;
    QString value;

    bool operator==(const SerialPortItem&) const = default;
};
// The serial port list: each of `devices` (/dev paths) by its path, kept as
// the setting name the serial layer gives it (`comNames`: the names its map
// knows). The item of the stored value's device is selected and keeps the
// stored value as it was; a stored value that leads to none of them is added
// at the end and selected, shown as its device with "(not found)", or as it
// stands when it names no port. `selected` is -1 for an empty value.
std::vector<SerialPortItem> SerialPortItems(
    const QStringList& devices, const QStringList& comNames, const QString& stored, int& selected);

class CCamPTZ : public CCameraPage {
public:
    static constexpr int kDialogId = 439;
    static constexpr int kEnableId = 1000;
    static constexpr int kAutoBrightId = 1067;
    static constexpr int kDirectShowId = 1037;
    static constexpr int kNetworkId = 1038;
    static constexpr int kSerialId = 1039;
    static constexpr int kProtocolId = 1174;
    static constexpr int kUsePortId = 1061;
    static constexpr int kAltIpId = 1016;
    static constexpr int kComPortId = 1177;
    static constexpr int kLidId = 1228;
    static constexpr int kLidSpinId = 1227;
    static constexpr int kBaudRateId = 1176;
    static constexpr int kPelcoId = 1178;
    static constexpr int kPresetsId = 1183;
    static constexpr int kToolbarPlaceId = 1247;
    static constexpr int kTravelId = 1215;
    static constexpr int kTravelSpinId = 1216;
    static constexpr int kCycleId = 32828;
    static constexpr int kCycleSecId = 1213;
    static constexpr int kCycleSecSpinId = 1214;
    static constexpr int kCycleDelayId = 1074;
    static constexpr int kCycleReverseId = 1075;
    static constexpr int kReverseVerticalId = 1065;
    static constexpr int kReverseHorizontalId = 1066;
    static constexpr int kAdminId = 1062;
    // The profile checks, for profiles 1 to 7.
    static constexpr int kProfileCheckIds[7] = {1234, 1235, 1069, 1070, 1071, 1072, 1073};
    // The toolbar's commands.
    static constexpr unsigned kSavePresetCommand = 58900;
    static constexpr unsigned kDeletePresetCommand = 58901;
    // The protocol table and the toolbar's images (16 x 16 each).
    static constexpr unsigned kProtocolResource = 322;
    static constexpr int kToolbarBitmap = 433;

    static constexpr int kMaxLid = 255;
    static constexpr int kMinCycleSec = 4;
    static constexpr int kMaxCycleSec = 999;
    static constexpr int kMinTravelSec = 2;
    static constexpr int kMaxTravelSec = 60;

    CCamPTZ();

    // Replaces the protocol table (tests); an empty table leaves the combo
    // empty. Set before the sheet opens.
    void SetProtocolTable(const QByteArray& table)
    {
        m_table = table;
        m_tableSet = true;
    }

    // Replaces the machine's serial devices (tests). Set before the sheet
    // opens.
    void SetSerialDevices(const QStringList& devices)
    {
        m_serialDevices = devices;
        m_serialDevicesSet = true;
    }

    bool OnInitDialog() override;
    void OnOK() override;

    void OnEnable();
    void OnInterface();
    void OnUsePort();
    void OnCycle();
    void OnProtocolChange();
    void OnPresetChange();
    void OnSavePreset();
    void OnDeletePreset();
    void UpdateToolbar();

    QToolBar* Toolbar() const { return m_toolbar; }
    QAction* SaveAction() const { return m_saveAction; }
    QAction* DeleteAction() const { return m_deleteAction; }

    // The page's values, with the defaults of a missing value.
    int m_protocol = 0;
    int m_enabled = 0;
    int m_usePort = 0;
    int m_admin = 0;
    int m_reverseVertical = 0;
    int m_reverseHorizontal = 0;
    int m_type = 1;
    int m_pelco = 0;
    QString m_baudRate = QStringLiteral("9600,8,N,1");
    QString m_comPort = QStringLiteral("COM1");
    QString m_altIp = QStringLiteral(":80");
    int m_lid = 1;
    int m_autoBright = 0;
    int m_cycle = 0;
    int m_cycleDelay = 1;
    int m_cycleSec = 10;
    int m_profiles[7] = {};
    int m_cycleReverse = 0;
    int m_travelSec = 10;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString KeyPath() const;
    void FillProtocols();
    void FillSerialPorts();
    void PlaceToolbar();
    int PresetIndex(const QString& name) const;

    QByteArray m_table;
    bool m_tableSet = false;
    QStringList m_serialDevices;
    bool m_serialDevicesSet = false;

    QCheckBox* m_enableCheck = nullptr;
    QCheckBox* m_autoBrightCheck = nullptr;
    std::vector<QRadioButton*> m_typeRadios;
    QComboBox* m_protocolCombo = nullptr;
    QCheckBox* m_usePortCheck = nullptr;
    QLineEdit* m_altIpEdit = nullptr;
    QComboBox* m_comPortCombo = nullptr;
    QLineEdit* m_lidEdit = nullptr;
    CSpinButton* m_lidSpin = nullptr;
    QComboBox* m_baudRateCombo = nullptr;
    QComboBox* m_pelcoCombo = nullptr;
    QComboBox* m_presetCombo = nullptr;
    QPushButton* m_toolbarPlace = nullptr;
    QToolBar* m_toolbar = nullptr;
    QAction* m_saveAction = nullptr;
    QAction* m_deleteAction = nullptr;
    QLineEdit* m_travelEdit = nullptr;
    CSpinButton* m_travelSpin = nullptr;
    QCheckBox* m_cycleCheck = nullptr;
    QLineEdit* m_cycleSecEdit = nullptr;
    CSpinButton* m_cycleSecSpin = nullptr;
    QCheckBox* m_profileChecks[7] {};
    QCheckBox* m_cycleDelayCheck = nullptr;
    QCheckBox* m_cycleReverseCheck = nullptr;
    QCheckBox* m_reverseVerticalCheck = nullptr;
    QCheckBox* m_reverseHorizontalCheck = nullptr;
    QCheckBox* m_adminCheck = nullptr;
};
