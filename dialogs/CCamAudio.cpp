/*
 * Edits one camera's sound settings: source, capture device, format, input line, gain and the
 * sound trigger's sensitivity. OnInitDialog loads them from the registry and starts a cascade that
 * the control handlers enter at their own level: OnEnable calls OnSource, which calls
 * OnDeviceSelected, which calls OnInputSelected. Devices are enumerated into m_entries when the
 * capture device is first needed; m_entry points at the selected one, which holds a gain for each
 * of its lines. Line and gain changes reach a running audio source at once, while the registry is
 * written only in OnOK.
 */
#include "dialogs/CCamAudio.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/DataExchange.h"
#include "dialogs/NumberEdits.h"
#include "ui/controls/TextProgressCtrl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

using zk::pages::Named;
using zk::pages::SetEnabled;
using namespace zk::audiopage;

AudioPageLayer AudioPageLayer::WithDefaults() const
{
    // Works on a copy and fills only the functions the caller left empty, so one of the three can
    // be replaced while the others still query the system.
    AudioPageLayer layer = *this;
    if (!layer.sources)
        layer.sources = [] { return zk::ListAudioSources(); };
    if (!layer.ports)
        layer.ports = [](const QString& source) { return zk::ListSourcePorts(source); };
    if (!layer.volume)
        layer.volume = [](const QString& source) { return zk::SourceVolume(source); };
    return layer;
}

CCamAudio::CCamAudio(AudioPageLayer layer)
    : CCameraPage(kDialogId, QStringLiteral("Audio"), QStringLiteral("::/audio.htm"))
    , m_layer(layer.WithDefaults())
{
    setObjectName(QStringLiteral("CCamAudio"));
    m_meterTimer.setInterval(kMeterIntervalMs);
    connect(&m_meterTimer, &QTimer::timeout, this, [this] { OnTimer(kMeterTimerId); });
}

CCamAudio::~CCamAudio()
{
    m_meterTimer.stop();
}

namespace {

QSlider* MakeSlider(QWidget* parent, int id, int minimum, int maximum, int tick)
{
    auto* slider = Named(new QSlider(Qt::Horizontal, parent), id);
    slider->setRange(minimum, maximum);
    slider->setTickInterval(tick);
    slider->setTickPosition(QSlider::TicksBelow);
    return slider;
}

} // namespace

