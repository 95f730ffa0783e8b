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
#include <optional>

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
    // The buddy spin's step: the value +/- one unit, clamped (after taking
    // the typed text, unless StepReadsText says not to).
    void Step(int delta);
    // A spin button that steps this edit (made once, on first call; the
    // caller places it).
    CSpinButton* Buddy();

protected:
    virtual int Parse(const QString& text) const = 0;
    virtual QString Format(int value) const = 0;
    virtual bool StepReadsText() const { return true; }
    // Holds `value` (clamped) without showing it.
    void Hold(int value);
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

    // From now on a typed number outside the range stays as typed when the
    // edit loses the focus, for the dialog's OK to refuse it (TypedFits);
    // by default it is clamped.
    void KeepOutOfRangeText() { m_keepOutOfRange = true; }
    // Whether the text is empty (ParseText keeps the value) or a number
    // within the range.
    bool TypedFits() const;

protected:
    int Parse(const QString& text) const override;
    QString Format(int value) const override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool m_keepOutOfRange = false;
};

// A value kept in tenths, shown as "%d.%01d".
class CTenthsEdit : public CRangeEdit {
public:
    // How a time edit of the alert dialogs reads and steps its value.
    struct TimeRange {
        int typedMin = 0; // what typing (and the first focus loss) leaves
        int typedMax = 0;
        int arrowMin = 0; // what the arrows reach
        int arrowMax = 0;
        bool wholeNumbers = false; // "%d" and no scaling
    };

    // Exact decimals: text that is no number keeps the value.
    CTenthsEdit(int minTenths, int maxTenths, QWidget* parent);
    // A time edit: typed text read as atof reads it (ParseScaledNumber); the
    // arrows step the held value within their own range without reading the
    // text; the edit starts empty, so the first ParseText shows the held
    // value clamped to the typed range.
    CTenthsEdit(const TimeRange& range, QWidget* parent);

    // A time edit: holds a value read from the store, within the arrow
    // range, and empties the edit; the next ParseText clamps and shows it.
    void Load(int value);

protected:
    int Parse(const QString& text) const override;
    QString Format(int value) const override;
    bool StepReadsText() const override { return !m_time; }

private:
    std::optional<TimeRange> m_time;
};
