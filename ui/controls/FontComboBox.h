#pragma once
// CFontComboBox: a combo box in the program's list font, "Lucida Sans Console"
// 12 pixels, normal weight.

#include <QComboBox>

class CFontComboBox : public QComboBox {
public:
    explicit CFontComboBox(QWidget* parent = nullptr);

    // The list font.
    static QFont ListFont();
};
