/*
 * Edits one camera's clip format on member copies, with UpdateData moving values between members
 * and controls in either direction. exec first runs OnInitDialog, which builds the codec list from
 * what is available, selects the current codec, loads its configuration block and ends in
 * OnStateStep. Radio clicks and codec changes also go through OnStateStep, so the enabled states
 * are worked out from what the controls show. Windows Media needs a video codec in m_wm, and
 * without one the choice falls back to AVI. The members must be set before exec, because
 * initialisation runs once.
 */
#include "dialogs/CVideoFormatDlg.h"

#include "app/RegistryHelpers.h"
#include "app/XvidCodec.h"
#include "camera/CameraSettings.h"
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CameraPage.h"
#include "dialogs/FormatDialogRules.h"
#include "dialogs/NumberEdits.h"
#include "recording/RecordingHost.h"
#include "ui/MainFrame.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

using zk::pages::Id;

// Either pointer can be null: without a recording host or its Xvid object the answer is false, and
// the XVID entry is left out of the list.
bool ProgramXvidLoaded()
{
    IRecordingHost* host = RecordingHost();
    const CXvidCodec* xvid = host ? host->Xvid() : nullptr;
    return xvid && xvid->IsLoaded();
}

} // namespace

CVideoFormatDlg::CVideoFormatDlg(QWidget* parent, Services services)
    : QDialog(parent)
    , m_services(std::move(services))
{
    // Each empty service gets the program's own function here, so the handlers can call all three
    // without testing them. Calling an empty std::function would throw.
    if (!m_services.openCodec)
        m_services.openCodec = OpenCodecConfiguration;
    if (!m_services.xvidLoaded)
        m_services.xvidLoaded = ProgramXvidLoaded;
    if (!m_services.help)
        m_services.help = OpenHelpTopic;
    setObjectName(QStringLiteral("CVideoFormatDlg"));
    setWindowTitle(QStringLiteral("Video Format"));
    setFont(CAppPropertySheet::DialogFont());
    CreateControls();
}

