#include "dialogs/CCamHardware.h"

#include "camera/CameraSettings.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/DataExchange.h"
#include "ui/controls/HyperLink.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>

namespace {

const QString kLinkPrompt = QStringLiteral("Select Network IP then Configure...");

// The frame intervals offered, in 100-ns units, with their rates.
const char* const kFrameRates[] = {
    "333333 [30.00 fps]",
    "333667 [29.97 fps (NTSC)]",
    "400000 [25.00 fps (PAL)]",
    "500000 [20.00 fps]",
    "666667 [15.00 fps]",
    "800000 [12.50 fps]",
    "1000000 [10.00 fps]",
    "1333333 [7.50 fps]",
    "1666667 [6.00 fps]",
    "2000000 [5.00 fps]",
    "3333333 [3.00 fps]",
    "5000000 [2.00 fps]",
    "10000000 [1.00 fps]",
    "20000000 [0.50 fps]",
    "30000000 [0.33 fps]",
    "40000000 [0.25 fps]",
    "50000000 [0.20 fps]",
};

// The sizes a network camera offers.
const std::vector<std::pair<int, int>> kNetworkSizes {
    {320, 240},
    {352, 240},
    {640, 480},
    {704, 480},
    {720, 480},
    {1024, 768},
    {1280, 720},
    {1280, 1024},
};

constexpr int kCardWidth = 704;
constexpr int kCardPorts = 64;

QString Id(int id)
{
    return QString::number(id);
}

template <typename T> T* Named(T* widget, int id)
{
    widget->setObjectName(Id(id));
    return widget;
}

} // namespace

CCamHardware::CCamHardware()
    : CAppPropertyPage(0, QStringLiteral("Video"), QStringLiteral("::/Video.htm"))
{
    setObjectName(QStringLiteral("CCamHardware"));
}

CCameraProps* CCamHardware::Props() const
{
    return static_cast<CCameraProps*>(Sheet());
}

QString CCamHardware::CameraKey() const
{
    return QStringLiteral("Cameras\\") + Props()->Request().keyName;
}

QString CCamHardware::FrameRateText(int interval)
{
    const double fps = interval > 0 ? 10000000.0 / interval : 0.0;
    return QStringLiteral("%1 [%2 fps]").arg(interval).arg(fps, 0, 'f', 2);
}

unsigned CCamHardware::SizeData(int width, int height)
{
    return (unsigned(width) << 16) | (unsigned(height) & 0xFFFFu);
}

