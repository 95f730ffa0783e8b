/*
 * Runs a property page that loads one camera's pan/tilt/zoom settings from the registry, lets the
 * user edit them and writes them back on OK. Free functions do the parsing, sorting and port
 * matching without touching a widget, and the page methods feed them from the combos. OnInitDialog
 * fills the members, then the combos, then calls OnEnable. Each enabling handler first pulls the
 * controls into the members with UpdateData(true) and then greys out controls from those members,
 * so the controls must show the loaded values before any handler runs. Preset names live only in
 * their combo until OnOK joins them into one text.
 */
#include "dialogs/CCamPTZ.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/EditParsing.h"
#include "dialogs/NumberEdits.h"
#include "platform/registry/Registry.h"
#include "platform/serial/SerialPort.h"
#include "res/binary/BinaryResources.h"
#include "res/strings/StringTable.h"
#include "ui/controls/BitmapResources.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Id;
using zk::pages::Named;
using zk::pages::SetEnabled;

namespace {

// The number at the start of `text` as atoi reads it: blanks, a sign, digits.
int LeadingInteger(const QString& text)
{
    int pos = 0;
    while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t'))
        ++pos;
    bool negative = false;
    // One sign at most is consumed, so "-12" gives -12 while "+-5" stops at the second sign and
    // gives 0.
    if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+'))
        negative = text[pos++] == u'-';
    long long value = 0;
    while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
        // Capping at 2^31 on each digit keeps the product far inside 64 bits however many digits
        // follow. The cap is one above INT32_MAX so that -2147483648 can still be reached; the
        // final clamp brings a positive 2^31 down to 2147483647.
        value = std::min<long long>(value * 10 + (text[pos].unicode() - u'0'), 1LL << 31);
        ++pos;
    }
    return int(std::clamp<long long>(negative ? -value : value, INT32_MIN, INT32_MAX));
}

// A drop-down list's text: loading selects the item equal to the value
// (ignoring case) or nothing; saving takes the selected item's text and
// keeps the value while nothing is selected.
void DDX_ListText(CDataExchange& dx, QComboBox* combo, QString& value)
{
    if (dx.Failed())
        return;
    if (dx.m_bSaveAndValidate) {
        // A stored text that matches no item leaves the list unselected, and this test lets it
        // survive a save unchanged.
        if (combo->currentIndex() >= 0)
            value = combo->currentText();
    } else {
        // findText returns -1 when nothing matches, which clears the selection instead of leaving
        // an earlier one.
        combo->setCurrentIndex(combo->findText(value, Qt::MatchFixedString));
    }
}

// A list of values: loading selects the item whose value is `value` (ignoring
// case) or nothing; saving takes the selected item's value and keeps `value`
// while nothing is selected.
void DDX_ListValue(CDataExchange& dx, QComboBox* combo, QString& value)
{
    if (dx.Failed())
        return;
    if (dx.m_bSaveAndValidate) {
        if (combo->currentIndex() >= 0)
            value = combo->currentData().toString();
        return;
    }
    // The loop ends at the first match, so with duplicate values the earlier item is selected; -1
    // is left for no match and clears the selection.
    int found = -1;
    for (int i = 0; i < combo->count() && found < 0; ++i) {
        if (QString::compare(combo->itemData(i).toString(), value, Qt::CaseInsensitive) == 0)
            found = i;
    }
    combo->setCurrentIndex(found);
}

// The value names of the application's "SerialPorts" key: the port names its
// map knows.
QStringList MappedSerialPortNames(const QString& root)
{
    QStringList names;
    const zk::UniqueHKEY key(
        OpenAppSubKey(root, QStringLiteral("SerialPorts"), KeyOpen::ExistingOnly));
    // A key that could not be opened gives an empty list. Otherwise the index rises until the
    // enumeration reports anything but success, whether that is the end of the values or an error.
    for (zk::DWORD i = 0; key; ++i) {
        QString name;
        zk::DWORD type = 0;
        zk::DWORD size = 0;
        if (zk::RegEnumValue(key.get(), i, &name, &type, nullptr, &size) != zk::ERROR_SUCCESS)
            break;
        names << name;
    }
    return names;
}

} // namespace