void CVideoFormatDlg::CreateControls()
{
    // The position in m_radios is the value of m_fileFormat (0 AVI, 1 the DVR format, 2 Windows
    // Media). UpdateData converts between the two by index, so reordering the buttons would change
    // the meaning of stored settings.
    m_radios = {new QRadioButton(QStringLiteral("AVI (1GB size limit)"), this),
        new QRadioButton(QStringLiteral("Zorv Kelm DVR (allows reading while writing)"), this),
        new QRadioButton(QStringLiteral("Windows Media (WMV) files"), this)};
    m_radios[0]->setObjectName(Id(kAviRadioId));
    m_radios[1]->setObjectName(Id(kZkdRadioId));
    m_radios[2]->setObjectName(Id(kWmvRadioId));
    m_codecList = new QComboBox(this);
    m_codecList->setObjectName(Id(kCodecId));
    m_frameSizeEdit = new CDigitsEdit(1, 200, this);
    m_frameSizeEdit->setObjectName(Id(kFrameSizeId));
    m_frameSizeEdit->Buddy()->setObjectName(Id(kFrameSizeSpinId));
    m_qualityEdit = new CDigitsEdit(1, 100, this);
    m_qualityEdit->setObjectName(Id(kQualityId));
    m_qualityEdit->Buddy()->setObjectName(Id(kQualitySpinId));
    m_keyRateEdit = new CDigitsEdit(0, 300, this);
    m_keyRateEdit->setObjectName(Id(kKeyRateId));
    m_keyRateEdit->Buddy()->setObjectName(Id(kKeyRateSpinId));
    m_properties = new QPushButton(QStringLiteral("Properties..."), this);
    m_properties->setObjectName(Id(kPropertiesId));
    // Push buttons in a QDialog are auto-default unless told otherwise; turning it off keeps Enter
    // from opening the codec settings.
    m_properties->setAutoDefault(false);

    auto* format = new QGroupBox(QStringLiteral("File format"), this);
    auto* formatLayout = new QVBoxLayout(format);
    // Adding the buttons to this layout makes them children of the group box. Radio buttons that
    // share a parent exclude each other, so no QButtonGroup is needed.
    for (QRadioButton* radio : m_radios)
        formatLayout->addWidget(radio);

    auto* options = new QGroupBox(QStringLiteral("Compression options"), this);
    auto* grid = new QGridLayout(options);
    grid->addWidget(new QLabel(QStringLiteral("Video codec:"), this), 0, 0);
    grid->addWidget(m_codecList, 0, 1, 1, 2);
    grid->addWidget(m_properties, 0, 3);
    const struct {
        const char* label;
        CDigitsEdit* edit;
    } rows[] = {{"Frame size limit (KB):", m_frameSizeEdit}, {"Quality (%):", m_qualityEdit},
        {"Key frame interval:", m_keyRateEdit}};
    int row = 1;
    for (const auto& r : rows) {
        grid->addWidget(new QLabel(QString::fromLatin1(r.label), this), row, 0);
        grid->addWidget(r.edit, row, 1);
        grid->addWidget(r.edit->Buddy(), row, 2);
        ++row;
    }

    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    m_okButton = buttons->button(QDialogButtonBox::Ok);
    m_okButton->setObjectName(Id(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Id(2));
    buttons->button(QDialogButtonBox::Help)->setObjectName(Id(kHelpId));
    // OK goes through OnOK, not straight to accept, so that the members are read and clamped
    // before the dialog closes.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this,
        [this] { m_services.help(QString::fromLatin1(kHelpTopic)); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(format);
    layout->addWidget(options);
    layout->addWidget(buttons);

    // clicked and activated report user actions only. The setChecked and setCurrentIndex calls
    // made by the code therefore don't re-enter these handlers.
    for (QRadioButton* radio : m_radios)
        connect(radio, &QRadioButton::clicked, this, [this] { OnStateStep(); });
    connect(m_codecList, &QComboBox::activated, this, [this] { OnCodecChange(); });
    connect(m_properties, &QPushButton::clicked, this, [this] { OnProperties(); });
}

// With true, copies the controls into the members; with false, shows the members in the controls.
// Reading before the members were first shown would overwrite the caller's values with the
// controls' initial ones.
void CVideoFormatDlg::UpdateData(bool saveAndValidate)
{
    if (saveAndValidate) {
        for (size_t i = 0; i < m_radios.size(); ++i) {
            if (m_radios[i]->isChecked())
                m_fileFormat = int(i);
        }
        for (CDigitsEdit* edit : {m_frameSizeEdit, m_qualityEdit, m_keyRateEdit})
            edit->ParseText();
        m_frameSize = m_frameSizeEdit->Value();
        m_quality = m_qualityEdit->Value();
        m_keyRate = m_keyRateEdit->Value();
        // With no row selected m_codec stays as it is, so a stored codec that can't be offered now
        // is not lost. Otherwise the first four characters of the row are the code: "XVID - MPEG4"
        // gives "XVID".
        if (m_codecList->currentIndex() >= 0)
            m_codec = m_codecList->currentText().left(4);
        return;
    }
    // A format number outside the list checks no button and leaves the buttons as they are.
    if (m_fileFormat >= 0 && size_t(m_fileFormat) < m_radios.size())
        m_radios[size_t(m_fileFormat)]->setChecked(true);
    m_frameSizeEdit->SetValue(m_frameSize);
    m_qualityEdit->SetValue(m_quality);
    m_keyRateEdit->SetValue(m_keyRate);
}

void CVideoFormatDlg::OnInitDialog()
{
    if (m_bInitialised)
        return;
    m_bInitialised = true;
    m_codecList->addItem(QStringLiteral("H264 - H.264/MPEG-4 AVC"));
    // H264 is listed unconditionally, MJPG only if its configuration opens, XVID only if its
    // library is loaded.
    if (m_services.openCodec(QStringLiteral("MJPG")))
        m_codecList->addItem(QStringLiteral("MJPG - Motion JPEG"));
    if (m_services.xvidLoaded())
        m_codecList->addItem(QStringLiteral("XVID - MPEG4"));
    // The list has no MP42 row, so this code is mapped to H264 before the search and before
    // LoadConfig builds a value name from it.
    if (m_codec == QLatin1String("MP42"))
        m_codec = QStringLiteral("H264");
    int selected = -1;
    for (int i = 0; i < m_codecList->count() && selected < 0; ++i) {
        // Every string starts with an empty one, so without the isEmpty test an empty code would
        // select the first row.
        if (!m_codec.isEmpty() && m_codecList->itemText(i).startsWith(m_codec))
            selected = i;
    }
    m_codecList->setCurrentIndex(selected);
    // The order matters: the controls must show the members before OnStateStep, because SetStates
    // begins by reading the controls back.
    UpdateData(false);
    LoadConfig();
    OnStateStep();
}

void CVideoFormatDlg::LoadConfig()
{
    const QString key = QStringLiteral("Cameras\\") + m_cameraKey;
    std::vector<unsigned char> bytes;
    // Cleared first, so a failed read leaves an empty block and not the one of the codec chosen
    // before.
    m_config.clear();
    if (GetRegBinary(CameraAppRoot(), key, m_codec + QStringLiteral("_config"), bytes))
        m_config = QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    // If the codec can't be opened there is no size to compare with, and the stored block is kept
    // unchanged.
    const auto codec = m_services.openCodec(m_codec);
    if (!codec)
        return;
    const int size = codec->StateSize();
    // A missing block counts as a mismatch too: 0 stored bytes against a state of 64 takes the
    // codec's current state. A codec with state size 0 leaves the block alone.
    if (size != 0 && size != m_config.size()) {
        m_config = codec->GetState();
        m_config.resize(size);
    }
}

void CVideoFormatDlg::SetStates()
{
    UpdateData(true);
    const auto codec = m_services.openCodec(m_codec);
    // True only if the codec opens and reports a state; it feeds both the rule for the Properties
    // button and the choice of tooltip.
    const bool settings = codec && codec->StateSize() > 0;
    const auto s = zk::formats::VideoFormatStatesFor(m_fileFormat, m_codec, settings);
    m_properties->setEnabled(s.properties);
    // Greyed for a codec without settings of its own: say so where the
    // button is.
    m_properties->setToolTip(s.properties || settings
            ? QString()
            : QStringLiteral("The %1 codec has no settings of its own:\nits quality, key frames "
                             "and frame size are set in this dialog.")
                  .arg(m_codec));
    const auto enable = [](CDigitsEdit* edit, bool on) {
        edit->setEnabled(on);
        edit->Buddy()->setEnabled(on);
    };
    enable(m_qualityEdit, s.quality);
    enable(m_keyRateEdit, s.keyRate);
    enable(m_frameSizeEdit, s.frameSize);
    m_codecList->setEnabled(s.codecList);
}

void CVideoFormatDlg::OnStateStep()
{
    // This must come first, since it is what brings the clicked radio button into m_fileFormat for
    // the test below.
    SetStates();
    if (m_fileFormat != zk::formats::kWindowsMedia || m_wm.videoCodec >= 0)
        return;
    RunWmDialog();
    // Tests the codec and not the dialog's result, because OK can also leave it at -1 when the
    // catalogue offers no video codec.
    if (m_wm.videoCodec < 0) {
        m_fileFormat = 0;
        m_radios[0]->setChecked(true);
        // The states of the format now chosen.
        SetStates();
    }
}

void CVideoFormatDlg::OnCodecChange()
{
    if (m_codecList->currentIndex() < 0)
        return;
    m_codec = m_codecList->currentText().left(4);
    // The configuration block belongs to one codec, so it is exchanged together with m_codec
    // before the states are set.
    LoadConfig();
    OnStateStep();
}

// Runs the dialog on a copy of m_wm and takes the copy back only on OK, so Cancel leaves m_wm
// untouched.
bool CVideoFormatDlg::RunWmDialog()
{
    CWmFormatDlg dialog(this);
    dialog.m_values = m_wm;
    if (dialog.exec() != QDialog::Accepted)
        return false;
    m_wm = dialog.m_values;
    return true;
}

void CVideoFormatDlg::OnProperties()
{
    UpdateData(true);
    if (m_fileFormat == zk::formats::kWindowsMedia) {
        RunWmDialog();
        return;
    }
    const auto codec = m_services.openCodec(m_codec);
    if (!codec)
        return;
    const int size = codec->StateSize();
    if (size == 0)
        return;
    // Only a block of exactly the codec's state size is handed over; with any other size the
    // codec's settings open in its own current state.
    if (size == m_config.size())
        codec->SetState(m_config);
    // A negative result leaves m_config as it was. Otherwise the new state replaces it and waits
    // there for the caller.
    if (codec->Configure(this) >= 0) {
        m_config = codec->GetState();
        m_config.resize(size);
    }
}

void CVideoFormatDlg::OnOK()
{
    UpdateData(true);
    // All three numbers are clamped together and written back before accept, so the caller finds
    // the final values once exec returns.
    const auto clamped = zk::formats::ClampVideoFormat({m_keyRate, m_quality, m_frameSize});
    m_keyRate = clamped.keyRate;
    m_quality = clamped.quality;
    m_frameSize = clamped.frameSize;
    accept();
}

// Initialisation hangs on exec, so opening the dialog with show or open would leave the codec list
// empty. Calling OnInitDialog beforehand is harmless, as its flag makes the second call return at
// once.
int CVideoFormatDlg::exec()
{
    OnInitDialog();
    return QDialog::exec();
}