void CCamAudio::CreateControls()
{
    const auto radio = [this](int id, const char* text) {
        return Named(new QRadioButton(QString::fromUtf8(text), this), id);
    };
    const auto list = [this](int id) {
        auto* combo = Named(new QComboBox(this), id);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        return combo;
    };

    m_enableCheck = Check(kEnableId, "Enable audio capture hardware");
    // The array order is the meaning of m_source: DDX_Radio exchanges the index of the checked
    // button, and the constants from kNetworkStream to kWaveIn index the same array.
    m_sourceRadios
        = {radio(kNetworkId, "IP camera stream"), radio(kCameraDeviceId, "V4L2 camera"),
            radio(kCaptureDeviceId, "PulseAudio capture device"),
            radio(kWaveInId, "Legacy WaveIn driver")};
    // Hidden but still in the array, so a stored audio_type of 2 keeps its index 3.
    m_sourceRadios[kWaveIn]->setVisible(false);
    m_force48Check = Check(kForce48Id, "Force 48kHz (DV cams)");
    m_deviceCombo = list(kDeviceId);
    m_formatCombo = list(kFormatId);
    m_inputCombo = list(kInputId);
    m_gainSlider = MakeSlider(this, kGainId, 0, 10000, 1000);
    m_propertiesButton
        = Named(new QPushButton(QStringLiteral("Properties..."), this), kPropertiesId);
    m_eqButton = Named(new QPushButton(QStringLiteral("EQ..."), this), kEqId);
    m_waveInCombo = list(kWaveInListId);
    m_waveInCombo->setVisible(false);
    m_webcastCheck = Check(kWebcastId, "Webcast audio");
    m_recordCheck = Check(kRecordId, "Record audio with video");
    m_triggerCheck = Check(kTriggerId, "Trigger the motion sensor. Sensitivity:");
    m_senseSlider = MakeSlider(this, kSenseId, 1000, 31000, 3000);
    m_meter = Named(new CTextProgressCtrl(this), kMeterId);
    m_meter->setMinimumHeight(14);
    CSpinButton* offsetSpin = nullptr;
    m_offsetEdit
        = NumberEdit(kOffsetId, kOffsetSpinId, 0, 10000, 60, Typing::DigitsOnly, offsetSpin);
    m_offsetEdit->setEnabled(false);
    offsetSpin->setEnabled(false);

    auto* device = new QGroupBox(QStringLiteral("Device"), this);
    auto* grid = new QGridLayout(device);
    grid->addWidget(m_sourceRadios[kNetworkStream], 0, 0, 1, 2);
    grid->addWidget(m_sourceRadios[kCameraDevice], 1, 0);
    grid->addWidget(m_force48Check, 1, 1, 1, 3);
    grid->addWidget(m_sourceRadios[kCaptureDevice], 2, 0, 1, 2);
    grid->addWidget(m_deviceCombo, 3, 0, 1, 4);
    grid->addWidget(m_formatCombo, 4, 0, 1, 2);
    grid->addWidget(m_inputCombo, 4, 2, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("Gain:"), this), 5, 0);
    grid->addWidget(m_gainSlider, 5, 1, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("(max)"), this), 5, 3);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_propertiesButton);
    buttons->addWidget(m_eqButton);
    buttons->addStretch(1);
    grid->addLayout(buttons, 6, 0, 1, 4);
    grid->addWidget(m_sourceRadios[kWaveIn], 7, 0, 1, 2);
    grid->addWidget(m_waveInCombo, 7, 2, 1, 2);

    auto* options = new QGroupBox(QStringLiteral("Options"), this);
    auto* column = new QGridLayout(options);
    column->addWidget(m_webcastCheck, 0, 0, 1, 3);
    column->addWidget(m_recordCheck, 1, 0, 1, 3);
    column->addWidget(m_triggerCheck, 2, 0, 1, 3);
    column->addWidget(m_senseSlider, 3, 0, 1, 2);
    column->addWidget(new QLabel(QStringLiteral("(max)"), this), 3, 2);
    column->addWidget(m_meter, 4, 0, 1, 3);
    auto* offset = new QHBoxLayout;
    offset->addWidget(new QLabel(QStringLiteral("Offset stream:"), this));
    offset->addWidget(m_offsetEdit);
    offset->addWidget(offsetSpin);
    offset->addWidget(new QLabel(QStringLiteral("msec"), this));
    offset->addStretch(1);
    column->addLayout(offset, 5, 0, 1, 3);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_enableCheck);
    layout->addWidget(device);
    layout->addWidget(options);
    layout->addStretch(1);

    // clicked and activated come from the user alone, so the handlers can set boxes, radios and
    // lists without calling themselves again.
    connect(m_enableCheck, &QCheckBox::clicked, this, [this] { OnEnable(); });
    for (QRadioButton* button : m_sourceRadios)
        connect(button, &QRadioButton::clicked, this, [this] { OnSource(); });
    connect(m_triggerCheck, &QCheckBox::clicked, this, [this] { OnTriggerClicked(); });
    connect(m_deviceCombo, &QComboBox::activated, this, [this] { OnDeviceSelected(); });
    connect(m_formatCombo, &QComboBox::activated, this, [this] { OnFormatSelected(); });
    connect(m_inputCombo, &QComboBox::activated, this, [this] { OnInputSelected(); });
    connect(m_gainSlider, &QSlider::valueChanged, this, [this](int position) {
        // valueChanged also fires for setValue, so SetSlider raises this flag to keep a loaded
        // gain from being taken for a user's move.
        if (!m_settingSlider)
            OnGainMoved(position);
    });
}