std::vector<SerialPortItem> SerialPortItems(
    const QStringList& devices, const QStringList& comNames, const QString& stored, int& selected)
{
    selected = -1;
    const QString storedDevice = zk::SerialDevicePath(stored);
    std::vector<SerialPortItem> items;
    for (const QString& device : devices) {
        // Only the first device that matches takes the stored value. Keeping that spelling, and
        // not the name the serial layer would give, means that pressing OK without touching the
        // list writes back the same text.
        if (selected < 0 && !stored.isEmpty() && device == storedDevice) {
            selected = int(items.size());
            items.push_back({device, stored});
        } else {
            items.push_back({device, zk::SerialPortSettingName(device, comNames)});
        }
    }
    // The stored port matches no device, so it gets its own entry at the end and stays the choice.
    // With one device present and a stored value that leads to /dev/ttyS1, the added item reads
    // "/dev/ttyS1 (not found)" and `selected` becomes 1.
    if (selected < 0 && !stored.isEmpty()) {
        selected = int(items.size());
        items.push_back(
            {storedDevice.isEmpty() ? stored : storedDevice + QStringLiteral(" (not found)"),
                stored});
    }
    return items;
}

std::vector<PtzProtocolItem> ParsePtzProtocols(const QByteArray& table)
{
    QStringList lines;
    QString line;
    for (const char c : table) {
        // Plain char may be signed; without the cast, bytes from 128 up would turn negative, fail
        // the test for 32 and be lost.
        const auto byte = uint8_t(c);
        // Only the carriage return ends a line. In a "\r\n" pair the line feed that follows is
        // below 32 and falls through both branches, so it never starts the next line.
        if (byte == '\r') {
            if (!line.isEmpty())
                lines << line;
            line.clear();
        } else if (byte >= 32) {
            // Each byte becomes the character with the same code, which reads the table as
            // Latin-1.
            line += QChar(char16_t(byte));
        }
    }
    std::vector<PtzProtocolItem> items;
    for (const QString& text : lines) {
        PtzProtocolItem item {text, 0, false};
        // The search starts at position 1, so a leading colon belongs to the name: ":A:5" gives
        // the name ":A" and the id 5. Only the first colon found splits the line, and
        // LeadingInteger stops at whatever is not a digit, so "A:5:6" also has the id 5. Without a
        // colon the whole line stays the name.
        if (const qsizetype colon = text.indexOf(u':', 1); colon > 0) {
            item.name = text.left(colon);
            item.id = LeadingInteger(text.mid(colon + 1));
            item.hasId = true;
        }
        items.push_back(item);
    }
    return items;
}

int FindPtzProtocol(const std::vector<PtzProtocolItem>& items, int id)
{
    for (size_t i = 0; i < items.size(); ++i) {
        // Lines without an id hold 0 in that field, so hasId must be tested too, or a search for
        // protocol 0 could land on one of them. When an id occurs twice the first line wins.
        if (items[i].hasId && items[i].id == id)
            return int(i);
    }
    return -1;
}

QStringList SplitPresetNames(const QString& text)
{
    QStringList names = text.split(u'\n');
    // The split yields at least one piece, even for an empty text, so there is a last one to
    // remove. "1\n2\n" splits into "1", "2" and an empty piece and gives two names; "1\n2" gives
    // just "1".
    names.removeLast();
    return names;
}

int SortedPresetPosition(const QStringList& names, const QString& name)
{
    int position = 0;
    // The list must already be in order, since the scan stops at the first name greater than the
    // new one. A name equal but for case goes after its equals: "b" in {"a", "B", "d"} gets
    // position 2. Comparison is by characters, not by number, so "10" stands between "1" and "2".
    while (position < names.size()
        && QString::compare(names[position], name, Qt::CaseInsensitive) <= 0)
        ++position;
    return position;
}

// How wide the number edits are.
constexpr int kPtzNumberWidth = 50;

CCamPTZ::CCamPTZ()
    : CCameraPage(kDialogId, QStringLiteral("PTZ"), QStringLiteral("::/PTZ.htm"))
{
    setObjectName(QStringLiteral("CCamPTZ"));
    // All seven profiles start ticked, the same state that OnInitDialog derives from its fallback
    // of 255 for a missing "cycle_profiles".
    std::fill(std::begin(m_profiles), std::end(m_profiles), 1);
}

