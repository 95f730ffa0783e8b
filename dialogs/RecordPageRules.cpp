/*
 * Converts recording settings between stored numbers and the texts shown for them, and decides
 * which controls a recording mode enables. Frame rates travel as intervals in 100-ns units:
 * FrameRateText writes an interval with its rate in brackets, and ParseFrameRate reads such a text
 * back by its leading number or accepts a plain rate. The functions share no changing state, so
 * they can be called in any order.
 */
#include "dialogs/RecordPageRules.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace zk::recordpage {

namespace {

constexpr uint32_t kSecondsFrom = 10000000;

// The text after leading blanks.
QStringView Unblanked(const QString& text)
{
    QStringView view(text);
    while (!view.isEmpty() && view.front().isSpace())
        view = view.mid(1);
    return view;
}

// The leading integer (optional sign, decimal digits), held at the 64-bit
// limits; none without a digit.
std::optional<int64_t> LeadingInteger(const QString& text)
{
    QStringView view = Unblanked(text);
    bool negative = false;
    if (!view.isEmpty() && (view.front() == u'-' || view.front() == u'+')) {
        negative = view.front() == u'-';
        view = view.mid(1);
    }
    int64_t value = 0;
    bool any = false;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    for (const QChar c : view) {
        if (!c.isDigit() || c.unicode() > 0x7F)
            break;
        any = true;
        const int digit = c.digitValue();
        // The test runs before the multiplication, so a long number sticks at the limit instead of
        // overflowing, and negating that limit stays in range too.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    if (!any)
        return std::nullopt;
    return negative ? -value : value;
}

// The leading decimal number ("7.5", ".5", "2e1"); none without one.
std::optional<double> LeadingDecimal(const QString& text)
{
    // The pattern knows the exponent mark as a lower-case e alone, so it relies on ParseFrameRate
    // lower-casing the text first.
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)(e[+-]?\\d+)?"));
    const QString rest = Unblanked(text).toString();
    const QRegularExpressionMatch match = number.match(rest);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = match.captured(0).toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

} // namespace

const QStringList& FrameRateEntries()
{
    // The strings have the form FrameRateText produces, and ParseFrameRate takes a chosen entry by
    // its leading interval: "666667 [15.00 fps]" gives 666667.
    static const QStringList entries {
        QStringLiteral("666667 [15.00 fps]"),
        QStringLiteral("800000 [12.50 fps]"),
        QStringLiteral("1000000 [10.00 fps]"),
        QStringLiteral("1333333 [7.50 fps]"),
        QStringLiteral("1666667 [6.00 fps]"),
        QStringLiteral("2000000 [5.00 fps]"),
        QStringLiteral("3333333 [3.00 fps]"),
        QStringLiteral("5000000 [2.00 fps]"),
        QStringLiteral("10000000 [1.00 sec]"),
        QStringLiteral("20000000 [2.00 sec]"),
        QStringLiteral("30000000 [3.00 sec]"),
        QStringLiteral("40000000 [4.00 sec]"),
        QStringLiteral("50000000 [5.00 sec]"),
        QStringLiteral("60000000 [6.00 sec]"),
        QStringLiteral("100000000 [10.00 sec]"),
        QStringLiteral("200000000 [20.00 sec]"),
        QStringLiteral("300000000 [30.00 sec]"),
        QStringLiteral("600000000 [60.00 sec]"),
    };
    return entries;
}

QString FrameRateText(uint32_t interval)
{
    if (interval < kSecondsFrom) {
        // A stored 0 shows no rate rather than an infinite one.
        const double fps = interval ? 10000000.0 / interval : 0.0;
        return QString::asprintf("%u [%.2f fps]", interval, fps);
    }
    return QString::asprintf("%u [%.2f sec]", interval, interval * 0.0000001);
}

uint32_t ParseFrameRate(const QString& text, uint32_t current)
{
    const QString lower = text.toLower();
    const std::optional<int64_t> a = LeadingInteger(lower);
    if (a && *a >= kMinTypedInterval) {
        // Above 32 bits the interval cannot be stored: the text is refused.
        return *a <= int64_t(std::numeric_limits<uint32_t>::max()) ? uint32_t(*a) : current;
    }
    // A number too small for an interval is tried as a rate: "7.5" has the leading integer 7,
    // fails above and gives 1333333 here. The limit of 30 gives 333333, the smallest typed
    // interval, and 0.01 gives 1000000000, which still fits 32 bits. "500" suits neither range and
    // keeps current.
    const std::optional<double> b = LeadingDecimal(lower);
    if (b && *b >= 0.01 && *b <= 30.0)
        return uint32_t(std::floor(10000000.0 / *b + 0.5));
    return current;
}

RecordEnabling EnablingFor(int mode, bool altRate, bool combine)
{
    RecordEnabling e;
    e.periodic = mode == kEvery;
    e.cutMotion = mode == kContinuously;
    e.preTrigger = mode == kOnMotion;
    e.frameRate = altRate;
    e.combine = mode != kOnlyManually;
    e.limits = e.combine && combine;
    return e;
}

uint32_t BreakTimeSeconds(int hours, int minutes)
{
    // The sum is built in 64 bits, so huge hours are capped at the 32-bit maximum rather than
    // wrapping. Minutes may exceed 59: 0 hours and 90 minutes give 5400.
    const int64_t total = (int64_t(std::max(hours, 0)) * 60 + std::max(minutes, 0)) * 60;
    return uint32_t(std::min<int64_t>(total, std::numeric_limits<uint32_t>::max()));
}

std::pair<int, int> SplitBreakTime(uint32_t seconds)
{
    // Left-over seconds are dropped: 5430 splits into 1 hour and 30 minutes, which
    // BreakTimeSeconds turns into 5400.
    return {int(seconds / 3600), int(seconds % 3600 / 60)};
}

QString StoredCodec(const QString& codec)
{
    return codec.compare(QLatin1String("MP42"), Qt::CaseInsensitive) == 0 ? QStringLiteral("H264")
                                                                          : codec;
}

QString CodecForHeight(const QString& codec, int height)
{
    // A height of 600 leaves a remainder of 8 and turns MJPG into H264; 480 divides evenly and
    // keeps it.
    if (codec.compare(QLatin1String("MJPG"), Qt::CaseInsensitive) == 0 && height % 16 != 0)
        return QStringLiteral("H264");
    return codec;
}

} // namespace zk::recordpage
