/*
 * Edits a WmFormatValues copy through controls filled from the codec catalogue. exec runs
 * OnInitDialog once, which shows m_values, picks substitutes for codecs that are not listed and
 * then calls OnAudioCodec to build the format list that depends on the audio codec. List rows
 * carry catalogue indices as item data, because filtering makes row and index differ. Output size
 * changes go into m_values as they happen, while the number edits are read in OnOK. The caller
 * must fill m_values before exec.
 */
#include "dialogs/CWmFormatDlg.h"

#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CameraPage.h"
#include "dialogs/FormatDialogRules.h"
#include "dialogs/NumberEdits.h"
#include "dialogs/VideoPageRules.h"
#include "recording/WmCatalogue.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace {

// Looked up by exact text in the catalogue. When it is found, OnInitDialog selects it over the
// stored video codec.
const char* const kVideoV8 = "Windows Media Video V8";
// The audio codecs chosen when the stored one is not listed, in this order.
const char* const kAudioPreferences[]
    = {"Windows Media Audio 9.2", "Windows Media Audio Voice 9", "Windows Media Audio 9 Voice"};
// A stored width or height below this is shown as "Same as input"; a stored 0 x 0 therefore means
// that choice.
constexpr int kMinSide = 76;

using zk::pages::Id;

// A signed number edit ("-" allowed before the digits).
class CSignedEdit final : public CRangeEdit {
public:
    CSignedEdit(int minValue, int maxValue, QWidget* parent)
        : CRangeEdit(minValue, maxValue, parent)
    {
        // At most nine digits keep the number within int (999999999 is below 2147483647), so toInt
        // can't overflow. An empty text or a lone "-" also passes while typing, and toInt turns it
        // into 0.
        setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("-?[0-9]{0,9}")), this));
    }

protected:
    int Parse(const QString& text) const override { return text.toInt(); }
    QString Format(int value) const override { return QString::number(value); }
};

// The edit with its spin and unit in one row of `grid`.
void AddRow(QGridLayout* grid, int row, const QString& label, CRangeEdit* edit, int spinId,
    const QString& unit, QWidget* parent)
{
    // Columns are label, edit, spin and unit. The spin comes from the edit's Buddy, so only its
    // name and place are set here.
    grid->addWidget(new QLabel(label, parent), row, 0);
    grid->addWidget(edit, row, 1);
    edit->Buddy()->setObjectName(Id(spinId));
    grid->addWidget(edit->Buddy(), row, 2);
    if (!unit.isEmpty())
        grid->addWidget(new QLabel(unit, parent), row, 3);
}

} // namespace

CWmFormatDlg::CWmFormatDlg(QWidget* parent, Catalogue catalogue)
    : QDialog(parent)
    , m_catalogue(catalogue)
{
    setObjectName(QStringLiteral("CWmFormatDlg"));
    setWindowTitle(QStringLiteral("Windows Media Format"));
    setFont(CAppPropertySheet::DialogFont());
    CreateControls();
}

