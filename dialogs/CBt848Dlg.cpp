/*
 * Keeps two sliders, the registry and a capture driver in step. Positions are loaded into the
 * sliders silently, sent when the dialog is shown and again on each slider change, and written to
 * the registry only on OK. V4l2Bt848Device is the driver side: it hands each position, with the
 * slider's range, to the V4L2 device for scaling.
 */
#include "dialogs/CBt848Dlg.h"

#include "app/RegistryHelpers.h"

#include <linux/videodev2.h>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace {

const QString kVideoKey = QStringLiteral("video");
const QString kBrightValue = QStringLiteral("BT_bright");
const QString kContrastValue = QStringLiteral("BT_contrast");

QSlider* MakeSlider(QWidget* parent, int id, int minimum, int maximum, int tick)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QString::number(id));
    slider->setRange(minimum, maximum);
    slider->setTickInterval(tick);
    slider->setTickPosition(QSlider::TicksBelow);
    return slider;
}

} // namespace

V4l2Bt848Device::V4l2Bt848Device(std::unique_ptr<zk::V4l2Device> device)
    : m_device(std::move(device))
{
}

// False without a device. The limits passed along must stay the ones the slider uses, or the
// scaling no longer fits the position.
bool V4l2Bt848Device::SetBrightness(int position)
{
    return m_device
        && m_device->SetScaledControl(
            V4L2_CID_BRIGHTNESS, position, CBt848Dlg::kBrightnessMin, CBt848Dlg::kBrightnessMax);
}

bool V4l2Bt848Device::SetContrast(int position)
{
    return m_device
        && m_device->SetScaledControl(
            V4L2_CID_CONTRAST, position, CBt848Dlg::kContrastMin, CBt848Dlg::kContrastMax);
}

CBt848Dlg::CBt848Dlg(IBt848Device* device, QWidget* parent)
    : QDialog(parent)
    , m_device(device)
    , m_brightness(MakeSlider(this, kBrightnessId, kBrightnessMin, kBrightnessMax, kBrightnessTick))
    , m_contrast(MakeSlider(this, kContrastId, kContrastMin, kContrastMax, kContrastTick))
{
    setObjectName(QStringLiteral("228"));
    setWindowTitle(QStringLiteral("BT848/878"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Brightness"), m_brightness);
    form->addRow(QStringLiteral("Contrast"), m_contrast);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // Loaded before the two connections below exist, so construction sends nothing to the driver.
    OnInitDialog();
    // Every change goes to the driver at once.
    connect(
        m_brightness, &QSlider::valueChanged, this, [this](int value) { SendBrightness(value); });
    connect(m_contrast, &QSlider::valueChanged, this, [this](int value) { SendContrast(value); });
}

void CBt848Dlg::ReadPositions()
{
    // The registry holds an unsigned DWORD, so a negative brightness makes a round trip through
    // the casts: -16 is stored as 4294967280 and comes back as -16.
    m_nBrightness = int32_t(GetRegDword(kRegistryRoot, kVideoKey, kBrightValue,
        zk::DWORD(kDefaultBrightness), KeyOpen::ExistingOnly));
    m_nContrast = int32_t(GetRegDword(kRegistryRoot, kVideoKey, kContrastValue,
        zk::DWORD(kDefaultContrast), KeyOpen::ExistingOnly));
}

void CBt848Dlg::OnInitDialog()
{
    ReadPositions();
    // On the reject path the sliders are already connected, and without these blockers setValue
    // would send the reloaded positions. A stored position outside a slider's range is clamped by
    // the slider, while the member keeps the number as read.
    const QSignalBlocker blockBrightness(m_brightness);
    const QSignalBlocker blockContrast(m_contrast);
    m_brightness->setValue(m_nBrightness);
    m_contrast->setValue(m_nContrast);
}

void CBt848Dlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The loading was silent, so the driver learns the starting positions here, at every show.
    SendBrightness(m_brightness->value());
    SendContrast(m_contrast->value());
}

void CBt848Dlg::SendBrightness(int position)
{
    if (m_device)
        m_device->SetBrightness(position);
}

void CBt848Dlg::SendContrast(int position)
{
    if (m_device)
        m_device->SetContrast(position);
}

void CBt848Dlg::accept()
{
    // Dragging does not touch the members; they take the sliders' positions only here, so
    // Brightness() and Contrast() do not follow a drag in progress.
    m_nBrightness = m_brightness->value();
    m_nContrast = m_contrast->value();
    QDialog::accept();
    SetRegDword(kRegistryRoot, kVideoKey, kBrightValue, zk::DWORD(m_nBrightness));
    SetRegDword(kRegistryRoot, kVideoKey, kContrastValue, zk::DWORD(m_nContrast));
}

void CBt848Dlg::reject()
{
    QDialog::reject();
    OnInitDialog();
}
