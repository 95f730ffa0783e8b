/*
 * Runs the two modal editors for camera overlays, one for text and one for a picture, each with a
 * live preview. The caller's settings sit in dialog members: DoModal copies them to the controls
 * through OnInitDialog, and ReadControls copies them back on each preview update and on OK.
 * UpdatePreview builds a COverlayItem from the members and has COverlayRenderer draw it over a
 * gradient into an image that COverlayPreview shows. The m_initialised flag holds previews back
 * until the controls are filled. Pickers, clock and help go through replaceable services.
 */
#include "dialogs/COverlayDialogs.h"

#include "app/RegistryHelpers.h"
#include "camera/OverlayRenderer.h"
#include "dialogs/AlertDialogServices.h"
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CameraPage.h"
#include "dialogs/NumberEdits.h"
#include "platform/paths/Paths.h"
#include "ui/MainFrame.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kHelpTopic = QStringLiteral("::/video.htm#overlay");

using zk::pages::Id;
using zk::pages::Named;

std::optional<QFont> PickFont(QWidget* owner, const QFont& font)
{
    // Returns nothing on Cancel, which callers take as "keep the current font".
    QFontDialog dialog(font, owner);
    dialog.setOption(QFontDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.selectedFont();
}

std::optional<QColor> PickColour(QWidget* owner, const QColor& colour)
{
    QColorDialog dialog(colour, owner);
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.selectedColor();
}

// An opacity edit with its spin; `changed` runs when the edit is left or
// the spin clicked.
CDigitsEdit* OpacityEdit(QWidget* owner, int editId, int spinId, std::function<void()> changed)
{
    auto* edit = Named(new CDigitsEdit(0, 100, owner), editId);
    CSpinButton* spin = Named(edit->Buddy(), spinId);
    // editingFinished comes on Enter or loss of focus, not on each keystroke, and clicks on the
    // spin's buttons are connected separately. With owner as the context object, the connections
    // end when the owner is destroyed.
    QObject::connect(edit, &QLineEdit::editingFinished, owner, changed);
    QObject::connect(spin->Up(), &QToolButton::clicked, owner, changed);
    QObject::connect(spin->Down(), &QToolButton::clicked, owner, changed);
    return edit;
}

QHBoxLayout* OpacityRow(QWidget* owner, CDigitsEdit* edit)
{
    // The row has no parent yet; the layout it is added to takes ownership.
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Opacity (%)"), owner));
    row->addWidget(edit);
    row->addWidget(edit->Buddy());
    return row;
}

// OK, Cancel and Help in a row.
QHBoxLayout* ButtonRow(QDialog* dialog, QPushButton*& ok, const std::function<void()>& help)
{
    // The new button is also handed back through the reference, so a caller can enable or disable
    // it later.
    ok = Named(new QPushButton(QStringLiteral("OK"), dialog), 1);
    auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), dialog), 2);
    auto* helpButton = Named(new QPushButton(QStringLiteral("Help"), dialog), 1248);
    ok->setDefault(true);
    // Buttons in a dialog are auto-default unless told otherwise and would take over Enter when
    // focused. Turning that off keeps OK as the default button.
    cancel->setAutoDefault(false);
    helpButton->setAutoDefault(false);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(helpButton, &QPushButton::clicked, dialog, help);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(ok);
    row->addWidget(cancel);
    row->addWidget(helpButton);
    return row;
}

QPushButton* Button(QWidget* owner, const QString& text, int id)
{
    auto* button = Named(new QPushButton(text, owner), id);
    button->setAutoDefault(false);
    return button;
}

} // namespace

// ---------------------------------------------------------------------------
// Services

OverlayDialogServices OverlayDialogServices::WithDefaults() const
{
    // Each empty hook is filled from the shared set first and from the built-in action second;
    // hooks already set are kept. With only pickFont set here and only now set in the shared set,
    // those two are used and the other hooks get the built-in actions. The dialogs call this in
    // their constructors, so a later change to the shared set does not reach an existing dialog.
    OverlayDialogServices s = *this;
    const OverlayDialogServices& set = OverlayDialogDefaults();
    if (!s.pickFont)
        s.pickFont = set.pickFont ? set.pickFont : PickFont;
    if (!s.pickColour)
        s.pickColour = set.pickColour ? set.pickColour : PickColour;
    if (!s.pickFile)
        s.pickFile = set.pickFile ? set.pickFile : PickOpenFile;
    if (!s.now)
        s.now = set.now ? set.now : [] { return int64_t(QDateTime::currentSecsSinceEpoch()); };
    if (!s.help)
        s.help = set.help ? set.help : [](const QString& topic) { OpenHelpTopic(topic); };
    return s;
}

