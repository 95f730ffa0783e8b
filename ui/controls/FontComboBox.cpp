/*
 * Applies one fixed list font to a combo box; ListFont builds it afresh on each call.
 */
#include "ui/controls/FontComboBox.h"

CFontComboBox::CFontComboBox(QWidget* parent)
    : QComboBox(parent)
{
    setFont(ListFont());
}

QFont CFontComboBox::ListFont()
{
    QFont font(QStringLiteral("Lucida Sans Console"));
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    return font;
}
