#pragma once
// CTextProgressCtrl: a progress bar that prints its value. Upper bounds of
// 1..1000 make it a level meter (button-face background, red once full);
// larger ones show "<p/1000>/<u/1000>K (<percent>%)" in white on black.
//
// Threading: GUI thread only.

#include <QString>
#include <QWidget>

class CTextProgressCtrl : public QWidget {
public:
    explicit CTextProgressCtrl(QWidget* parent = nullptr);

    // The standard progress-bar range and position; the position is clamped
    // to the range. SetPos returns the previous position.
    void SetRange32(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    int SetPos(int position);
    int GetPos() const { return m_nPos; }

    // The text drawn for position p and upper bound u; empty when none is
    // drawn (u up to 1000, or p not above 0).
    static QString ProgressText(int p, int u);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nPos = 0;
};
