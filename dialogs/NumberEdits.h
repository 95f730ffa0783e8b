#pragma once
// The number edits of the settings pages. Each keeps its value as a member,
// parses what was typed when it loses the focus (the parsing is the pure
// functions of EditParsing.h) and shows the value again in its own format; a
// buddy spin button steps the value by one unit.
//
// Threading: GUI thread only.

#include <QLineEdit>
#include <QWidget>

#include <functional>

class QToolButton;

// Up and down arrows beside an edit; each click steps by +1 or -1.
class CSpinButton : public QWidget {
public:
    CSpinButton(std::function<void(int delta)> step, QWidget* parent);
    QToolButton* Up() const { return m_up; }
    QToolButton* Down() const { return m_down; }

private:
    QToolButton* m_up;
    QToolButton* m_down;
};

// A clamped value shown in an edit. Subclasses give the parse and format.
class CRangeEdit : public QLineEdit {
public:
    CRangeEdit(int minValue, int maxValue, QWidget* parent);

    int Value() const { return m_value; }
    void SetValue(int value);
    // Takes the typed text into the value and shows the value again.
    void ParseText();
    // The buddy spin's step: the value +/- one unit, clamped.
    void Step(int delta);
    // A spin button that steps this edit (made once, on first call; the
    // caller places it).
    CSpinButton* Buddy();

protected:
    virtual int Parse(const QString& text) const = 0;
    virtual QString Format(int value) const = 0;
    void focusOutEvent(QFocusEvent* event) override;

    const int m_min;
    const int m_max;

private:
    int m_value;
    CSpinButton* m_buddy = nullptr;
};

// Digits only (other characters are not accepted as typed).
class CDigitsEdit : public CRangeEdit {
public:
    CDigitsEdit(int minValue, int maxValue, QWidget* parent);

protected:
    int Parse(const QString& text) const override;
    QString Format(int value) const override;
};

// A value kept in tenths, shown as "%d.%01d".
class CTenthsEdit : public CRangeEdit {
public:
    CTenthsEdit(int minTenths, int maxTenths, QWidget* parent);

protected:
    int Parse(const QString& text) const override;
    QString Format(int value) const override;
};
