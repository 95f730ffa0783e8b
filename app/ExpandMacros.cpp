#include "app/ExpandMacros.h"

#include "app/Base64.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "platform/fd/UniqueFd.h"
#include "platform/paths/Paths.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file macro inserts at most this many bytes of its file.
constexpr qsizetype kMaxFileMacroBytes = 259;
// The longest UTF-8 sequence less one: the bytes read beyond the limit to see
// whether a character crosses it.
constexpr qsizetype kUtf8Lookahead = 3;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerHour = 3600;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr int64_t DaysFromCivil(int64_t year, int month, int day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

constexpr int64_t FloorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The time used is an OLE automation date, which covers the years 100 to
// 9999; a shift never moves it out of them.
constexpr int64_t kFirstOleSecond = DaysFromCivil(100, 1, 1) * kSecondsPerDay;
constexpr int64_t kLastOleSecond = DaysFromCivil(9999, 12, 31) * kSecondsPerDay + 86399;
// A bound on the shift that lies beyond the whole OLE range, so that parsing
// and arithmetic cannot overflow.
constexpr int64_t kMaxShiftHours = (kLastOleSecond - kFirstOleSecond) / kSecondsPerHour + 48;

// A naive local date and time.
struct CivilTime {
    int year;
    int month; // 1 to 12
    int day; // 1 to 31
    int hour;
    int minute;
    int second;
    int weekday; // 0 Sunday
    int yearDay; // 0 for 1 January
};

CivilTime CivilFromSeconds(int64_t seconds)
{
    const int64_t days = FloorDiv(seconds, kSecondsPerDay);
    const int64_t secondOfDay = seconds - days * kSecondsPerDay;
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra
        = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    CivilTime t {};
    t.day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
    t.month = int(mp < 10 ? mp + 3 : mp - 9);
    t.year = int(yearOfEra + era * 400 + (t.month <= 2));
    t.hour = int(secondOfDay / kSecondsPerHour);
    t.minute = int(secondOfDay / 60 % 60);
    t.second = int(secondOfDay % 60);
    t.weekday = int(((days + 4) % 7 + 7) % 7); // 1970-01-01 was a Thursday.
    t.yearDay = int(days - DaysFromCivil(t.year, 1, 1));
    return t;
}

// The moment of one expansion and the shift applied to it. The local fields
// and the zone are worked out when a field first asks for them.
class MacroTime {
public:
    // A moment far outside the OLE range is held just beyond it, which
    // formats as the range's end, so no sum below can overflow.
    explicit MacroTime(int64_t epochSeconds)
        : m_epoch(std::clamp(epochSeconds, kFirstOleSecond - 2 * kSecondsPerDay,
            kLastOleSecond + 2 * kSecondsPerDay))
    {
    }

    void SetShiftHours(int64_t hours)
    {
        m_shiftHours = std::clamp(hours, -kMaxShiftHours, kMaxShiftHours);
    }

    const CivilTime& Civil()
    {
        if (!m_civil) {
            tm local {};
            const bool known = LocalTime(m_epoch, local);
            const int year = local.tm_year + 1900;
            if (known && m_shiftHours == 0 && year >= 100 && year <= 9999) {
                m_civil = CivilTime {year, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, std::min(local.tm_sec, 59), local.tm_wday, local.tm_yday};
            } else {
                const int64_t naive = std::clamp(
                    m_epoch + (known ? local.tm_gmtoff : 0) + m_shiftHours * kSecondsPerHour,
                    kFirstOleSecond, kLastOleSecond);
                m_civil = CivilFromSeconds(naive);
            }
        }
        return *m_civil;
    }

    // The abbreviation of the zone in effect N hours after the moment, which is
    // the zone of the shifted local time except within a clock change.
    const QString& Zone()
    {
        if (!m_zone) {
            tm local {};
            m_zone = LocalTime(m_epoch + m_shiftHours * kSecondsPerHour, local) && local.tm_zone
                ? QString::fromLatin1(local.tm_zone)
                : QString();
        }
        return *m_zone;
    }

private:
    static bool LocalTime(int64_t epoch, tm& out)
    {
        const time_t t = static_cast<time_t>(epoch);
        return localtime_r(&t, &out) != nullptr;
    }

    int64_t m_epoch;
    int64_t m_shiftHours = 0;
    std::optional<CivilTime> m_civil;
    std::optional<QString> m_zone;
};

constexpr const char* kDayNames[]
    = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"January", "February", "March", "April", "May", "June",
    "July", "August", "September", "October", "November", "December"};

constexpr std::array<bool, 128> kIsDateLetter = [] {
    std::array<bool, 128> table {};
    for (const char* c = "aAbBcdHIjmMpSUwWxXyYzZ"; *c; ++c)
        table[size_t(*c)] = true;
    return table;
}();