void CCamAudio::DoDataExchange(CDataExchange& dx)
{
    // The device, format, line, gain and sensitivity are not exchanged here; the list and gain
    // handlers keep the first four, and OnOK reads the sensitivity from its slider.
    DDX_Check(dx, m_enableCheck, m_audio);
    DDX_Radio(dx, m_sourceRadios, m_source);
    DDX_Check(dx, m_recordCheck, m_record);
    DDX_Check(dx, m_webcastCheck, m_webcast);
    DDX_Check(dx, m_triggerCheck, m_trigger);
    DDX_Check(dx, m_force48Check, m_force48);
}

bool CCamAudio::OnInitDialog()
{
    const QString key = CameraSubkeyPath();
    const auto read = [&](const char* name, int fallback) {
        return int(GetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(fallback),
            KeyOpen::ExistingOnly));
    };
    const auto readText = [&](const char* name, const QString& fallback) {
        return GetRegString(
            CameraAppRoot(), key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    m_audio = read("audio", 0);
    // audio_type is stored one below the button index: a missing value reads as -1 and gives 0,
    // the network stream, and a stored 1 gives 2, the capture device.
    m_source = read("audio_type", -1) + 1;
    m_record = read("audio_record", 1);
    m_webcast = read("audio_webcast", 1);
    m_trigger = read("audio_trigger", 0);
    m_force48 = read("force48", 0);
    m_gain = read("audio_gain", 5000);
    m_deviceName = readText("audio_name", {});
    m_input = readText("audio_input", QStringLiteral("Microphone"));
    m_format.channels = uint32_t(read("audio_channels", 1));
    m_format.bits = uint32_t(read("audio_bits", 16));
    m_format.rate = uint32_t(read("audio_samplerate", 8000));
    CAppPropertyPage::OnInitDialog();

    // EnumerateDevices uses the saved device name, line and gain, so it runs after the reads
    // above, and it fills a list control, so it runs after the base call.
    if (m_source == kCaptureDevice && m_entries.empty())
        EnumerateDevices();
    m_meter->SetRange32(0, 1000);
    m_sense = read("audio_sense", 10000);
    SetSlider(m_senseSlider, m_sense);
    OnEnable();
    OnInputSelected();
    return true;
}

void CCamAudio::SetSlider(QSlider* slider, int position)
{
    m_settingSlider = true;
    // setValue emits valueChanged before it returns, so the flag covers exactly this call.
    slider->setValue(position);
    m_settingSlider = false;
}

CCameraWnd* CCamAudio::Camera() const
{
    return Props()->Request().camera;
}

// The pointer stays owned by the camera's engine. Callers fetch it again for each use instead of
// keeping it, since the source may start or stop while the page is open.
CAudioSource* CCamAudio::RunningAudio() const
{
    CCameraWnd* camera = Camera();
    if (!camera)
        return nullptr;
    CAudioSource& source = camera->Engine()->audioSource;
    return source.Running() ? &source : nullptr;
}

void CCamAudio::OnEnable()
{
    UpdateData(true);
    // This passes false for a running source and uses only the source and option states; OnSource
    // asks again with the real running state for the rest.
    const AudioPageEnabling e = EnablingOf(m_audio != 0, m_source, m_trigger != 0, false);
    SetEnabled({m_sourceRadios[kNetworkStream], m_sourceRadios[kCameraDevice],
                   m_sourceRadios[kCaptureDevice]},
        e.sources);
    SetEnabled({m_recordCheck, m_triggerCheck, m_webcastCheck}, e.options);
    OnTriggerClicked();
    OnSource();
}

void CCamAudio::OnSource()
{
    UpdateData(true);
    // An empty list means not yet enumerated or nothing found, so choosing the capture device
    // again then repeats the search.
    if (m_source == kCaptureDevice && m_entries.empty())
        EnumerateDevices();
    const AudioPageEnabling e
        = EnablingOf(m_audio != 0, m_source, m_trigger != 0, RunningAudio() != nullptr);
    m_force48Check->setEnabled(e.force48);
    SetEnabled({m_deviceCombo, m_formatCombo, m_inputCombo, m_gainSlider}, e.deviceLists);
    m_waveInCombo->setEnabled(e.waveInList);
    SetEnabled({m_propertiesButton, m_eqButton}, e.deviceButtons);
    // Refills the dependent lists and, through OnInputSelected, has the last word on whether the
    // gain slider is enabled.
    OnDeviceSelected();
}

void CCamAudio::OnTriggerClicked()
{
    UpdateData(true);
    const AudioPageEnabling e = EnablingOf(m_audio != 0, m_source, m_trigger != 0, false);
    SetEnabled({m_senseSlider, m_meter}, e.sensitivity);
    if (e.meterTimer) {
        if (!m_meterTimer.isActive())
            m_meterTimer.start();
    } else {
        m_meterTimer.stop();
        // Without the reset the bar would stay at the last level measured.
        m_meter->SetPos(0);
    }
}

void CCamAudio::OnTimer(int id)
{
    if (id != kMeterTimerId)
        return;
    CCameraWnd* camera = Camera();
    if (!camera || !m_trigger)
        return;
    // The slider is read at each tick, so dragging the sensitivity shows on the meter before
    // anything is saved.
    m_meter->SetPos(LevelMeterPosition(camera->m_audioPeakLevel.load(), m_senseSlider->value()));
}

// Builds one entry per listed device, with its gains list parallel to its inputs list:
// OnInputSelected and OnGainMoved use one index for both.
void CCamAudio::EnumerateDevices()
{
    for (const zk::AudioDeviceInfo& device : m_layer.sources()) {
        if (!ListedDeviceName(device.description))
            continue;
        auto entry = std::make_unique<CaptureDeviceEntry>();
        entry->moniker = true;
        entry->friendlyName = device.description;
        entry->devicePath = device.name;
        entry->sizes = OfferedAudioFormats(device);
        // The input lines are the source's ports; a source without ports is
        // its own single line.
        for (const zk::AudioPortInfo& port : m_layer.ports(device.name))
            entry->inputs << (port.description.isEmpty() ? port.name : port.description);
        if (entry->inputs.isEmpty())
            entry->inputs << device.description;
        const std::optional<double> volume = m_layer.volume(device.name);
        for (const QString& input : std::as_const(entry->inputs))
            entry->gains.push_back(InputGain(input, m_input, m_gain, volume));
        // The item's data is the entry's index in m_entries, taken before the push: the second
        // listed device gets 1 even if an unlisted one came before it.
        m_deviceCombo->addItem(entry->friendlyName, int(m_entries.size()));
        // Entries live on the heap, so m_entry stays valid when the container grows.
        m_entries.push_back(std::move(entry));
    }
    if (m_deviceName.isEmpty() && !m_entries.empty())
        m_deviceName = m_entries.front()->friendlyName;
    // findText gives -1 when the saved device is absent; nothing is selected then, and
    // m_deviceName keeps the saved name.
    m_deviceCombo->setCurrentIndex(m_deviceCombo->findText(m_deviceName, Qt::MatchExactly));
}

void CCamAudio::OnDeviceSelected()
{
    m_formatCombo->clear();
    m_inputCombo->clear();
    const int index = m_deviceCombo->currentIndex();
    if (index < 0) {
        m_entry = nullptr;
    } else {
        m_entry = m_entries[size_t(m_deviceCombo->itemData(index).toInt())].get();
        m_deviceName = m_entry->friendlyName;
    }
    if (m_entry) {
        for (uint32_t value : m_entry->sizes)
            m_formatCombo->addItem(AudioFormatText(UnpackAudioFormat(value)), value);
        m_inputCombo->addItems(m_entry->inputs);
    }
    // Adding to an empty combo box selects the first item, so the index is set explicitly. A
    // device that does not offer m_format shows no format, and m_format itself is left as it is.
    m_formatCombo->setCurrentIndex(
        m_formatCombo->findText(AudioFormatText(m_format), Qt::MatchExactly));
    int input = -1;
    for (int i = 0; i < m_inputCombo->count(); ++i) {
        if (m_inputCombo->itemText(i) == m_input) {
            input = i;
            break;
        }
    }
    // The saved line is not on this device: its first line is used, and OnInputSelected then makes
    // that the new m_input.
    if (input < 0 && m_inputCombo->count() > 0)
        input = 0;
    m_inputCombo->setCurrentIndex(input);
    OnInputSelected();
}

void CCamAudio::OnFormatSelected()
{
    const int index = m_formatCombo->currentIndex();
    if (index >= 0)
        m_format = UnpackAudioFormat(m_formatCombo->itemData(index).toUInt());
}

void CCamAudio::OnInputSelected()
{
    const int index = m_inputCombo->currentIndex();
    if (index >= 0)
        m_input = m_inputCombo->itemText(index);
    if (CAudioSource* running = RunningAudio(); running && index >= 0)
        running->SelectInputLine(m_input);
    if (!m_entry || index < 0 || size_t(index) >= m_entry->gains.size()) {
        m_gainSlider->setEnabled(false);
        return;
    }
    // The slider goes with the device lists: a device entry kept from an
    // earlier choice of the capture device does not enable it for another
    // source.
    m_gainSlider->setEnabled(m_audio != 0 && m_source == kCaptureDevice);
    // m_gain takes on the chosen line's own gain, so the single audio_gain that OnOK writes
    // belongs to the selected line.
    m_gain = m_entry->gains[size_t(index)];
    SetSlider(m_gainSlider, m_gain);
}

void CCamAudio::OnGainMoved(int position)
{
    const int index = m_inputCombo->currentIndex();
    if (!m_entry || index < 0 || size_t(index) >= m_entry->gains.size())
        return;
    m_gain = position;
    // Kept per line, so switching to another line and back brings this position up again.
    m_entry->gains[size_t(index)] = position;
    // The slider's 0 to 10000 becomes 0.0 to 1.0: a position of 7500 sets the level 0.75.
    if (CAudioSource* running = RunningAudio())
        running->SetInputLevel(position * 0.0001);
}

void CCamAudio::OnOK()
{
    CAppPropertyPage::OnOK();
    if (Props()->Request().keyName.isEmpty())
        return;
    const QString key = CameraSubkeyPath();
    const auto write = [&](const char* name, int value) {
        SetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(value));
    };
    const auto writeText = [&](const char* name, const QString& value) {
        SetRegString(CameraAppRoot(), key, value, QString::fromLatin1(name));
    };
    // Read before audio_type is overwritten below. Going from another source to the network stream
    // resets the format; if the stream was already stored, or nothing was, -1 comes back and
    // m_format is kept.
    const int stored = int(GetRegDword(
        CameraAppRoot(), key, QStringLiteral("audio_type"), zk::DWORD(-1), KeyOpen::ExistingOnly));
    if (m_source == kNetworkStream && stored != -1)
        m_format = AudioFormat {8000, 1, 16};
    write("audio", m_audio);
    // Undoes the + 1 of OnInitDialog: index 2 is stored as 1, and index 0 as -1, which the DWORD
    // cast turns into 4294967295.
    write("audio_type", m_source - 1);
    write("audio_gain", m_gain);
    // With no device selected the stored name and path stay untouched, so an absent device can be
    // matched again when it returns.
    if (m_entry) {
        writeText("audio_name", m_entry->friendlyName);
        writeText("audio_path", m_entry->devicePath);
    }
    writeText("audio_input", m_input);
    write("audio_record", m_record);
    write("audio_webcast", m_webcast);
    write("audio_trigger", m_trigger);
    // Taken from the slider because no handler copies its moves into m_sense.
    write("audio_sense", m_senseSlider->value());
    write("force48", m_force48);
    write("audio_channels", int(m_format.channels));
    write("audio_bits", int(m_format.bits));
    write("audio_samplerate", int(m_format.rate));
}
