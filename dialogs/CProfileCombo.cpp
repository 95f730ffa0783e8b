/*
 * Draws motion profile numbers on coloured fields, alike in the open list and in the closed box.
 * PaintProfileItem does the drawing for both: the item delegate calls it for a row, paintEvent for
 * the current index. Rows count from 0 and profiles from 1, so row 2 shows profile 3.
 */
#include "dialogs/CProfileCombo.h"

#include "dialogs/MotionProfiles.h"

#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <array>

namespace {

// Entry 0 belongs to profile 1. A larger kMotionProfileCount without a further colour here still
// compiles and leaves the new entry 0, which is black.
constexpr std::array<zk::COLORREF, kMotionProfileCount> kProfileColours {
    0x30A030, 0xE03030, 0x3030E0, 0x10E0E0, 0x0080FF, 0x800080, 0xA0A0A0};

class ProfileItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The base class painting is left out, so the list shows no highlight for the selected row.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
        const QModelIndex& index) const override
    {
        PaintProfileItem(*painter, option.rect, index.row());
    }
};

} // namespace

zk::COLORREF MotionProfileColour(int profile)
{
    if (profile < 1 || profile > kMotionProfileCount)
        return 0;
    return kProfileColours[size_t(profile - 1)];
}

QFont MotionProfileFont()
{
    QFont font(QStringLiteral("Lucida Sans Console"));
    font.setPixelSize(12);
    font.setWeight(QFont::Weight(800));
    return font;
}

void PaintProfileItem(QPainter& painter, const QRect& rect, int index)
{
    if (index < 0 || index >= kMotionProfileCount)
        return;
    painter.save();
    painter.fillRect(rect, zk::ColorFromColorref(MotionProfileColour(index + 1)));
    painter.setPen(Qt::white);
    painter.setFont(MotionProfileFont());
    painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, QString::number(index + 1));
    painter.restore();
}

CProfileCombo::CProfileCombo(QWidget* parent)
    : QComboBox(parent)
{
    for (int profile = 1; profile <= kMotionProfileCount; ++profile)
        addItem(QString::number(profile));
    setItemDelegate(new ProfileItemDelegate(this));
}

void CProfileCombo::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText.clear();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field
        = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Without a current item the index is -1 and the field stays as the style drew it.
    PaintProfileItem(painter, field, currentIndex());
}