bool IsDateLetter(char16_t c)
{
    return c < kIsDateLetter.size() && kIsDateLetter[c];
}

// The expanded text as it grows; short texts stay on the stack.
class TextBuilder {
public:
    void Append(char16_t c) { m_units.append(c); }
    void Append(QStringView text) { m_units.append(text.utf16(), text.size()); }
    void Append(QLatin1StringView text)
    {
        for (char c : text)
            m_units.append(char16_t(static_cast<unsigned char>(c)));
    }

    // Appends a non-negative number, zero-padded to `width` digits unless
    // `dropZeros` is set.
    void AppendNumber(int value, int width, bool dropZeros)
    {
        char16_t digits[12];
        int n = 0;
        unsigned v = static_cast<unsigned>(value);
        do {
            digits[n++] = char16_t(u'0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (!dropZeros) {
            while (n < width)
                digits[n++] = u'0';
        }
        while (n > 0)
            m_units.append(digits[--n]);
    }

    // The text, with every backslash and "n" turned into a line feed.
    QString Finish() const
    {
        QString text(m_units.size(), Qt::Uninitialized);
        char16_t* out = reinterpret_cast<char16_t*>(text.data());
        const char16_t* const begin = out;
        for (qsizetype i = 0; i < m_units.size(); ++i) {
            if (m_units[i] == u'\\' && i + 1 < m_units.size() && m_units[i + 1] == u'n') {
                *out++ = u'\n';
                ++i;
            } else {
                *out++ = m_units[i];
            }
        }
        text.truncate(out - begin);
        return text;
    }

private:
    QVarLengthArray<char16_t, 256> m_units;
};

void AppendFields(TextBuilder& out, QStringView pattern, bool dropZeros, MacroTime& time);

// Appends the field of one letter of "aAbBdHIjmMpSUwWxXyYzZ", or "c" in its
// fixed "%#c" form.
void AppendField(TextBuilder& out, char16_t letter, bool dropZeros, MacroTime& time)
{
    if (letter == u'z' || letter == u'Z') {
        out.Append(time.Zone());
        return;
    }
    const CivilTime& t = time.Civil();
    switch (letter) {
    case u'a':
        out.Append(QLatin1StringView(kDayNames[t.weekday]).first(3));
        break;
    case u'A':
        out.Append(QLatin1StringView(kDayNames[t.weekday]));
        break;
    case u'b':
        out.Append(QLatin1StringView(kMonthNames[t.month - 1]).first(3));
        break;
    case u'B':
        out.Append(QLatin1StringView(kMonthNames[t.month - 1]));
        break;
    case u'c':
        AppendFields(out, u"m/d/y H:M:S", dropZeros, time);
        break;
    case u'd':
        out.AppendNumber(t.day, 2, dropZeros);
        break;
    case u'H':
        out.AppendNumber(t.hour, 2, dropZeros);
        break;
    case u'I':
        out.AppendNumber(t.hour % 12 == 0 ? 12 : t.hour % 12, 2, dropZeros);
        break;
    case u'j':
        out.AppendNumber(t.yearDay + 1, 3, dropZeros);
        break;
    case u'm':
        out.AppendNumber(t.month, 2, dropZeros);
        break;
    case u'M':
        out.AppendNumber(t.minute, 2, dropZeros);
        break;
    case u'p':
        out.Append(t.hour < 12 ? QLatin1StringView("AM") : QLatin1StringView("PM"));
        break;
    case u'S':
        out.AppendNumber(t.second, 2, dropZeros);
        break;
    case u'U': // Weeks starting on Sunday; days before the first Sunday are week 0.
        out.AppendNumber((t.yearDay + 7 - t.weekday) / 7, 2, dropZeros);
        break;
    case u'w':
        out.AppendNumber(t.weekday, 1, dropZeros);
        break;
    case u'W': // Weeks starting on Monday.
        out.AppendNumber((t.yearDay + 7 - (t.weekday + 6) % 7) / 7, 2, dropZeros);
        break;
    case u'x':
        AppendFields(out, u"m/d/y", dropZeros, time);
        break;
    case u'X':
        AppendFields(out, u"H:M:S", dropZeros, time);
        break;
    case u'y':
        out.AppendNumber(t.year % 100, 2, dropZeros);
        break;
    case u'Y':
        out.AppendNumber(t.year, 4, dropZeros);
        break;
    default:
        break;
    }
}

// Appends the fields of a fixed form: each letter as its field, other
// characters as they are.
void AppendFields(TextBuilder& out, QStringView pattern, bool dropZeros, MacroTime& time)
{
    for (const QChar c : pattern) {
        if (IsDateLetter(c.unicode()))
            AppendField(out, c.unicode(), dropZeros, time);
        else
            out.Append(c.unicode());
    }
}

// "%c": the log's time text of the naive local time, which carries no zone.
QString LogTimeText(MacroTime& time)
{
    const CivilTime& t = time.Civil();
    return FormatLocaleDateTime(QDateTime(
        QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second), QTimeZone::utc()));
}