void CWmFormatDlg::CreateControls()
{
    m_videoCodec = new QComboBox(this);
    m_videoCodec->setObjectName(Id(kVideoCodecId));
    // The codec is shown but can't be changed by the user; OnInitDialog decides it.
    m_videoCodec->setEnabled(false);
    // In kbps, while m_values.videoBitRate is 1024 times that; OnInitDialog divides and OnOK
    // multiplies.
    m_bitRate = new CDigitsEdit(1, 3000, this);
    m_bitRate->setObjectName(Id(kBitRateId));
    m_keyFrames = new CDigitsEdit(0, 999, this);
    m_keyFrames->setObjectName(Id(kKeyFramesId));
    m_videoBuffer = new CDigitsEdit(1000, 5000, this);
    m_videoBuffer->setObjectName(Id(kVideoBufferId));
    m_quality = new CDigitsEdit(0, 100, this);
    m_quality->setObjectName(Id(kQualityId));
    m_outputSize = new QComboBox(this);
    m_outputSize->setObjectName(Id(kOutputSizeId));
    // Lets the user type a size that is not in the list. It also creates the line edit that the
    // event filter is installed on further down; lineEdit() is null for a combo box that is not
    // editable.
    m_outputSize->setEditable(true);
    m_audioCodec = new QComboBox(this);
    m_audioCodec->setObjectName(Id(kAudioCodecId));
    m_audioFormat = new QComboBox(this);
    m_audioFormat->setObjectName(Id(kAudioFormatId));
    m_audioBuffer = new CDigitsEdit(1000, 5000, this);
    m_audioBuffer->setObjectName(Id(kAudioBufferId));
    m_audioOffset = new CSignedEdit(-8000, 8000, this);
    m_audioOffset->setObjectName(Id(kAudioOffsetId));

    auto* video = new QGroupBox(QStringLiteral("Video"), this);
    auto* videoGrid = new QGridLayout(video);
    videoGrid->addWidget(new QLabel(QStringLiteral("Codec:"), this), 0, 0);
    videoGrid->addWidget(m_videoCodec, 0, 1, 1, 3);
    AddRow(videoGrid, 1, QStringLiteral("Bitrate:"), m_bitRate, kBitRateSpinId,
        QStringLiteral("kbps"), this);
    AddRow(videoGrid, 2, QStringLiteral("Keyframe each:"), m_keyFrames, kKeyFramesSpinId,
        QStringLiteral("sec"), this);
    AddRow(videoGrid, 3, QStringLiteral("Buffer window:"), m_videoBuffer, kVideoBufferSpinId,
        QStringLiteral("msec"), this);
    AddRow(videoGrid, 4, QStringLiteral("Quality:"), m_quality, kQualitySpinId, QStringLiteral("%"),
        this);
    videoGrid->addWidget(new QLabel(QStringLiteral("Output size:"), this), 5, 0);
    videoGrid->addWidget(m_outputSize, 5, 1, 1, 3);

    auto* audio = new QGroupBox(QStringLiteral("Audio"), this);
    auto* audioGrid = new QGridLayout(audio);
    audioGrid->addWidget(new QLabel(QStringLiteral("Codec:"), this), 0, 0);
    audioGrid->addWidget(m_audioCodec, 0, 1, 1, 3);
    audioGrid->addWidget(new QLabel(QStringLiteral("Format:"), this), 1, 0);
    audioGrid->addWidget(m_audioFormat, 1, 1, 1, 3);
    AddRow(audioGrid, 2, QStringLiteral("Buffer window:"), m_audioBuffer, kAudioBufferSpinId,
        QStringLiteral("msec"), this);
    AddRow(audioGrid, 3, QStringLiteral("Offset stream:"), m_audioOffset, kAudioOffsetSpinId,
        QStringLiteral("msec"), this);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_okButton = buttons->button(QDialogButtonBox::Ok);
    m_okButton->setObjectName(Id(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Id(2));
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(video);
    layout->addWidget(audio);
    layout->addWidget(buttons);

    connect(m_audioCodec, &QComboBox::activated, this, [this] { OnAudioCodec(); });
    connect(m_outputSize, &QComboBox::activated, this, [this] { OnOutputSizeSelect(); });
    // Typing in the box doesn't fire activated, so typed sizes are picked up when the focus
    // leaves. Both the box and its inner line edit are watched, as either can receive the event.
    m_outputSize->installEventFilter(this);
    m_outputSize->lineEdit()->installEventFilter(this);
}

bool CWmFormatDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut
        && (watched == m_outputSize || watched == m_outputSize->lineEdit()))
        OnOutputSizeEdited();
    // The event is passed on even after it was used, so the box still does its own focus handling.
    return QDialog::eventFilter(watched, event);
}