void CCamHardware::CreateControls()
{
    m_radios = {
        Named(new QRadioButton(QStringLiteral("Screen capture"), this), kScreenRadioId),
        Named(new QRadioButton(QStringLiteral("Screen capture"), this), kHiddenScreenRadioId),
        Named(new QRadioButton(QStringLiteral("USB, Firewire, or Analog"), this), kDeviceRadioId),
        Named(new QRadioButton(QStringLiteral("Hikvision DS-4000"), this), kCardRadioId),
        Named(new QRadioButton(QStringLiteral("Network IP"), this), kNetworkRadioId),
    };
    m_screenMethod = Named(new QComboBox(this), kScreenMethodId);
    m_screenMethod->addItems({QStringLiteral("UScreenCapture filter (recommended)"),
        QStringLiteral("DirectDraw Blits")});
    m_deviceList = Named(new QComboBox(this), kDeviceListId);
    m_deviceList->setEditable(true);
    m_inputLabel = Named(new QLabel(QStringLiteral("Input"), this), kInputLabelId);
    m_inputList = Named(new QComboBox(this), kInputListId);
    m_advanced = Named(new QPushButton(QStringLiteral("Advanced..."), this), kAdvancedId);
    m_configure = Named(new QPushButton(QStringLiteral("Con&figure..."), this), kConfigureId);
    m_link = Named(new CHyperLink(this), kLinkId);
    m_link->setText(kLinkPrompt);
    m_sizeBox = Named(new QComboBox(this), kSizeId);
    m_sizeBox->setEditable(true);
    m_frameRateBox = Named(new QComboBox(this), kFrameRateId);
    m_frameRateBox->setEditable(true);
    for (const char* rate : kFrameRates)
        m_frameRateBox->addItem(QString::fromLatin1(rate));
    m_flipH = Named(new QCheckBox(QStringLiteral("Flip left/right"), this), kFlipHId);
    m_flipV = Named(new QCheckBox(QStringLiteral("Flip up/down"), this), kFlipVId);
    m_deinterlace = Named(new QComboBox(this), kDeinterlaceId);
    m_deinterlace->addItems({QStringLiteral("None"), QStringLiteral("Blend weaved"),
        QStringLiteral("Stretch top half")});
    m_overlayEdit = Named(new QPushButton(QStringLiteral("Edit..."), this), kOverlayEditId);
    for (QPushButton* button : {m_advanced, m_configure, m_overlayEdit})
        button->setAutoDefault(false);
    // Type 1 is never offered.
    m_radios[kScreenCaptureHidden]->setVisible(false);
    // The overlay editor and the DirectShow dialog come with their own work.
    m_overlayEdit->setEnabled(false);
    m_advanced->setEnabled(false);

    auto* source = new QGroupBox(QStringLiteral("Video source"), this);
    auto* sourceGrid = new QGridLayout(source);
    sourceGrid->addWidget(m_radios[kScreenCapture], 0, 0);
    sourceGrid->addWidget(m_radios[kScreenCaptureHidden], 0, 1);
    sourceGrid->addWidget(m_screenMethod, 0, 2, 1, 2);
    sourceGrid->addWidget(m_radios[kCaptureDevice], 1, 0);
    sourceGrid->addWidget(m_deviceList, 1, 1, 1, 3);
    sourceGrid->addWidget(m_inputLabel, 2, 1);
    sourceGrid->addWidget(m_inputList, 2, 2);
    sourceGrid->addWidget(m_advanced, 2, 3);
    sourceGrid->addWidget(m_radios[kCaptureCard], 3, 0);
    sourceGrid->addWidget(m_radios[kNetwork], 4, 0);
    sourceGrid->addWidget(m_configure, 4, 1);
    sourceGrid->addWidget(m_link, 4, 2, 1, 2);

    auto* format = new QGridLayout;
    format->addWidget(new QLabel(QStringLiteral("X,Y size"), this), 0, 0);
    format->addWidget(m_sizeBox, 0, 1);
    format->addWidget(new QLabel(QStringLiteral("Frame rate"), this), 1, 0);
    format->addWidget(m_frameRateBox, 1, 1);
    format->addWidget(m_flipH, 0, 2);
    format->addWidget(m_flipV, 1, 2);
    format->addWidget(new QLabel(QStringLiteral("De-interlace:"), this), 2, 0);
    format->addWidget(m_deinterlace, 2, 1);

    auto* overlays = new QGroupBox(QStringLiteral("Text and Graphic Overlays"), this);
    auto* overlayLayout = new QGridLayout(overlays);
    overlayLayout->addWidget(m_overlayEdit, 0, 0);

    auto* layout = new QGridLayout(this);
    layout->addWidget(source, 0, 0);
    layout->addLayout(format, 1, 0);
    layout->addWidget(overlays, 2, 0);
    layout->setRowStretch(3, 1);

    for (QRadioButton* radio : m_radios)
        connect(radio, &QRadioButton::clicked, this, [this] { OnSourceType(); });
    connect(m_sizeBox, &QComboBox::activated, this, [this] { OnSizeSelect(); });
    connect(m_configure, &QPushButton::clicked, this, [this] { OnConfigure(); });
}

void CCamHardware::DoDataExchange(CDataExchange& dx)
{
    DDX_Radio(dx, m_radios, m_radioType);
    DDX_CBIndex(dx, m_screenMethod, m_options.screencap);
    DDX_Check(dx, m_flipH, m_options.fliph);
    DDX_Check(dx, m_flipV, m_options.flipv);
    DDX_CBIndex(dx, m_deinterlace, m_options.deint);
}

bool CCamHardware::OnInitDialog()
{
    const QString root = CameraAppRoot();
    const QString key = CameraKey();
    m_options = ReadVideoPageOptions(root, key);
    m_record = ReadCameraVideoSettings(root, key);
    UpdateLink();
    m_radioType = m_record.type;
    CAppPropertyPage::OnInitDialog();
    m_radios[kCaptureCard]->setVisible(Props()->Request().captureCardSdkOpen);
    return true;
}

bool CCamHardware::OnSetActive()
{
    CAppPropertyPage::OnSetActive();
    m_deviceList->setEnabled(true);
    OnSourceType();
    return true;
}

int CCamHardware::CheckedType() const
{
    for (size_t i = 0; i < m_radios.size(); ++i) {
        if (m_radios[i]->isChecked())
            return int(i);
    }
    return m_record.type;
}

void CCamHardware::FillSizes(const std::vector<std::pair<int, int>>& sizes, const char* format)
{
    m_sizeBox->clear();
    for (const auto& [width, height] : sizes)
        m_sizeBox->addItem(
            QString::fromLatin1(format).arg(width).arg(height), SizeData(width, height));
}

void CCamHardware::SelectCurrentSizeOrFirst()
{
    const int found = m_sizeBox->findData(SizeData(m_record.xres, m_record.yres));
    m_sizeBox->setCurrentIndex(found >= 0 ? found : 0);
    OnSizeSelect();
}

void CCamHardware::ShowSize()
{
    m_sizeBox->setCurrentIndex(-1);
    m_sizeBox->setEditText(QStringLiteral("%1 x %2").arg(m_record.xres).arg(m_record.yres));
}

void CCamHardware::ShowFrameRate()
{
    m_frameRateBox->setCurrentIndex(-1);
    m_frameRateBox->setEditText(FrameRateText(m_record.interval));
}

void CCamHardware::ClearInput()
{
    m_inputList->clear();
    m_inputList->setEnabled(false);
}

