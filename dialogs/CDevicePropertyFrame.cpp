/*
 * Builds a small property dialog for an open capture device, with one of four contents picked by
 * the page argument. The controls page writes to the device as soon as a widget changes, so Cancel
 * does not restore earlier values. The other three pages fill a single combo box, m_choice, and
 * write the selected row only in Apply(), which both OK and Apply call. The device is held by
 * reference and must outlive the dialog. InstallDevicePropertyFrame() registers the function that
 * shows the dialog for a camera window.
 */
#include "dialogs/CDevicePropertyFrame.h"

#include "camera/CameraWnd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <linux/videodev2.h>

namespace {

// A control without a name is shown by its id as eight hex digits: 9963776 becomes "0x00980900".
QString ControlName(const zk::CaptureControlInfo& c)
{
    return c.name.isEmpty() ? QStringLiteral("0x%1").arg(c.id, 8, 16, QLatin1Char('0')) : c.name;
}

// The first character sits in the lowest byte, so the code is read from the low end up: 0x56595559
// gives "YUYV".
QString FourccText(uint32_t fourcc)
{
    QString text;
    for (int i = 0; i < 4; ++i)
        text += QLatin1Char(char((fourcc >> (8 * i)) & 0xFF));
    return text;
}

} // namespace

CDevicePropertyFrame::CDevicePropertyFrame(
    DevicePage page, zk::ICaptureDevice& device, QWidget* parent)
    : QDialog(parent)
    , m_page(page)
    , m_device(device)
{
    setWindowTitle(device.Info().friendlyName);
    auto* layout = new QVBoxLayout(this);
    m_form = new QFormLayout;
    layout->addLayout(m_form);
    m_buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    layout->addWidget(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, [this] {
        // The choice is written before accept() ends the dialog, while the device reference is
        // sure to be in use by the caller.
        Apply();
        accept();
    });
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
        [this] { Apply(); });
    switch (page) {
    case DevicePage::Controls:
        BuildControls();
        break;
    case DevicePage::Format:
        BuildFormats();
        break;
    case DevicePage::Input:
        BuildInputs();
        break;
    case DevicePage::Tuner:
        BuildStandards();
        break;
    }
}

// Makes one row per settable control. Each widget gets its range and value before its signal is
// connected; the other way round, merely opening the page would write to the device.
void CDevicePropertyFrame::BuildControls()
{
    for (const zk::CaptureControlInfo& c : m_device.SettableControls()) {
        // Starting from the default gives the widget a defined value even if the read below stores
        // nothing.
        int32_t value = c.range.defaultValue;
        m_device.GetControl(c.id, value);
        const QString name = QString::number(c.id);
        const uint32_t id = c.id;
        QWidget* widget = nullptr;
        switch (c.kind) {
        case zk::CaptureControlInfo::Kind::Integer: {
            auto* slider = new QSlider(Qt::Horizontal, this);
            slider->setRange(c.range.minimum, c.range.maximum);
            // A slider needs a step of at least 1, so a reported step of 0 is raised to 1.
            slider->setSingleStep(std::max(1, c.range.step));
            slider->setValue(value);
            connect(slider, &QSlider::valueChanged, this,
                [this, id](int v) { m_device.SetControl(id, v); });
            widget = slider;
            break;
        }
        case zk::CaptureControlInfo::Kind::Boolean: {
            auto* box = new QCheckBox(this);
            box->setChecked(value != 0);
            connect(box, &QCheckBox::toggled, this,
                [this, id](bool on) { m_device.SetControl(id, on ? 1 : 0); });
            widget = box;
            break;
        }
        case zk::CaptureControlInfo::Kind::Menu: {
            auto* combo = new QComboBox(this);
            for (const auto& [entry, text] : c.menu) {
                // The entry's own value travels as item data, because menu values need not match
                // row numbers. The handler sends that value, not the row.
                combo->addItem(text, entry);
                if (entry == value)
                    combo->setCurrentIndex(combo->count() - 1);
            }
            connect(combo, &QComboBox::currentIndexChanged, this, [this, id, combo](int index) {
                if (index >= 0)
                    m_device.SetControl(id, combo->itemData(index).toInt());
            });
            widget = combo;
            break;
        }
        }
        widget->setObjectName(name);
        // An inactive control stays visible but greyed. The state is taken once, when the page is
        // built.
        widget->setEnabled(!c.range.inactive);
        m_form->addRow(ControlName(c), widget);
    }
}

