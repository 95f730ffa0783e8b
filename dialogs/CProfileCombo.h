#pragma once
// CProfileCombo: the drop-down list of the seven motion profiles, each item
// (and the closed box) filled with its profile colour and its number drawn in
// white. Shared by the Motion sensor and Schedule pages.
//
// Threading: GUI thread only.

#include "ui/controls/DrawingHelpers.h"

#include <QComboBox>
#include <QFont>

// The colour of profile 1..7 (COLORREF 0x00BBGGRR); black for other numbers.
zk::COLORREF MotionProfileColour(int profile);
// "Lucida Sans Console", 12 pixels, weight 800 (fontconfig substitutes).
QFont MotionProfileFont();
// Fills `rect` with the colour of profile `index + 1` and centres its number
// in white; indexes outside 0..6 draw nothing.
void PaintProfileItem(QPainter& painter, const QRect& rect, int index);

class CProfileCombo : public QComboBox {
public:
    explicit CProfileCombo(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