void CWmFormatDlg::OnInitDialog()
{
    if (m_bInitialised)
        return;
    m_bInitialised = true;
    m_quality->SetValue(m_values.quality);
    // Integer division drops the remainder: 130000 shows as 126 and comes back from OnOK as
    // 129024, while 131072 shows as 128 and returns unchanged.
    m_bitRate->SetValue(m_values.videoBitRate / 1024);
    m_keyFrames->SetValue(m_values.keyFrames);
    m_videoBuffer->SetValue(m_values.videoBuffer);
    m_audioBuffer->SetValue(m_values.audioBuffer);
    m_audioOffset->SetValue(m_values.audioOffset);

    // This must stay row 0, since SelectSameAsInput and OnOutputSizeEdited refer to it by index.
    m_outputSize->addItem(QStringLiteral("Same as input"), 0u);
    for (const auto& [w, h] :
        {std::pair {320, 240}, {352, 240}, {640, 480}, {704, 480}, {720, 480}})
        m_outputSize->addItem(
            QStringLiteral("%1 x %2").arg(w).arg(h), zk::videopage::SizeData(w, h));
    if (m_values.width < kMinSide || m_values.height < kMinSide) {
        SelectSameAsInput();
    } else {
        // Deselecting clears the edit text, so the text is set afterwards. A stored size is shown
        // as text even when the list has a row for it.
        m_outputSize->setCurrentIndex(-1);
        m_outputSize->setEditText(
            QStringLiteral("%1 x %2").arg(m_values.width).arg(m_values.height));
    }

    const auto audio = m_catalogue.audio;
    for (size_t i = 0; i < audio.size(); ++i) {
        const QString name = QString::fromLatin1(audio[i].name);
        // Codecs left out here still count in the index: if entry 0 is skipped, entry 1 becomes
        // row 0 with data 1.
        if (zk::formats::AudioCodecOffered(name))
            m_audioCodec->addItem(name, int(i));
    }
    // findData gives -1 for a codec that is not listed. Setting that explicitly undoes Qt's own
    // selection of the first row added and lets the fallback below notice the case.
    m_audioCodec->setCurrentIndex(m_audioCodec->findData(m_values.audioCodec));
    const auto video = m_catalogue.video;
    for (size_t i = 0; i < video.size(); ++i)
        m_videoCodec->addItem(QString::fromLatin1(video[i].name), int(i));
    m_videoCodec->setCurrentIndex(m_videoCodec->findData(m_values.videoCodec));
    // Version 8 is the one written here.
    if (const int v8 = m_videoCodec->findText(QLatin1String(kVideoV8)); v8 >= 0) {
        m_videoCodec->setCurrentIndex(v8);
        m_values.videoCodec = m_videoCodec->itemData(v8).toInt();
    }
    // Only for a stored codec that is not listed. The first preferred name found wins, and if none
    // is found row 0 is taken; an empty list leaves the codec unselected.
    if (m_audioCodec->currentIndex() < 0 && m_audioCodec->count() > 0) {
        int chosen = 0;
        for (const char* name : kAudioPreferences) {
            if (const int found = m_audioCodec->findText(QLatin1String(name)); found >= 0) {
                chosen = found;
                break;
            }
        }
        m_audioCodec->setCurrentIndex(chosen);
        m_values.audioCodec = m_audioCodec->itemData(chosen).toInt();
    }
    // Has to come after the audio codec is settled, because the formats listed are those of the
    // selected codec.
    OnAudioCodec();
}

void CWmFormatDlg::OnAudioCodec()
{
    // A selected format means the list was filled before and the user has now picked a codec, so
    // the old index no longer applies. On the first call the list is empty, and the stored format
    // survives to be looked up.
    if (m_audioFormat->currentIndex() >= 0)
        m_values.audioFormat = -1;
    m_audioFormat->clear();
    const auto codecs = m_catalogue.audio;
    // The item data is the catalogue index; -1 stands for no codec and leaves the format list
    // empty.
    const int codec = m_audioCodec->currentIndex() >= 0 ? m_audioCodec->currentData().toInt() : -1;
    if (codec >= 0 && size_t(codec) < codecs.size()) {
        const auto formats = codecs[size_t(codec)].formats;
        for (size_t i = 0; i < formats.size(); ++i) {
            const QString text = QString::fromLatin1(formats[i].description);
            // Only some formats are listed, so rows and indices differ here too: if entries 1 and
            // 3 pass, a stored format 3 is found at row 1.
            if (zk::formats::AudioFormatListed(zk::formats::ParseAudioDescription(text)))
                m_audioFormat->addItem(text, int(i));
        }
    }
    int selected = -1;
    // A format still set is searched for by its index; with -1 the first preferred format is
    // taken. If either way finds nothing, row 0 is used, so a filled list always ends up with a
    // selection.
    if (m_values.audioFormat >= 0) {
        selected = m_audioFormat->findData(m_values.audioFormat);
    } else {
        for (int i = 0; i < m_audioFormat->count() && selected < 0; ++i) {
            if (zk::formats::AudioFormatPreferred(
                    zk::formats::ParseAudioDescription(m_audioFormat->itemText(i))))
                selected = i;
        }
    }
    if (selected < 0 && m_audioFormat->count() > 0) {
        selected = 0;
        m_values.audioFormat = m_audioFormat->itemData(0).toInt();
    }
    // Set even when it is -1. A preferred format found above is not yet in m_values; OnOK takes it
    // from the list.
    m_audioFormat->setCurrentIndex(selected);
}