QString CCamPTZ::KeyPath() const
{
    return CameraSubkeyPath(u"PTZ");
}

void CCamPTZ::CreateControls()
{
    const auto list = [this](int id, std::initializer_list<const char*> items) {
        auto* combo = Named(new QComboBox(this), id);
        for (const char* item : items)
            combo->addItem(QString::fromUtf8(item));
        return combo;
    };

    m_enableCheck = Check(kEnableId, "Enable Pan/Tilt/Zoom controls");
    // Not offered: no brightness command goes to the camera for it, and the
    // stored value is kept as read.
    m_autoBrightCheck = Check(kAutoBrightId, "Foscam auto-brightness (beta)");
    m_autoBrightCheck->hide();
    m_autoBrightCheck->setEnabled(false);
    m_autoBrightCheck->setToolTip(
        QStringLiteral("Zorv Kelm sends no brightness command to the camera for this choice.\nA "
                       "V4L2 camera's automatic brightness or exposure is among its own\ncontrols "
                       "(Video page, Advanced..., Driver/Source...)."));
    // The order of the buttons is the stored "type" number: 0 for the camera's own controls, 1 for
    // network, 2 for serial. OnInterface and OnUsePort compare m_type with these numbers, so a
    // button may not be moved or inserted without changing them and the meaning of saved settings.
    m_typeRadios
        = {Named(new QRadioButton(QStringLiteral("V4L2 camera controls (USB video devices)"), this),
               kDirectShowId),
            Named(new QRadioButton(QStringLiteral("Network IP"), this), kNetworkId),
            Named(new QRadioButton(QStringLiteral("Serial port"), this), kSerialId)};
    m_protocolCombo = Named(new QComboBox(this), kProtocolId);
    m_protocolCombo->setMinimumWidth(180);
    m_usePortCheck = Check(kUsePortId, "Use another ip/port");
    m_altIpEdit = Named(new QLineEdit(this), kAltIpId);
    m_comPortCombo = Named(new QComboBox(this), kComPortId);
    m_comPortCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_lidEdit = NumberEdit(
        kLidId, kLidSpinId, 0, kMaxLid, kPtzNumberWidth, Typing::DigitsOnly, m_lidSpin);
    // The item's text itself is stored, so rewording an entry would leave settings saved with the
    // old wording without a selection.
    m_baudRateCombo = list(kBaudRateId, {"9600,8,N,1", "4800,8,N,1", "2400,8,N,1"});
    // Here the position is stored, not the text: 0, 1 or 2. New entries belong at the end, or
    // saved settings would point at another item.
    m_pelcoCombo = list(kPelcoId, {"Pelco-D", "Pelco-P", "VISCA"});

    m_presetCombo = Named(new QComboBox(this), kPresetsId);
    m_presetCombo->setEditable(true);
    // Pressing Enter in the edit field adds nothing by itself; names enter the list through
    // OnSavePreset, which puts them in sorted place.
    m_presetCombo->setInsertPolicy(QComboBox::NoInsert);
    m_presetCombo->setMinimumWidth(120);
    // Marks where the toolbar goes; never shown.
    m_toolbarPlace = Named(new QPushButton(QStringLiteral("Button1"), this), kToolbarPlaceId);
    m_toolbarPlace->setFixedSize(52, 20);
    QSizePolicy keep = m_toolbarPlace->sizePolicy();
    // The layout keeps a 52 by 20 gap for the hidden button, and PlaceToolbar reads the position
    // of that gap.
    keep.setRetainSizeWhenHidden(true);
    m_toolbarPlace->setSizePolicy(keep);
    m_toolbarPlace->hide();
    m_travelEdit = NumberEdit(kTravelId, kTravelSpinId, kMinTravelSec, kMaxTravelSec,
        kPtzNumberWidth, Typing::DigitsOnly, m_travelSpin);
    m_cycleCheck = Check(kCycleId, "Auto-cycle through presets each");
    m_cycleSecEdit = NumberEdit(kCycleSecId, kCycleSecSpinId, kMinCycleSec, kMaxCycleSec,
        kPtzNumberWidth, Typing::DigitsOnly, m_cycleSecSpin);
    for (int i = 0; i < 7; ++i)
        m_profileChecks[i] = Named(new QCheckBox(this), kProfileCheckIds[i]);
    m_cycleDelayCheck = Check(kCycleDelayId, "Delay while motion triggered");
    m_cycleReverseCheck = Check(kCycleReverseId, "Auto-reverse cycle order");
    m_reverseVerticalCheck = Check(kReverseVerticalId, "Reverse up/down movements");
    m_reverseHorizontalCheck = Check(kReverseHorizontalId, "Reverse left/right movements");
    m_adminCheck = Check(kAdminId, "Require admin access to use PTZ controls remotely");

    // The preset toolbar: save and delete, icons cut from one strip.
    auto* presets = new QGroupBox(QStringLiteral("Preset positions"), this);
    // Beside the marker button, in the same group.
    m_toolbar = new QToolBar(presets);
    m_toolbar->setObjectName(QStringLiteral("PresetToolbar"));
    m_toolbar->setIconSize(QSize(16, 16));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setStyleSheet(QStringLiteral("QToolBar { border: 0; background: transparent; }"));
    const QImage strip = zk::LoadBitmapResource(kToolbarBitmap);
    const auto icon = [&strip](int index) {
        // Image number `index` starts `index` * 16 pixels from the left, so the delete icon covers
        // columns 16 to 31. If the strip did not load, the actions get an empty icon and still
        // have their text.
        return strip.isNull() ? QIcon()
                              : QIcon(QPixmap::fromImage(strip.copy(index * 16, 0, 16, 16)));
    };
    m_saveAction = m_toolbar->addAction(icon(0), zk::LoadString(kSavePresetCommand));
    m_saveAction->setObjectName(Id(int(kSavePresetCommand)));
    m_deleteAction = m_toolbar->addAction(icon(1), zk::LoadString(kDeletePresetCommand));
    m_deleteAction->setObjectName(Id(int(kDeletePresetCommand)));
    // The toolbar is in no layout, so nothing else gives it its size.
    m_toolbar->adjustSize();

    auto* interfaceBox = new QGroupBox(this);
    auto* interfaceGrid = new QGridLayout(interfaceBox);
    interfaceGrid->addWidget(m_typeRadios[0], 0, 0, 1, 2);
    interfaceGrid->addWidget(m_typeRadios[1], 1, 0);
    interfaceGrid->addWidget(m_protocolCombo, 1, 1);
    auto* altRow = new QHBoxLayout;
    altRow->addWidget(m_usePortCheck);
    altRow->addWidget(m_altIpEdit, 1);
    interfaceGrid->addLayout(altRow, 2, 1);
    interfaceGrid->addWidget(m_typeRadios[2], 3, 0);
    auto* serialRow = new QHBoxLayout;
    serialRow->addWidget(m_comPortCombo);
    serialRow->addWidget(Label("LID"));
    serialRow->addWidget(m_lidEdit);
    serialRow->addWidget(m_lidSpin);
    serialRow->addWidget(m_baudRateCombo);
    serialRow->addWidget(m_pelcoCombo);
    serialRow->addStretch(1);
    interfaceGrid->addLayout(serialRow, 3, 1);

    auto* presetGrid = new QGridLayout(presets);
    auto* presetRow = new QHBoxLayout;
    presetRow->addWidget(m_presetCombo);
    presetRow->addWidget(m_toolbarPlace);
    presetRow->addWidget(Label("Max travel sec:"));
    presetRow->addWidget(m_travelEdit);
    presetRow->addWidget(m_travelSpin);
    presetRow->addStretch(1);
    // Adding the row to the group's grid makes the marker a child of the group, like the toolbar.
    // Their coordinates then share one origin, which PlaceToolbar relies on.
    presetGrid->addLayout(presetRow, 0, 0);
    auto* cycleRow = new QHBoxLayout;
    cycleRow->addWidget(m_cycleCheck);
    cycleRow->addWidget(m_cycleSecEdit);
    cycleRow->addWidget(m_cycleSecSpin);
    cycleRow->addWidget(Label("sec. in profiles:"));
    auto* profiles = new QGridLayout;
    profiles->setHorizontalSpacing(2);
    profiles->addWidget(Label("1    2    3    4    5    6    7"), 0, 0, 1, 7);
    for (int i = 0; i < 7; ++i)
        profiles->addWidget(m_profileChecks[i], 1, i);
    cycleRow->addLayout(profiles);
    cycleRow->addStretch(1);
    presetGrid->addLayout(cycleRow, 1, 0);
    auto* cycleOptions = new QHBoxLayout;
    cycleOptions->addWidget(m_cycleDelayCheck);
    cycleOptions->addWidget(m_cycleReverseCheck);
    cycleOptions->addStretch(1);
    presetGrid->addLayout(cycleOptions, 2, 0);

    auto* options = new QGroupBox(QStringLiteral("Options"), this);
    auto* optionsColumn = new QVBoxLayout(options);
    optionsColumn->addWidget(m_reverseVerticalCheck);
    optionsColumn->addWidget(m_reverseHorizontalCheck);
    optionsColumn->addWidget(m_adminCheck);

    auto* top = new QHBoxLayout;
    top->addWidget(m_enableCheck);
    top->addWidget(m_autoBrightCheck);
    top->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(interfaceBox);
    layout->addWidget(presets);
    layout->addWidget(options);
    layout->addStretch(1);

    // The group's resize, show and layout events are what move the toolbar, as no layout does it.
    presets->installEventFilter(this);

    // The `clicked` signal comes from the user and not from setChecked, so loading values into the
    // controls does not set off the handlers. `activated` on the protocol combo works the same
    // way.
    connect(m_enableCheck, &QCheckBox::clicked, this, [this] { OnEnable(); });
    for (QRadioButton* radio : m_typeRadios)
        connect(radio, &QRadioButton::clicked, this, [this] { OnInterface(); });
    connect(m_usePortCheck, &QCheckBox::clicked, this, [this] { OnUsePort(); });
    connect(m_cycleCheck, &QCheckBox::clicked, this, [this] { OnCycle(); });
    connect(m_protocolCombo, &QComboBox::activated, this, [this] { OnProtocolChange(); });
    // Unlike `activated`, this signal also fires when code changes the index, as the preset
    // handlers and OnInitDialog do, so OnPresetChange must tolerate a list that is half filled or
    // empty.
    connect(m_presetCombo, &QComboBox::currentIndexChanged, this, [this] { OnPresetChange(); });
    connect(m_presetCombo, &QComboBox::editTextChanged, this, [this] { UpdateToolbar(); });
    connect(m_saveAction, &QAction::triggered, this, [this] { OnSavePreset(); });
    connect(m_deleteAction, &QAction::triggered, this, [this] { OnDeletePreset(); });
}

