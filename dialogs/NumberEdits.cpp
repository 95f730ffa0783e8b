/*
 * Implements edits whose number lives apart from the text shown. Losing the focus parses the text
 * through the subclass's Parse, clamps the result and shows it with Format; a buddy button reaches
 * the same value through Step. The held value and the text can differ while the user types, after
 * Hold, or when out-of-range text is kept.
 */
#include "dialogs/NumberEdits.h"

#include "dialogs/EditParsing.h"

#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

CSpinButton::CSpinButton(std::function<void(int delta)> step, QWidget* parent)
    : QWidget(parent)
    , m_up(new QToolButton(this))
    , m_down(new QToolButton(this))
{
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    m_up->setAutoRepeat(true);
    m_down->setAutoRepeat(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_up);
    layout->addWidget(m_down);
    QObject::connect(m_up, &QToolButton::clicked, this, [step] { step(+1); });
    QObject::connect(m_down, &QToolButton::clicked, this, [step] { step(-1); });
}

// The maximum is raised to the minimum if it is lower, since std::clamp needs ordered bounds. The
// value is not shown here: Format is pure virtual and cannot be called until the subclass is being
// constructed.
CRangeEdit::CRangeEdit(int minValue, int maxValue, QWidget* parent)
    : QLineEdit(parent)
    , m_min(minValue)
    , m_max(std::max(minValue, maxValue))
    , m_value(minValue)
{
}

void CRangeEdit::SetValue(int value)
{
    m_value = std::clamp(value, m_min, m_max);
    setText(Format(m_value));
}

void CRangeEdit::Hold(int value)
{
    m_value = std::clamp(value, m_min, m_max);
}

void CRangeEdit::ParseText()
{
    SetValue(Parse(text()));
}

void CRangeEdit::Step(int delta)
{
    // With 5 held and "8" typed, an up click first takes the 8 and then shows 9.
    if (StepReadsText())
        ParseText();
    // The sum is made in long long and clamped before narrowing, so a step at the end of int
    // cannot overflow.
    const long long next = (long long)m_value + delta;
    SetValue(int(std::clamp<long long>(next, m_min, m_max)));
}

CSpinButton* CRangeEdit::Buddy()
{
    // The button belongs to the edit's parent, so it can be placed beside the edit. Its callback
    // holds `this`, so the edit must exist whenever the button is clicked.
    if (!m_buddy)
        m_buddy = new CSpinButton([this](int delta) { Step(delta); }, parentWidget());
    return m_buddy;
}

void CRangeEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    ParseText();
}

CDigitsEdit::CDigitsEdit(int minValue, int maxValue, QWidget* parent)
    : CRangeEdit(minValue, maxValue, parent)
{
    // The pattern limits characters, not size; the range is applied in Parse.
    setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    SetValue(minValue);
}

int CDigitsEdit::Parse(const QString& text) const
{
    return ParseDigits(text, Value(), m_min, m_max);
}

QString CDigitsEdit::Format(int value) const
{
    return QString::number(value);
}

bool CDigitsEdit::TypedFits() const
{
    if (text().isEmpty())
        return true;
    const std::optional<int> typed = ParseInteger(text());
    return typed && *typed >= m_min && *typed <= m_max;
}

void CDigitsEdit::focusOutEvent(QFocusEvent* event)
{
    // Calling QLineEdit directly skips ParseText. Value() then still holds the earlier number, so
    // a dialog must ask TypedFits before it uses the value.
    if (m_keepOutOfRange && !TypedFits()) {
        QLineEdit::focusOutEvent(event);
        return;
    }
    CRangeEdit::focusOutEvent(event);
}

CTenthsEdit::CTenthsEdit(int minTenths, int maxTenths, QWidget* parent)
    : CRangeEdit(minTenths, maxTenths, parent)
{
    SetValue(minTenths);
}

// The base range spans both ranges, so Hold accepts a value from either: typed 5..100 with arrows
// 0..50 gives 0..100.
CTenthsEdit::CTenthsEdit(const TimeRange& range, QWidget* parent)
    : CRangeEdit(
        std::min(range.arrowMin, range.typedMin), std::max(range.arrowMax, range.typedMax), parent)
    , m_time(range)
{
    Hold(range.typedMin);
}

void CTenthsEdit::Load(int value)
{
    Hold(value);
    clear();
}

int CTenthsEdit::Parse(const QString& text) const
{
    if (!m_time)
        return ParseTenths(text, Value(), m_min, m_max);
    const TimeRange& r = *m_time;
    // The held value may lie outside the typed range, so it is clamped before it serves as the
    // fallback: 500 held with typed 10..100 becomes 100.
    const int kept = std::clamp(Value(), r.typedMin, std::max(r.typedMin, r.typedMax));
    // A scale of 10 turns typed units into tenths, so "2.5" is held as 25.
    return ParseScaledNumber(text, kept, r.wholeNumbers ? 1 : 10, r.typedMin, r.typedMax);
}

QString CTenthsEdit::Format(int value) const
{
    if (m_time && m_time->wholeNumbers)
        return QString::number(value);
    return FormatTenths(value);
}