void CWmFormatDlg::SelectSameAsInput()
{
    m_outputSize->setCurrentIndex(0);
    m_values.width = 0;
    m_values.height = 0;
}

void CWmFormatDlg::OnOutputSizeSelect()
{
    const int index = m_outputSize->currentIndex();
    if (index < 0)
        return;
    // Each size row carries width and height packed into one number by SizeData, which is unpacked
    // here without parsing the text.
    const QSize size = zk::videopage::SizeOfData(m_outputSize->itemData(index).toUInt());
    m_values.width = size.width();
    m_values.height = size.height();
}

void CWmFormatDlg::OnOutputSizeEdited()
{
    // Typing doesn't change the current index, so index 0 alone doesn't prove that "Same as input"
    // still stands in the box; the text has to match as well.
    if (m_outputSize->currentIndex() == 0
        && m_outputSize->currentText() == m_outputSize->itemText(0))
        return;
    const auto size = zk::videopage::ParseSize(m_outputSize->currentText());
    if (size) {
        m_values.width = size->width();
        m_values.height = size->height();
    } else {
        // Sends unreadable text into the fallback below, where SelectSameAsInput also resets the
        // height.
        m_values.width = 0;
    }
    // A parsed width of 75 falls back to the input size, 76 is kept.
    if (m_values.width < kMinSide) {
        SelectSameAsInput();
        return;
    }
    // Rewrites accepted input in the form the list uses, with no row selected.
    m_outputSize->setCurrentIndex(-1);
    m_outputSize->setEditText(QStringLiteral("%1 x %2").arg(m_values.width).arg(m_values.height));
}

void CWmFormatDlg::OnOK()
{
    // Enter can trigger OK while the focus is still in the size box, so a typed size is taken over
    // here without waiting for the focus to leave.
    OnOutputSizeEdited();
    // The element type is spelled out because the pointers have different types, from which the
    // list could not deduce one.
    for (CRangeEdit* edit : std::initializer_list<CRangeEdit*> {
             m_quality, m_bitRate, m_keyFrames, m_videoBuffer, m_audioBuffer, m_audioOffset})
        edit->ParseText();
    const auto data = [](const QComboBox* box) {
        // Without a selection currentData is invalid and would convert to 0, which is a real
        // catalogue index. A video codec of -1 also tells CVideoFormatDlg that Windows Media is
        // not set up.
        return box->currentIndex() >= 0 ? box->currentData().toInt() : -1;
    };
    m_values.audioCodec = data(m_audioCodec);
    m_values.videoCodec = data(m_videoCodec);
    m_values.audioFormat = data(m_audioFormat);
    m_values.quality = m_quality->Value();
    // The edit's upper limit of 3000 gives 3072000, well within int.
    m_values.videoBitRate = m_bitRate->Value() * 1024;
    m_values.keyFrames = m_keyFrames->Value();
    m_values.videoBuffer = m_videoBuffer->Value();
    m_values.audioBuffer = m_audioBuffer->Value();
    m_values.audioOffset = m_audioOffset->Value();
    accept();
}

int CWmFormatDlg::exec()
{
    OnInitDialog();
    return QDialog::exec();
}