// Moves the members to the controls or back, depending on the direction held in `dx`. The protocol
// and the preset names do not pass through here: OnProtocolChange and OnOK read the protocol from
// its combo, and OnOK collects the names.
void CCamPTZ::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_enableCheck, m_enabled);
    DDX_Check(dx, m_autoBrightCheck, m_autoBright);
    DDX_Radio(dx, m_typeRadios, m_type);
    DDX_Check(dx, m_usePortCheck, m_usePort);
    DDX_Text(dx, m_altIpEdit, m_altIp);
    // Exchanges the item's data, not the device path on display, so m_comPort keeps holding a
    // setting name.
    DDX_ListValue(dx, m_comPortCombo, m_comPort);
    DDX_ListText(dx, m_baudRateCombo, m_baudRate);
    DDX_CBIndex(dx, m_pelcoCombo, m_pelco);
    DDX_Check(dx, m_cycleCheck, m_cycle);
    DDX_Check(dx, m_cycleDelayCheck, m_cycleDelay);
    DDX_Check(dx, m_cycleReverseCheck, m_cycleReverse);
    for (int i = 0; i < 7; ++i)
        DDX_Check(dx, m_profileChecks[i], m_profiles[i]);
    DDX_Check(dx, m_reverseVerticalCheck, m_reverseVertical);
    DDX_Check(dx, m_reverseHorizontalCheck, m_reverseHorizontal);
    DDX_Check(dx, m_adminCheck, m_admin);
    DDX_Text(dx, m_lidEdit, m_lid);
    DDX_Text(dx, m_travelEdit, m_travelSec);
    DDX_Text(dx, m_cycleSecEdit, m_cycleSec);
}