void CDevicePropertyFrame::BuildFormats()
{
    m_choice = new QComboBox(this);
    m_choice->setObjectName(QStringLiteral("format"));
    zk::CaptureFormat current;
    const bool known = m_device.GetFormat(current);
    for (const zk::CaptureFormat& f : m_device.Capabilities()) {
        // Intervals are in units of 100 ns, so 333333 gives 30.0 fps and 400000 gives 25.0. An
        // interval of 0 shows as 0.0 instead of dividing by zero.
        const double fps = f.intervalHns ? 10000000.0 / f.intervalHns : 0.0;
        m_choice->addItem(QStringLiteral("%1 %2 x %3, %4 fps")
                              .arg(FourccText(f.fourcc))
                              .arg(f.width)
                              .arg(f.height)
                              .arg(fps, 0, 'f', 1));
        // Kept in step with the combo box: row n describes m_formats[n], and Apply() relies on
        // that. Skipping or sorting rows in only one of them would set the wrong format.
        m_formats.push_back(f);
        if (known && f.fourcc == current.fourcc && f.width == current.width
            && f.height == current.height)
            m_choice->setCurrentIndex(m_choice->count() - 1);
    }
    m_form->addRow(QStringLiteral("Format"), m_choice);
}

void CDevicePropertyFrame::BuildInputs()
{
    m_choice = new QComboBox(this);
    m_choice->setObjectName(QStringLiteral("input"));
    // -1 stands for an unknown input, so that input 0 is not taken for the current one when the
    // read stores nothing.
    int32_t current = -1;
    m_device.GetInput(current);
    for (const zk::CaptureInput& input : m_device.Inputs()) {
        m_choice->addItem(input.name, input.index);
        if (input.index == current)
            m_choice->setCurrentIndex(m_choice->count() - 1);
    }
    m_form->addRow(QStringLiteral("Input"), m_choice);
}

void CDevicePropertyFrame::BuildStandards()
{
    m_choice = new QComboBox(this);
    m_choice->setObjectName(QStringLiteral("standard"));
    const struct {
        const char* name;
        uint64_t standard;
    } standards[] = {
        {"PAL", V4L2_STD_PAL},
        {"NTSC", V4L2_STD_NTSC},
        {"SECAM", V4L2_STD_SECAM},
        {"PAL-M", V4L2_STD_PAL_M},
        {"PAL-N", V4L2_STD_PAL_N},
    };
    uint64_t current = 0;
    m_device.GetStandard(current);
    for (const auto& s : standards) {
        m_choice->addItem(QString::fromLatin1(s.name), QVariant::fromValue<qulonglong>(s.standard));
        // V4L2 standards are bit sets, and a row matches when it contains every bit of the current
        // one. NTSC-M alone (0x1000) lies within V4L2_STD_NTSC (0xB000) and selects "NTSC". Zero
        // would be a subset of every row, hence the first test.
        if (current && (current & s.standard) == current)
            m_choice->setCurrentIndex(m_choice->count() - 1);
    }
    m_form->addRow(QStringLiteral("Video standard"), m_choice);
}

void CDevicePropertyFrame::Apply()
{
    // The controls page has no m_choice, and an empty list has index -1; in both cases there is
    // nothing to write.
    if (!m_choice || m_choice->currentIndex() < 0)
        return;
    const int index = m_choice->currentIndex();
    switch (m_page) {
    case DevicePage::Controls:
        break;
    case DevicePage::Format:
        if (size_t(index) < m_formats.size())
            m_device.SetFormat(m_formats[size_t(index)]);
        break;
    case DevicePage::Input:
        m_device.SelectInput(m_choice->itemData(index).toInt());
        break;
    case DevicePage::Tuner:
        m_device.SetStandard(m_choice->itemData(index).toULongLong());
        break;
    }
}

bool ShowDevicePropertyFrame(CCameraWnd& camera, DevicePage page, zk::ICaptureDevice& device)
{
    CDevicePropertyFrame frame(page, device);
    // Without a view the rectangle is empty with its corner at 0, 0, so the frame opens at 30, 30
    // on the screen.
    const QRect window = camera.View() ? camera.View()->WindowRect() : QRect();
    frame.move(window.topLeft() + QPoint(30, 30));
    // Blocks until the dialog is closed, which keeps the borrowed device reference within this
    // call. The result is true for Cancel as well as OK.
    frame.exec();
    return true;
}

void InstallDevicePropertyFrame()
{
    SetDevicePageFrame(ShowDevicePropertyFrame);
}