// The length of the valid UTF-8 sequence that starts at bytes[i] and lies
// wholly inside `bytes`, or 0 when there is none (Unicode table 3-7).
int Utf8SequenceLength(QByteArrayView bytes, qsizetype i)
{
    const auto byte = [&](qsizetype k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned b0 = byte(i);
    int length = 0;
    unsigned low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0 || i + length > bytes.size())
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned b = byte(i + k);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return 0;
    }
    return length;
}

// How many of the first `limit` bytes to keep so that no UTF-8 character that
// the following bytes complete is split; bytes that are no UTF-8 (Latin-1) are
// single characters and never cut.
qsizetype WholeCharacterPrefix(QByteArrayView bytes, qsizetype limit)
{
    if (bytes.size() <= limit)
        return bytes.size();
    for (qsizetype start = limit - 1; start >= 0 && start > limit - 4; --start) {
        const int length = Utf8SequenceLength(bytes, start);
        if (length > 0)
            return start + length > limit ? start : limit;
    }
    return limit;
}

// The text of a file macro, or none when `path` names no regular file that can
// be read. The open never blocks: a FIFO or device is refused after fstat.
std::optional<QString> ReadFileMacro(const QString& path)
{
    if (path.isEmpty() || path.contains(QChar(u'\0')))
        return std::nullopt;
    const QByteArray name = QFile::encodeName(zk::MapWindowsPath(path));
    const zk::UniqueFd fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;

    char buffer[kMaxFileMacroBytes + kUtf8Lookahead];
    qsizetype got = 0;
    while (got < qsizetype(sizeof buffer)) {
        const ssize_t n = ::read(fd.get(), buffer + got, sizeof buffer - size_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += n;
    }
    const QByteArrayView bytes(buffer, got);
    QString text
        = Utf8OrLatin1ToString(bytes.first(WholeCharacterPrefix(bytes, kMaxFileMacroBytes)));
    text.replace(QLatin1StringView("\r\n"), QLatin1StringView("\n"));
    return text;
}

// "%1" to "%9": the "macros" value, or the file it names.
QString UserMacro(char16_t digit)
{
    const QString value = GetRegString(kRegistryRoot, QStringLiteral("macros"),
        QString(QLatin1Char('%')) + QChar(digit), QStringLiteral("Macro") + QChar(digit));
    const QLatin1StringView filePrefix("file://");
    if (value.startsWith(filePrefix)) {
        if (std::optional<QString> text = ReadFileMacro(value.mid(filePrefix.size())))
            return *text;
    }
    return value;
}

// The leading "{+N}" / "{-N}": reads N like strtol from the sign on, sets the
// shift and returns where the rest of the text starts, or returns 0 when the
// text has no shift. A shift without "}" consumes the whole text.
qsizetype ReadShift(const QString& text, MacroTime& time)
{
    if (text.size() <= 4 || text[0] != QLatin1Char('{')
        || (text[1] != QLatin1Char('+') && text[1] != QLatin1Char('-')))
        return 0;
    int64_t hours = 0;
    for (qsizetype i = 2;
         i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i)
        hours = std::min(hours * 10 + (text[i].unicode() - u'0'), kMaxShiftHours);
    time.SetShiftHours(text[1] == QLatin1Char('-') ? -hours : hours);
    const qsizetype close = text.indexOf(QLatin1Char('}'));
    return close < 0 ? text.size() : close + 1;
}

} // namespace

void ExpandMacros(QString& text)
{
    ExpandMacros(text, static_cast<int64_t>(std::time(nullptr)));
}

void ExpandMacros(QString& text, int64_t epochSeconds)
{
    MacroTime time(epochSeconds);
    const qsizetype start = ReadShift(text, time);

    const char16_t* const units = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    TextBuilder out;
    qsizetype i = start;
    while (i < n) {
        const char16_t c = units[i++];
        if (c != u'%') {
            out.Append(c);
            continue;
        }
        if (i == n)
            break; // A "%" at the end is dropped.
        const char16_t next = units[i++];
        if (next == u'%') {
            out.Append(next);
        } else if (next == u'0') {
            out.Append(QLatin1StringView("     0")); // "%6X" of the number, which stays 0.
        } else if (next >= u'1' && next <= u'9') {
            out.Append(UserMacro(next));
        } else if (next == u'c') {
            out.Append(LogTimeText(time));
        } else if (next == u'#' && i < n && IsDateLetter(units[i])) {
            AppendField(out, units[i++], true, time);
        } else if (IsDateLetter(next)) {
            AppendField(out, next, false, time);
        } else {
            out.Append(c);
            out.Append(next);
        }
    }
    text = out.Finish();
}
