/*
 * Shows a modal dialog for H.264 encoder settings: a quality or bitrate objective and the frame
 * layout. The caller sets the members before exec, which copies them into the controls, and reads
 * them back after OK. accept gathers the input in locals and commits it only when every field
 * could be read, so Cancel or a bad field leaves the members unchanged. The value ranges appear
 * both at the spin buttons and in accept and have to agree.
 */
#include "dialogs/COptsEncoder.h"

#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/NumberEdits.h"
#include "ui/MainFrame.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;

// Builds a number field and its spin button, both children of `parent`. The range binds only the
// spin steps; typed numbers may lie outside it, so the caller has to clamp them.
QLineEdit* MakeDigitsEdit(
    QWidget* parent, int id, int spinId, int minValue, int maxValue, CSpinButton** spin)
{
    auto* edit = Named(new QLineEdit(parent), id);
    // Nine digits at most keep the value within an int, as 999999999 is below 2147483647.
    edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,9}")), edit));
    edit->setFixedWidth(70);
    auto* button = Named(
        new CSpinButton(
            [edit, minValue, maxValue](int delta) {
                // Empty text counts as 0, so one step up in an empty bitrate field gives 1, which
                // the clamp raises to 10.
                const long long value = edit->text().toLongLong() + delta;
                edit->setText(QString::number(std::clamp<long long>(value, minValue, maxValue)));
            },
            parent),
        spinId);
    // The pointer is optional; without it the button still exists and belongs to `parent`.
    if (spin)
        *spin = button;
    return edit;
}

COptsEncoder::COptsEncoder(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("COptsEncoder"));
    setWindowTitle(QStringLiteral("Encoder options"));
    auto* codec = Named(new QComboBox(this), kCodecId);
    codec->addItem(QStringLiteral("H.264"));
    // The codec is fixed, so the list is only for display and neither exec nor accept touches it.
    codec->setEnabled(false);
    m_qualityRadio
        = Named(new QRadioButton(QStringLiteral("Constant quality (best for recording)"), this),
            kQualityObjectiveId);
    m_bitrateRadio
        = Named(new QRadioButton(QStringLiteral("Average bitrate (best for streaming)"), this),
            kBitrateObjectiveId);
    m_qualityEdit = MakeDigitsEdit(this, kQualityId, kQualitySpinId, 0, 100, &m_qualitySpin);
    m_bitrateEdit = MakeDigitsEdit(this, kBitrateId, kBitrateSpinId, 10, 2048, &m_bitrateSpin);
    // Locals suffice here: these buttons are needed only for the layout, while the other two are
    // switched by ApplyObjective.
    CSpinButton* gopSpin = nullptr;
    CSpinButton* bframesSpin = nullptr;
    m_gopEdit = MakeDigitsEdit(this, kGopId, kGopSpinId, 1, 300, &gopSpin);
    m_bframesEdit = MakeDigitsEdit(this, kBFramesId, kBFramesSpinId, 0, 30, &bframesSpin);

    auto* objective = new QGroupBox(QStringLiteral("Objective"), this);
    auto* objectiveGrid = new QGridLayout(objective);
    // Adding both radio buttons to this grid makes the group box their parent. Qt makes radio
    // buttons with the same parent exclusive, so they should stay together.
    objectiveGrid->addWidget(m_qualityRadio, 0, 0, 1, 4);
    objectiveGrid->addWidget(new QLabel(QStringLiteral("Quality (%):"), this), 1, 1);
    objectiveGrid->addWidget(m_qualityEdit, 1, 2);
    objectiveGrid->addWidget(m_qualitySpin, 1, 3);
    objectiveGrid->addWidget(m_bitrateRadio, 2, 0, 1, 4);
    objectiveGrid->addWidget(new QLabel(QStringLiteral("Bitrate (kbps):"), this), 3, 1);
    objectiveGrid->addWidget(m_bitrateEdit, 3, 2);
    objectiveGrid->addWidget(m_bitrateSpin, 3, 3);
    auto* frames = new QGroupBox(QStringLiteral("Frame type layout"), this);
    auto* framesGrid = new QGridLayout(frames);
    framesGrid->addWidget(
        new QLabel(QStringLiteral("Maximum keyframe interval (GOP):"), this), 0, 0);
    framesGrid->addWidget(m_gopEdit, 0, 1);
    framesGrid->addWidget(gopSpin, 0, 2);
    framesGrid->addWidget(
        new QLabel(QStringLiteral("Maximum B-frames between P-frames:"), this), 1, 0);
    framesGrid->addWidget(m_bframesEdit, 1, 1);
    framesGrid->addWidget(bframesSpin, 1, 2);

    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    buttons->button(QDialogButtonBox::Help)->setObjectName(QString::number(kHelpId));

    auto* codecRow = new QHBoxLayout;
    codecRow->addWidget(new QLabel(QStringLiteral("Codec:"), this));
    codecRow->addWidget(codec, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(codecRow);
    layout->addWidget(objective);
    layout->addWidget(frames);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &COptsEncoder::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::helpRequested, this,
        [] { OpenHelpTopic(QStringLiteral("::/server.htm#ADVANCED")); });
    connect(m_qualityRadio, &QRadioButton::clicked, this, [this] { ApplyObjective(); });
    connect(m_bitrateRadio, &QRadioButton::clicked, this, [this] { ApplyObjective(); });
}

int COptsEncoder::exec()
{
    CDataExchange dx(false);
    // The order of the buttons in the list gives m_objective its meaning and must be the same in
    // accept.
    DDX_Radio(dx, {m_qualityRadio, m_bitrateRadio}, m_objective);
    DDX_Text(dx, m_qualityEdit, m_quality);
    DDX_Text(dx, m_bitrateEdit, m_bitrate);
    DDX_Text(dx, m_gopEdit, m_gop);
    DDX_Text(dx, m_bframesEdit, m_bframes);
    // Needed because setting a radio button from code doesn't emit clicked, so the fields would
    // otherwise not match the objective shown.
    ApplyObjective();
    return QDialog::exec();
}

// Only the chosen objective's field can be edited. The other keeps its number, and accept reads
// and stores that as well.
void COptsEncoder::ApplyObjective()
{
    const bool quality = m_qualityRadio->isChecked();
    m_qualityEdit->setEnabled(quality);
    m_qualitySpin->setEnabled(quality);
    m_bitrateEdit->setEnabled(!quality);
    m_bitrateSpin->setEnabled(!quality);
}

void COptsEncoder::accept()
{
    CDataExchange dx(true);
    // The locals start from the current members, and nothing is assigned to those until all five
    // transfers have succeeded.
    int objective = m_objective;
    int quality = m_quality;
    int bitrate = m_bitrate;
    int gop = m_gop;
    int bframes = m_bframes;
    DDX_Radio(dx, {m_qualityRadio, m_bitrateRadio}, objective);
    DDX_Text(dx, m_qualityEdit, quality);
    DDX_Text(dx, m_bitrateEdit, bitrate);
    DDX_Text(dx, m_gopEdit, gop);
    DDX_Text(dx, m_bframesEdit, bframes);
    if (dx.Failed()) {
        dx.FailedControl()->setFocus();
        return;
    }
    m_objective = objective;
    // Out-of-range input is corrected without a message: a typed bitrate of 5000 is stored as
    // 2048, and a keyframe interval of 0 as 1.
    m_quality = std::clamp(quality, 0, 100);
    m_bitrate = std::clamp(bitrate, 10, 2048);
    m_gop = std::clamp(gop, 1, 300);
    m_bframes = std::clamp(bframes, 0, 30);
    QDialog::accept();
}