// Returns the one shared set by reference, so assigning to it changes the defaults of dialogs
// constructed afterwards. It is created empty on the first call.
OverlayDialogServices& OverlayDialogDefaults()
{
    static OverlayDialogServices services;
    return services;
}

// ---------------------------------------------------------------------------
// COverlayPreview

COverlayPreview::COverlayPreview(int id, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(Id(id));
    // Qt does not clear the background for an opaque widget, so paintEvent has to cover the whole
    // rectangle in both of its branches.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void COverlayPreview::SetImage(QImage image)
{
    m_image = std::move(image);
    update();
}

void COverlayPreview::paintEvent(QPaintEvent*)
{
    // A null image gives a plain window-coloured area; any other image is stretched to the
    // widget's size.
    QPainter painter(this);
    if (m_image.isNull())
        painter.fillRect(rect(), palette().window());
    else
        painter.drawImage(rect(), m_image);
}

// ---------------------------------------------------------------------------
// CTextOverlayDlg

CTextOverlayDlg::CTextOverlayDlg(QWidget* parent, OverlayDialogServices services)
    : QDialog(parent)
    , m_services(services.WithDefaults())
{
    setObjectName(Id(kDialogId));
    setWindowTitle(QStringLiteral("Text overlay"));
    setFont(CAppPropertySheet::DialogFont());

    const zk::overlay::LogFont defaults;
    const QString section = QStringLiteral("Defaults");
    // The registry holds unsigned values, while a font height may be negative. The cast through
    // int32_t restores the sign: -16 is stored as 0xFFFFFFF0 and read back as -16. The font is
    // loaded here and not in OnInitDialog, so a font set after construction is kept.
    m_font.height = int(int32_t(GetRegDword(kRegistryRoot, section, QStringLiteral("FontHeight"),
        zk::DWORD(defaults.height), KeyOpen::ExistingOnly)));
    m_font.weight = int(int32_t(GetRegDword(kRegistryRoot, section, QStringLiteral("FontWeight"),
        zk::DWORD(defaults.weight), KeyOpen::ExistingOnly)));
    m_font.face = zk::overlay::CutFace(GetRegString(
        kRegistryRoot, section, QStringLiteral("FontName"), defaults.face, KeyOpen::ExistingOnly));

    m_textEdit = Named(new QLineEdit(this), kTextId);
    m_textEdit->setMaxLength(kMaxTextChars);
    auto* clear = Button(this, QStringLiteral("Clear"), kClearId);
    m_dateList = Named(new QComboBox(this), kDateListId);
    m_dateList->addItems(zk::overlay::DateFormats());
    m_timeList = Named(new QComboBox(this), kTimeListId);
    m_timeList->addItems(zk::overlay::TimeFormats());
    auto* setFont = Button(this, QStringLiteral("Set Font..."), kFontId);
    auto* textColour = Button(this, QStringLiteral("Set Color..."), kTextColourId);
    m_alignmentList = Named(new QComboBox(this), kAlignmentId);
    m_alignmentList->addItems(
        {QStringLiteral("Left align"), QStringLiteral("Centered"), QStringLiteral("Right align")});
    m_shadow = Named(new QCheckBox(QStringLiteral("Shadow outline"), this), kShadowId);
    m_opacityEdit = OpacityEdit(this, kOpacityId, kOpacitySpinId, [this] { UpdatePreview(); });
    auto* backColour = Button(this, QStringLiteral("Set Color..."), kBackColourId);
    m_preview = new COverlayPreview(kPreviewId, this);
    m_preview->setFixedSize(kPreviewWidth, kPreviewHeight);

    auto* textBox = new QGridLayout;
    textBox->addWidget(m_textEdit, 0, 0);
    textBox->addWidget(clear, 0, 1);
    textBox->addWidget(new QLabel(QStringLiteral("Select to insert a date format:"), this), 1, 0);
    textBox->addWidget(m_dateList, 2, 0, 1, 2);
    textBox->addWidget(new QLabel(QStringLiteral("Select to insert a time format:"), this), 3, 0);
    textBox->addWidget(m_timeList, 4, 0, 1, 2);
    auto* fontGroup = new QGroupBox(QStringLiteral("Font"), this);
    auto* fontLayout = new QVBoxLayout(fontGroup);
    fontLayout->addWidget(setFont);
    fontLayout->addWidget(textColour);
    fontLayout->addWidget(m_alignmentList);
    fontLayout->addWidget(m_shadow);
    auto* backGroup = new QGroupBox(QStringLiteral("Background"), this);
    auto* backLayout = new QVBoxLayout(backGroup);
    backLayout->addLayout(OpacityRow(this, m_opacityEdit));
    backLayout->addWidget(backColour);
    auto* previewGroup = new QGroupBox(QStringLiteral("Preview"), this);
    auto* previewLayout = new QVBoxLayout(previewGroup);
    previewLayout->addWidget(m_preview);
    auto* groups = new QHBoxLayout;
    groups->addWidget(fontGroup);
    groups->addWidget(backGroup);
    QPushButton* ok = nullptr;
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(textBox);
    layout->addLayout(groups);
    layout->addWidget(previewGroup);
    layout->addLayout(ButtonRow(this, ok, [this] { m_services.help(kHelpTopic); }));
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The format lists use activated, which only a user's choice sends, so resetting their index
    // in code does not insert anything. textChanged and currentIndexChanged also fire on changes
    // made by code, which is why UpdatePreview checks m_initialised.
    connect(clear, &QPushButton::clicked, this, [this] { OnClear(); });
    connect(m_dateList, &QComboBox::activated, this, [this](int index) { OnDateList(index); });
    connect(m_timeList, &QComboBox::activated, this, [this](int index) { OnTimeList(index); });
    connect(setFont, &QPushButton::clicked, this, [this] { OnSetFont(); });
    connect(textColour, &QPushButton::clicked, this, [this] { OnTextColour(); });
    connect(backColour, &QPushButton::clicked, this, [this] { OnBackColour(); });
    connect(m_textEdit, &QLineEdit::textChanged, this, [this] { UpdatePreview(); });
    connect(m_shadow, &QCheckBox::clicked, this, [this] { UpdatePreview(); });
    connect(m_alignmentList, &QComboBox::currentIndexChanged, this, [this] { UpdatePreview(); });
}

void CTextOverlayDlg::OnInitDialog()
{
    // Setting the text sends textChanged. Without this flag, UpdatePreview would call ReadControls
    // at once and overwrite m_alignment, m_opacity and m_outline with the old control contents
    // before they were loaded.
    m_initialised = false;
    m_textEdit->setText(m_text.left(kMaxTextChars));
    // A value outside the list is pulled to its nearest end: -1 selects "Left align" and 5 selects
    // "Right align".
    m_alignmentList->setCurrentIndex(std::clamp(m_alignment, 0, 2));
    m_opacityEdit->SetValue(m_opacity);
    m_shadow->setChecked(m_outline != 0);
    // The clock is read once so that every entry in both lists shows the same moment.
    const int64_t now = m_services.now();
    for (QComboBox* list : {m_dateList, m_timeList}) {
        // After a first call the item text is already FormatEntry's output. FormatOfEntry is
        // therefore applied before the entry is built again, so that the method can run more than
        // once on the same lists.
        for (int i = list->count() - 1; i >= 0; --i)
            list->setItemText(
                i, zk::overlay::FormatEntry(zk::overlay::FormatOfEntry(list->itemText(i)), now));
        list->setCurrentIndex(-1);
    }
    m_initialised = true;
    UpdatePreview();
}

int CTextOverlayDlg::DoModal()
{
    // The members must be set before this point. Calling exec() directly would show controls that
    // were not loaded from them.
    OnInitDialog();
    return exec();
}

void CTextOverlayDlg::ReadControls()
{
    // This also runs for each preview, so after Cancel the members can hold edited values. The
    // caller has to go by DoModal's result before using them.
    m_text = m_textEdit->text();
    m_alignment = m_alignmentList->currentIndex();
    // The typed text is parsed before Value() is read, so that a number still being edited counts.
    m_opacityEdit->ParseText();
    m_opacity = m_opacityEdit->Value();
    m_outline = m_shadow->isChecked() ? 1 : 0;
}

void CTextOverlayDlg::accept()
{
    // The controls are read once more because the last edit need not have caused a preview update.
    ReadControls();
    QDialog::accept();
    // exec() returns only after this handler has finished, so its caller sees the clamped value.
    // Code connected to the accepted signal runs inside QDialog::accept and sees the value before
    // clamping.
    m_opacity = std::clamp(m_opacity, 0, 100);
}

void CTextOverlayDlg::OnFormatList(QComboBox* list, int index)
{
    // An index of -1 means no entry, so there is no text to insert.
    if (index < 0)
        return;
    // setMaxLength limits the edit to the same length, but the cut is made explicitly here: an
    // insertion into a nearly full edit loses its end.
    m_textEdit->setText(
        zk::overlay::InsertFormat(m_textEdit->text(), list->itemText(index)).left(kMaxTextChars));
    UpdatePreview();
    // Dropping the selection makes the list act as an insert menu and not as a setting; the chosen
    // format lives on only in the text.
    list->setCurrentIndex(-1);
}

void CTextOverlayDlg::OnDateList(int index)
{
    OnFormatList(m_dateList, index);
}

void CTextOverlayDlg::OnTimeList(int index)
{
    OnFormatList(m_timeList, index);
}

void CTextOverlayDlg::OnClear()
{
    m_textEdit->clear();
    UpdatePreview();
    m_textEdit->setFocus();
}

void CTextOverlayDlg::OnSetFont()
{
    // The picker works with a QFont, so m_font is converted for it, and on OK the choice is
    // written back into the same m_font. Cancel leaves it untouched.
    const std::optional<QFont> font
        = m_services.pickFont(this, zk::overlay::FontFromLogFont(m_font));
    if (!font)
        return;
    zk::overlay::LogFontFromFont(*font, m_font);
    UpdatePreview();
}

void CTextOverlayDlg::OnTextColour()
{
    // The member keeps the colour as a COLORREF and the picker uses QColor, so it is converted
    // both ways. Cancel changes neither the member nor the preview.
    if (const auto colour = m_services.pickColour(this, ColorFromColorref(m_textColour))) {
        m_textColour = zk::overlay::ColorrefOf(*colour);
        UpdatePreview();
    }
}

void CTextOverlayDlg::OnBackColour()
{
    if (const auto colour = m_services.pickColour(this, ColorFromColorref(m_backColour))) {
        m_backColour = zk::overlay::ColorrefOf(*colour);
        UpdatePreview();
    }
}

void CTextOverlayDlg::UpdatePreview()
{
    if (!m_initialised)
        return;
    ReadControls();
    const QRect area(QPoint(0, 0), m_preview->size());
    QImage image(area.size(), QImage::Format_RGB32);
    // An image that could not be created is null; the preview then keeps its previous picture.
    if (image.isNull())
        return;
    QPainter painter(&image);
    zk::overlay::PaintPreviewGradient(painter, area);
    COverlayItem& item = m_previewItem;
    item.m_opacity = m_opacity;
    item.m_backColour = m_backColour;
    item.m_colour = m_textColour;
    item.m_font = m_font.face;
    item.m_weight = m_font.weight;
    item.m_outline = uint32_t(m_outline);
    item.m_text = m_text;
    // The list index 0, 1, 2 becomes -1, 0, 1 and is stored as an unsigned byte: left gives 255,
    // centred 0 and right 1. The cast through uint8_t keeps the upper bits of the 32-bit field
    // clear.
    item.m_alignment = uint32_t(uint8_t(int8_t(m_alignment - 1)));
    item.m_halfHeight = m_halfHeight;
    // The height may be negative, so its magnitude is used. The start rectangle has no width and
    // sits in the middle: with an area of 200 by 100 and a height of 20, left and right are both
    // 100, top is 40 and bottom is 60. Any width has to come from AdjustRect.
    const int height = std::abs(m_font.height);
    TrackerRect r {area.width() / 2, (area.height() - height) / 2, area.width() / 2,
        (area.height() - height) / 2 + height};
    item.AdjustRect(6, r);
    item.m_rect = QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
    // This comes after m_rect is assigned and before Draw, since it works from the pixel rectangle
    // just set and the area it lies in.
    item.RectToPerMille(area);
    COverlayRenderer::Draw(painter, item, area);
    // The painter must let go of the image before the image is moved into the preview widget.
    painter.end();
    m_preview->SetImage(std::move(image));
}

// ---------------------------------------------------------------------------
// CGraphicOverlayDlg

CGraphicOverlayDlg::CGraphicOverlayDlg(QWidget* parent, OverlayDialogServices services)
    : QDialog(parent)
    , m_services(services.WithDefaults())
{
    setObjectName(Id(kDialogId));
    setWindowTitle(QStringLiteral("Graphic overlay"));
    setFont(CAppPropertySheet::DialogFont());

    m_pathEdit = Named(new QLineEdit(this), kPathId);
    // The path can be changed only through OnBrowse, so the shown text, m_path and the loaded
    // picture change together.
    m_pathEdit->setReadOnly(true);
    auto* browse = Button(this, QStringLiteral("..."), kBrowseId);
    m_opacityEdit = OpacityEdit(this, kOpacityId, kOpacitySpinId, [this] { UpdatePreview(); });
    m_constrainCheck
        = Named(new QCheckBox(QStringLiteral("Constrain proportions"), this), kConstrainId);
    m_useKeyCheck
        = Named(new QCheckBox(QStringLiteral("Use transparent color key"), this), kUseKeyId);
    auto* keyColour = Button(this, QStringLiteral("Set Color..."), kKeyColourId);
    auto* area = Named(new QWidget(this), kPreviewAreaId);
    area->setFixedSize(kPreviewWidth, kPreviewHeight);
    // The preview is a child of a fixed-size widget and is placed by hand, because that widget has
    // no layout of its own.
    m_preview = new COverlayPreview(kPreviewImageId, area);
    m_preview->setGeometry(0, 0, kPreviewWidth, kPreviewHeight);

    auto* options = new QGroupBox(QStringLiteral("Options"), this);
    auto* optionsLayout = new QVBoxLayout(options);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(m_pathEdit);
    pathRow->addWidget(browse);
    optionsLayout->addLayout(pathRow);
    optionsLayout->addLayout(OpacityRow(this, m_opacityEdit));
    optionsLayout->addWidget(m_constrainCheck);
    optionsLayout->addWidget(m_useKeyCheck);
    optionsLayout->addWidget(keyColour);
    auto* previewGroup = new QGroupBox(QStringLiteral("Preview"), this);
    auto* previewLayout = new QVBoxLayout(previewGroup);
    previewLayout->addWidget(area);
    auto* groups = new QHBoxLayout;
    groups->addWidget(options);
    groups->addWidget(previewGroup);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(groups);
    layout->addLayout(ButtonRow(this, m_ok, [this] { m_services.help(kHelpTopic); }));
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // ButtonRow has just set m_ok, so this cannot come earlier. OK stays disabled until
    // OnInitDialog finds the file at m_path or OnBrowse gets a choice.
    m_ok->setEnabled(false);

    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(keyColour, &QPushButton::clicked, this, [this] { OnKeyColour(); });
    connect(m_constrainCheck, &QCheckBox::clicked, this, [this] { UpdatePreview(); });
    connect(m_useKeyCheck, &QCheckBox::clicked, this, [this] { UpdatePreview(); });
}

CGraphicOverlayDlg::~CGraphicOverlayDlg() = default;

void CGraphicOverlayDlg::OnInitDialog()
{
    m_initialised = false;
    m_pathEdit->setText(m_path);
    m_opacityEdit->SetValue(m_opacity);
    m_constrainCheck->setChecked(m_constrain != 0);
    m_useKeyCheck->setChecked(m_useKey != 0);
    // Set before the file is looked at, because OnBrowse calls UpdatePreview, which would
    // otherwise return at once.
    m_initialised = true;
    // The existence test uses the mapped form of the path, while m_path itself stays as the caller
    // gave it.
    if (!m_path.isEmpty() && QFileInfo::exists(zk::MapWindowsPath(m_path))) {
        Load(m_path);
        m_ok->setEnabled(true);
    } else {
        // With no usable path the file picker opens first, before DoModal shows the dialog. If it
        // is cancelled, the dialog still opens, with OK disabled when this is its first run.
        OnBrowse();
    }
    // Needed for the branch that only loads and for a cancelled picker; after a successful choice
    // it repeats the preview OnBrowse has already drawn.
    UpdatePreview();
}

int CGraphicOverlayDlg::DoModal()
{
    OnInitDialog();
    return exec();
}

void CGraphicOverlayDlg::Load(const QString& path)
{
    // The old picture and its time are dropped first, so neither can be paired with the new path.
    // The time stays 0 unless the loader fills it in.
    m_picture.reset();
    m_fileTime = 0;
    m_picture = zk::overlay::LoadPictureCopy(path, &m_fileTime);
}

void CGraphicOverlayDlg::OnBrowse()
{
    const std::optional<QString> chosen
        = m_services.pickFile(this, QStringLiteral("Select graphic file..."), zk::DataRoot(),
            QStringLiteral("Graphic files (jpg,bmp,png,gif) (*.bmp *.jpg *.png *.gif)"),
            QStringLiteral("jpg"));
    // A cancelled or empty choice keeps the present path, picture and state of the OK button.
    if (!chosen || chosen->isEmpty())
        return;
    m_path = *chosen;
    m_pathEdit->setText(m_path);
    Load(m_path);
    m_ok->setEnabled(true);
    UpdatePreview();
}

void CGraphicOverlayDlg::OnKeyColour()
{
    if (const auto colour = m_services.pickColour(this, ColorFromColorref(m_keyColour))) {
        m_keyColour = zk::overlay::ColorrefOf(*colour);
        UpdatePreview();
    }
}

void CGraphicOverlayDlg::ReadControls()
{
    // m_path is not read here, because OnBrowse assigns it directly.
    m_opacityEdit->ParseText();
    m_opacity = m_opacityEdit->Value();
    m_constrain = m_constrainCheck->isChecked() ? 1 : 0;
    m_useKey = m_useKeyCheck->isChecked() ? 1 : 0;
}

void CGraphicOverlayDlg::UpdatePreview()
{
    if (!m_initialised)
        return;
    ReadControls();
    const QRect area(0, 0, kPreviewWidth, kPreviewHeight);
    QImage image(area.size(), QImage::Format_RGB32);
    if (image.isNull())
        return;
    QPainter painter(&image);
    zk::overlay::PaintPreviewGradient(painter, area);
    // Without a picture only the gradient is shown.
    if (m_picture && !m_picture->image.isNull()) {
        COverlayItem item;
        // The item shares ownership of the picture for the length of this block; m_picture stays
        // set for later previews and for TakePicture.
        item.m_pImage = m_picture;
        item.m_text = m_path;
        item.m_fileTime = m_fileTime;
        item.m_opacity = m_opacity;
        // A picture item reuses fields that hold other things for text: m_backColour carries the
        // key colour, m_outline the constrain flag, m_alignment the use-key flag and m_text the
        // path. The alignment here is plain 0 or 1, not the shifted byte of the text dialog.
        item.m_backColour = m_keyColour;
        item.m_outline = uint32_t(m_constrain);
        item.m_alignment = uint32_t(m_useKey);
        // The preview rectangle is computed from the picture's size whether or not proportions are
        // constrained.
        item.m_rect = zk::overlay::FitCentred(area, m_picture->image.size());
        item.RectToPerMille(area);
        COverlayRenderer::Draw(painter, item, area);
    }
    painter.end();
    m_preview->SetImage(std::move(image));
}

void CGraphicOverlayDlg::accept()
{
    ReadControls();
    QDialog::accept();
    // The clamp follows QDialog::accept, as in the text dialog, and is still done before exec()
    // returns.
    m_opacity = std::clamp(m_opacity, 0, 100);
}

std::shared_ptr<OverlayPicture> CGraphicOverlayDlg::TakePicture()
{
    // Hands the dialog's reference to the caller and leaves m_picture null, so a second call
    // returns null and a later preview has no picture. Call it once, after the dialog has been
    // accepted.
    return std::exchange(m_picture, nullptr);
}