// Works in a fixed order: registry to members, base class, lists, and last the handlers that
// enable controls. The handlers read the controls back into the members, so running them before
// the controls show the loaded values would overwrite what was read.
bool CCamPTZ::OnInitDialog()
{
    const QString key = KeyPath();
    // Negative numbers survive the unsigned registry value: -1 is written as 4294967295 and comes
    // back as -1, which the protocol test below depends on.
    const auto read = [&](const char* name, int fallback) {
        return int(GetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(fallback),
            KeyOpen::ExistingOnly));
    };
    const auto text = [&](const char* name, const QString& fallback) {
        return GetRegString(
            CameraAppRoot(), key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    m_reverseHorizontal = read("revh", 0);
    m_reverseVertical = read("revv", 0);
    m_enabled = read("enabled", 0);
    m_type = read("type", 1);
    m_protocol = read("protocol", 0);
    m_usePort = read("useport", 0);
    m_admin = read("admin", 0);
    m_autoBright = read("autobright", 0);
    m_altIp = text("altip", QStringLiteral(":80"));
    m_lid = read("lid", 1);
    m_pelco = read("pelco", 0);
    m_comPort = text("comport", QStringLiteral("COM1"));
    m_baudRate = text("baudrate", QStringLiteral("9600,8,N,1"));
    m_travelSec = read("presettime", 10);
    m_cycle = read("cycle", 0);
    m_cycleSec = read("cycle_sec", 10);
    m_cycleDelay = read("cycle_delay", 1);
    m_cycleReverse = read("cycle_reverse", 0);
    const auto profiles = zk::DWORD(read("cycle_profiles", 255));
    // Bit i + 1 belongs to m_profiles[i], so profile 1 is bit 1 and bit 0 is unused. A stored 10
    // (binary 1010) ticks profiles 1 and 3.
    for (int i = 0; i < 7; ++i)
        m_profiles[i] = (profiles >> (i + 1)) & 1;
    // Camera control and the serial head have ids below 0.
    if (m_protocol < 0)
        m_type = 0;
    CAppPropertyPage::OnInitDialog();

    FillProtocols();
    FillSerialPorts();
    PlaceToolbar();
    const QStringList names
        = SplitPresetNames(text("presets", QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n")));
    for (const QString& name : names) {
        // The list is collected again for each name because every insertion shifts the positions.
        // The stored text therefore need not be sorted: "b\nA\n" shows as A, b.
        QStringList current;
        for (int i = 0; i < m_presetCombo->count(); ++i)
            current << m_presetCombo->itemText(i);
        m_presetCombo->insertItem(SortedPresetPosition(current, name), name);
    }
    m_presetCombo->setCurrentIndex(m_presetCombo->count() > 0 ? 0 : -1);
    OnEnable();
    // Called directly because setting an index that is already current sends no signal, and the
    // toolbar state must be right when the page opens.
    OnPresetChange();
    return true;
}

void CCamPTZ::FillProtocols()
{
    // The flag, not the table's emptiness, decides, so that an empty replacement is honoured and
    // does not fall back to the resource.
    const QByteArray table = m_tableSet ? m_table : zk::LoadBinaryResource(kProtocolResource);
    const std::vector<PtzProtocolItem> items = ParsePtzProtocols(table);
    m_protocolCombo->clear();
    for (const PtzProtocolItem& item : items)
        m_protocolCombo->addItem(item.name, item.id);
    // An id that the table lacks leaves nothing selected. m_protocol then keeps the number read
    // from the registry until the user picks an entry, and OnOK writes it back as it was.
    m_protocolCombo->setCurrentIndex(FindPtzProtocol(items, m_protocol));
}

void CCamPTZ::FillSerialPorts()
{
    const QStringList devices = m_serialDevicesSet ? m_serialDevices : zk::ListSerialDevices();
    int selected = -1;
    m_comPortCombo->clear();
    // m_comPort must have been read by now, as it decides which item is selected and whether a
    // "(not found)" one is added.
    for (const SerialPortItem& item :
        SerialPortItems(devices, MappedSerialPortNames(CameraAppRoot()), m_comPort, selected))
        m_comPortCombo->addItem(item.text, item.value);
    m_comPortCombo->setCurrentIndex(selected);
}

void CCamPTZ::PlaceToolbar()
{
    if (!m_toolbar || !m_toolbarPlace)
        return;
    // Marker and toolbar have the same parent, so the marker's position can be used without
    // conversion.
    m_toolbar->move(m_toolbarPlace->x(), m_toolbarPlace->y() - 2);
    m_toolbar->raise();
}

bool CCamPTZ::eventFilter(QObject* watched, QEvent* event)
{
    // The marker is laid out (hidden) with its group; once the group's
    // layout has run, the toolbar follows it.
    if (m_toolbar && watched == m_toolbar->parent()
        && (event->type() == QEvent::Resize || event->type() == QEvent::Show
            || event->type() == QEvent::LayoutRequest))
        PlaceToolbar();
    // The event is passed on and not swallowed, so the group still handles its own resize or
    // layout.
    return CAppPropertyPage::eventFilter(watched, event);
}

// Entry point for refreshing the whole page: it sets the controls that depend on the main check
// alone, then OnInterface (which goes on to OnUsePort) and OnCycle set those with further
// conditions.
void CCamPTZ::OnEnable()
{
    UpdateData(true);
    const bool on = m_enabled != 0;
    // Disabling the toolbar is separate from the state of its two actions, which UpdateToolbar
    // sets from the preset text. A button can be used only when both allow it.
    SetEnabled(
        {m_typeRadios[0], m_typeRadios[1], m_typeRadios[2], m_adminCheck, m_reverseVerticalCheck,
            m_reverseHorizontalCheck, m_toolbar, m_presetCombo, m_travelEdit, m_travelSpin},
        on);
    OnInterface();
    OnCycle();
}

void CCamPTZ::OnInterface()
{
    UpdateData(true);
    const bool on = m_enabled != 0;
    // Type 0 enables neither group, as it has no settings of its own here. With type 2 the serial
    // controls are on and the protocol list is off, but its selection stays and is still saved.
    SetEnabled({m_usePortCheck, m_protocolCombo}, on && m_type == 1);
    SetEnabled(
        {m_lidEdit, m_lidSpin, m_comPortCombo, m_baudRateCombo, m_pelcoCombo}, on && m_type == 2);
    // The address field also depends on the interface, so it has to be set again after each change
    // of type.
    OnUsePort();
}

void CCamPTZ::OnUsePort()
{
    UpdateData(true);
    m_altIpEdit->setEnabled(m_enabled != 0 && m_type == 1 && m_usePort != 0);
}

void CCamPTZ::OnCycle()
{
    UpdateData(true);
    const bool on = m_enabled != 0;
    m_cycleCheck->setEnabled(on);
    // The cycling options need both the page and the cycle check to be on; the check itself needs
    // only the page. Greyed options keep their values and are saved with the rest.
    const bool cycling = on && m_cycle != 0;
    SetEnabled({m_cycleDelayCheck, m_cycleReverseCheck, m_cycleSecEdit, m_cycleSecSpin}, cycling);
    for (QCheckBox* profile : m_profileChecks)
        profile->setEnabled(cycling);
}

void CCamPTZ::OnProtocolChange()
{
    // The exchange does not cover the protocol, so the choice is copied to the member here. An
    // empty selection leaves the earlier id in place.
    if (const int index = m_protocolCombo->currentIndex(); index >= 0)
        m_protocol = m_protocolCombo->itemData(index).toInt();
    OnEnable();
}

int CCamPTZ::PresetIndex(const QString& name) const
{
    for (int i = 0; i < m_presetCombo->count(); ++i) {
        // Ignoring case makes "Door" and "door" the same preset, for saving as well as for
        // deleting.
        if (QString::compare(m_presetCombo->itemText(i), name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

void CCamPTZ::OnPresetChange()
{
    // Picking a name replaces whatever was typed. With no selection the typed text is left alone.
    if (const int index = m_presetCombo->currentIndex(); index >= 0)
        m_presetCombo->setEditText(m_presetCombo->itemText(index));
    UpdateToolbar();
}

// Runs on each edit of the text, so at most one action is on: a new name can be saved, a listed
// one deleted, and an empty text allows neither. Typing "door" while "Door" is listed offers
// delete.
void CCamPTZ::UpdateToolbar()
{
    const QString text = m_presetCombo->currentText();
    const bool listed = PresetIndex(text) >= 0;
    m_saveAction->setEnabled(!text.isEmpty() && !listed);
    m_deleteAction->setEnabled(!text.isEmpty() && listed);
}

void CCamPTZ::OnSavePreset()
{
    const QString text = m_presetCombo->currentText();
    // The same conditions that enable the action are tested again, since the method is public and
    // can be called without it. They keep empty names and duplicates out of the list.
    if (text.isEmpty() || PresetIndex(text) >= 0)
        return;
    QStringList names;
    for (int i = 0; i < m_presetCombo->count(); ++i)
        names << m_presetCombo->itemText(i);
    const int position = SortedPresetPosition(names, text);
    m_presetCombo->insertItem(position, text);
    // Inserting a name moves the items after it, so the new one is selected explicitly. The change
    // stays in the combo until OnOK writes the list.
    m_presetCombo->setCurrentIndex(position);
    UpdateToolbar();
}

void CCamPTZ::OnDeletePreset()
{
    // The selection is the listed name the edit field shows.
    const int index = PresetIndex(m_presetCombo->currentText());
    if (index < 0)
        return;
    m_presetCombo->removeItem(index);
    m_presetCombo->setCurrentIndex(m_presetCombo->count() > 0 ? 0 : -1);
    // With the last name gone there is no item to take the text from, so the field is cleared
    // explicitly and does not go on showing the deleted name.
    if (m_presetCombo->count() == 0)
        m_presetCombo->setEditText(QString());
    UpdateToolbar();
}

void CCamPTZ::OnOK()
{
    CAppPropertyPage::OnOK();
    // Without a key name there is no camera key to write under, so nothing is stored.
    if (Props()->Request().keyName.isEmpty())
        return;
    // OnInitDialog takes the registry numbers as they stand, so the limits are applied here before
    // writing: an address of 300 becomes 255 and a cycle time of 2 becomes 4 seconds.
    m_lid = std::clamp(m_lid, 0, kMaxLid);
    m_cycleSec = std::clamp(m_cycleSec, kMinCycleSec, kMaxCycleSec);
    // Held to the spin's range: the engine waits this long after a preset
    // move before it takes PTZ commands again.
    m_travelSec = std::clamp(m_travelSec, kMinTravelSec, kMaxTravelSec);
    QString presets;
    for (int i = 0; i < m_presetCombo->count(); ++i)
        presets += m_presetCombo->itemText(i) + u'\n';
    // With nothing selected, the id that was read is written back and not replaced by 0.
    if (const int index = m_protocolCombo->currentIndex(); index >= 0)
        m_protocol = m_protocolCombo->itemData(index).toInt();

    const QString key = KeyPath();
    const auto write = [&](const char* name, int value) {
        SetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(value));
    };
    const auto writeText = [&](const char* name, const QString& value) {
        SetRegString(CameraAppRoot(), key, value, QString::fromLatin1(name));
    };
    write("revh", m_reverseHorizontal);
    write("revv", m_reverseVertical);
    write("enabled", m_enabled);
    write("protocol", m_protocol);
    write("type", m_type);
    write("useport", m_usePort);
    write("admin", m_admin);
    write("autobright", m_autoBright);
    writeText("presets", presets);
    write("lid", m_lid);
    write("pelco", m_pelco);
    writeText("altip", m_altIp);
    writeText("comport", m_comPort);
    writeText("baudrate", m_baudRate);
    write("presettime", m_travelSec);
    write("cycle", m_cycle);
    write("cycle_sec", m_cycleSec);
    write("cycle_delay", m_cycleDelay);
    write("cycle_reverse", m_cycleReverse);
    // The reverse of the loop in OnInitDialog. Bit 0 is left clear, so all seven profiles give
    // 254, which loads the same ticks as the fallback of 255.
    int profiles = 0;
    for (int i = 0; i < 7; ++i) {
        if (m_profiles[i])
            profiles |= 1 << (i + 1);
    }
    write("cycle_profiles", profiles);
}