void CCamHardware::OnSizeSelect()
{
    const int index = m_sizeBox->currentIndex();
    if (index < 0)
        return;
    const unsigned size = m_sizeBox->itemData(index).toUInt();
    m_record.xres = int(size >> 16);
    m_record.yres = int(size & 0xFFFFu);
}

void CCamHardware::OnSourceType()
{
    const int type = CheckedType();
    const bool changed = type != m_record.type;

    if (type == kScreenCapture) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QSize whole = screen ? screen->size() : QSize(640, 480);
        std::vector<std::pair<int, int>> sizes;
        for (int q = 2; q <= 4; ++q)
            sizes.push_back({whole.width() / 4 * q, whole.height() / 4 * q});
        FillSizes(sizes);
        if (changed)
            SelectCurrentSizeOrFirst();
        else
            ShowSize();
    } else if (type == kScreenCaptureHidden) {
        m_sizeBox->clear();
    }
    if (type == kScreenCapture || type == kScreenCaptureHidden || type == kNetwork)
        ClearInput();
    ShowFrameRate();

    if (type == kCaptureCard) {
        FillSizes({{kCardWidth, 480}}, "%1 x %2 (NTSC)");
        m_sizeBox->addItem(
            QStringLiteral("%1 x %2 (PAL)").arg(kCardWidth).arg(576), SizeData(kCardWidth, 576));
        if (m_record.xres != kCardWidth) {
            m_record.xres = kCardWidth;
            m_record.yres = 480;
        }
        ShowSize();
        m_inputList->clear();
        for (int port = 0; port < kCardPorts; ++port)
            m_inputList->addItem(QStringLiteral("Port %1").arg(port));
        m_inputList->setEnabled(true);
        m_inputList->setCurrentIndex(m_record.inputPort);
    }
    if (type == kNetwork) {
        FillSizes(kNetworkSizes);
        if (changed)
            SelectCurrentSizeOrFirst();
        else
            ShowSize();
        m_record.inputPort = 0;
    }

    SetEnabledStates(type);
    if (type == kCaptureDevice) {
        // No device is listed yet: the device selection step without an entry.
        m_sizeBox->clear();
        m_inputList->clear();
        ShowSize();
        ShowFrameRate();
        m_inputList->setEnabled(false);
    }
    m_advanced->setEnabled(false);
    m_record.type = type;
    m_radioType = type;
}

void CCamHardware::SetEnabledStates(int type)
{
    m_flipH->setEnabled(type != kScreenCapture);
    m_flipV->setEnabled(type != kScreenCapture);
    m_inputLabel->setEnabled(type == kCaptureDevice);
    m_screenMethod->setEnabled(type == kScreenCapture);
    m_deviceList->setEnabled(type == kCaptureDevice);
    m_sizeBox->setEnabled(type == kScreenCapture || type == kCaptureDevice || type == kCaptureCard
        || type == kNetwork);
    m_deinterlace->setEnabled(type == kCaptureDevice || type == kNetwork);
    m_link->setEnabled(type == kNetwork);
    m_configure->setEnabled(type == kNetwork);
}

void CCamHardware::UpdateLink()
{
    if (m_record.ip.isEmpty()) {
        m_link->SetLink(QString(), kLinkPrompt);
        return;
    }
    // Address and port only: the login never goes into the link.
    const QString text = QStringLiteral("%1:%2").arg(m_record.ip).arg(m_record.ipPort);
    m_link->SetLink(QStringLiteral("http://") + text, text);
}

void CCamHardware::OnConfigure()
{
    CIpCamConfigDlg dialog(this, m_typeList);
    dialog.m_address = m_record.ip;
    dialog.m_user = m_record.ipid;
    dialog.m_password = m_record.ippw;
    dialog.m_httpPort = m_record.ipPort;
    dialog.m_rtspPort = m_record.ipPort2;
    dialog.m_model = m_record.ipDevice;
    dialog.m_videoPath = m_record.ipPath;
    dialog.m_params = m_record.ipParams;
    dialog.m_audioPath = m_record.ipApath;
    dialog.m_audioFormat = m_record.ipAformat;
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_record.ip = dialog.m_address;
    m_record.ipid = dialog.m_user;
    m_record.ippw = dialog.m_password;
    m_record.ipPort = dialog.m_httpPort;
    m_record.ipPort2 = dialog.m_rtspPort;
    m_record.ipDevice = dialog.m_model;
    m_record.ipPath = dialog.m_videoPath;
    m_record.ipParams = dialog.m_params;
    m_record.ipApath = dialog.m_audioPath;
    m_record.ipAformat = dialog.m_audioFormat;
    UpdateLink();
}

void CCamHardware::OnOK()
{
    m_configure->setFocus(Qt::OtherFocusReason);
    CAppPropertyPage::OnOK();
    if (Props()->Request().keyName.isEmpty())
        return;
    WriteVideoPage(CameraAppRoot(), CameraKey(), m_record, m_options);
}
