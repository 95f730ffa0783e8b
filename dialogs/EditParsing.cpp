/*
 * Turns typed text into bounded numbers, and tenths back into text. ParseInteger, ParseTenths and
 * ParseDigits share ReadDigits and compute in 64-bit integers, so no rounding enters;
 * ParseScaledNumber goes through ReadLeadingDecimal and double. They differ on bad input:
 * ParseInteger returns nothing, ParseTenths and ParseDigits keep the current value, while
 * ParseScaledNumber keeps it for blank text only and reads other non-numbers as 0.
 */
#include "dialogs/EditParsing.h"

#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace {

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Whole-number digits of text[pos...] into `value` (saturating at a bound
// far above int); returns how many digits there were.
int ReadDigits(const QString& text, int& pos, int64_t& value)
{
    // The cap keeps value * 10 far inside int64_t however many digits follow, yet still lies
    // beyond int, so callers see an oversized number as out of range. The digits past it are still
    // consumed and counted.
    constexpr int64_t kSaturate = int64_t(1) << 40;
    int count = 0;
    while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
        value = std::min(kSaturate, value * 10 + (text[pos].unicode() - u'0'));
        ++pos;
        ++count;
    }
    return count;
}

int Clamp(int64_t value, int minValue, int maxValue)
{
    return int(std::clamp<int64_t>(value, minValue, maxValue));
}

} // namespace

std::optional<int> ParseInteger(const QString& text)
{
    int pos = 0;
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+'))
        negative = text[pos++] == u'-';
    int64_t value = 0;
    if (ReadDigits(text, pos, value) == 0)
        return std::nullopt;
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    if (pos != text.size())
        return std::nullopt;
    // The sign is applied before the range test, so "-2147483648" is accepted while "2147483648"
    // is refused.
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return int(value);
}

int ParseTenths(const QString& text, int currentTenths, int minTenths, int maxTenths)
{
    const QString trimmed = text.trimmed();
    int pos = 0;
    bool negative = false;
    if (pos < trimmed.size() && (trimmed[pos] == u'-' || trimmed[pos] == u'+'))
        negative = trimmed[pos++] == u'-';
    int64_t whole = 0;
    const int wholeDigits = ReadDigits(trimmed, pos, whole);
    int64_t tenth = 0;
    int fractionDigits = 0;
    if (pos < trimmed.size() && trimmed[pos] == u'.') {
        ++pos;
        // Only looks at the first decimal without moving `pos`; ReadDigits then passes over the
        // whole fraction. "2.39" gives whole 2 and tenth 3, hence 23.
        if (pos < trimmed.size() && trimmed[pos] >= u'0' && trimmed[pos] <= u'9')
            tenth = trimmed[pos].unicode() - u'0';
        int64_t ignored = 0;
        fractionDigits = ReadDigits(trimmed, pos, ignored);
    }
    // One digit on either side of the dot is enough: "5." is 50 and ".5" is 5, but "." alone or
    // trailing letters keep the current value.
    if ((wholeDigits == 0 && fractionDigits == 0) || pos != trimmed.size())
        return currentTenths;
    const int64_t tenths = whole * 10 + tenth;
    return Clamp(negative ? -tenths : tenths, minTenths, maxTenths);
}

QString FormatTenths(int tenths)
{
    // Widened before negating, because the lowest int has no positive counterpart in int.
    const int64_t magnitude = tenths < 0 ? -int64_t(tenths) : int64_t(tenths);
    return QStringLiteral("%1%2.%3")
        .arg(tenths < 0 ? QStringLiteral("-") : QString())
        .arg(magnitude / 10)
        .arg(magnitude % 10);
}

int ParseDigits(const QString& text, int currentValue, int minValue, int maxValue)
{
    int pos = 0;
    int64_t value = 0;
    // Blanks and signs are not skipped here, so " 5" keeps the current value.
    if (ReadDigits(text, pos, value) == 0 || pos != text.size())
        return currentValue;
    return Clamp(value, minValue, maxValue);
}

// The exponent is optional as a whole: in "1.5e" just "1.5" matches, and the result is 1.5.
double ReadLeadingDecimal(const QString& text)
{
    static const QRegularExpression number(
        QStringLiteral(
            "^[ \\t\\n\\r\\f\\v]*([+-]?(?:inf(?:inity)?|nan|(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)"
            "(?:[eE][+-]?[0-9]+)?))"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch())
        return 0.0;
    // from_chars is the C locale's reading whatever the process locale is;
    // it takes no "+".
    QByteArray digits = match.captured(1).toLatin1();
    if (digits.startsWith('+'))
        digits.remove(0, 1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.cbegin(), digits.cend(), value);
    // from_chars leaves `value` untouched in this case, so the result is chosen from the text:
    // "1e-999" gives 0 and "-1e999" gives -HUGE_VAL.
    if (error == std::errc::result_out_of_range) {
        if (digits.toLower().contains("e-"))
            return 0.0; // too small
        return digits.startsWith('-') ? -HUGE_VAL : HUGE_VAL;
    }
    return error == std::errc() ? value : 0.0;
}

int ParseScaledNumber(const QString& text, int currentValue, int scale, int minValue, int maxValue)
{
    if (text.trimmed().isEmpty())
        return currentValue;
    const double product = ReadLeadingDecimal(text) * scale;
    // Tested before the clamp: nan fails every comparison and would pass through it, and
    // converting it to int is undefined.
    if (std::isnan(product))
        return std::clamp(0, minValue, maxValue);
    // Clamping comes before the conversion so that inf fits too. "1.55" with scale 10 is 15.5 and
    // becomes 15.
    return int(std::trunc(std::clamp(product, double(minValue), double(maxValue))));
}
