/*
 * Reads the text parts of HTTP requests and writes HTTP dates, without sockets or state kept
 * between calls. For a request, FindHeadEnd tells how many bytes the head takes, ParseRequestHead
 * splits such bytes into method, path, query, version and headers, and HeadRefusal turns the
 * result into a status code or 0. The parser itself rejects nothing: it leaves fields empty or
 * sets flags. The date, range and address readers stand alone and report input they cannot use
 * through their return value.
 */
#include "remote/HttpParse.h"

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <cstring>

namespace zk::web {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives -1 for anything but a hex digit, so callers must test for that before doing sums with it.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Digits only (after trimming blanks), at most `maxDigits`.
std::optional<int> Number(std::string_view text, size_t at, size_t len)
{
    // A field reaching past the end is refused, since substr would quietly shorten it and a cut
    // number would pass as a whole one.
    if (at + len > text.size())
        return std::nullopt;
    std::string_view field = text.substr(at, len);
    // Dates may pad a one-digit day with a blank, so " 5" has to read as 5.
    while (!field.empty() && field.front() == ' ')
        field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ')
        field.remove_suffix(1);
    if (field.empty())
        return std::nullopt;
    // The callers ask for at most 4 characters, so the value stays within 9999 and cannot
    // overflow.
    int value = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<int> Month(std::string_view text, size_t at)
{
    if (at + 3 > text.size())
        return std::nullopt;
    // Setting bit 0x20 on both sides folds ASCII case, so "MAR" and "mar" both give 2. The result
    // counts from 0, as tm_mon does.
    for (int m = 0; m < 12; ++m) {
        bool same = true;
        for (int i = 0; i < 3; ++i)
            same = same && (text[at + size_t(i)] | 0x20) == (kMonths[m][i] | 0x20);
        if (same)
            return m;
    }
    return std::nullopt;
}

// The space (0x20) does not count here, so a path with spaces in it passes; a tab does count.
bool IsBlankOrControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// Takes off spaces and tabs only. QByteArray::trimmed would also drop characters such as CR or
// vertical tab, which HoldsControlCharacter could then no longer find.
QByteArrayView TrimBlanks(QByteArrayView text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// The characters of a method name: an RFC 7230 token without "%", so that
// no method arrives encoded.
bool IsMethodCharacter(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
        return true;
    // strchr also finds the terminating NUL, so 0 is excluded first. The limit of 0x80 must come
    // before the narrowing to char: U+0121 would otherwise turn into 0x21 and pass as "!".
    return u != 0 && u < 0x80 && std::strchr("!#$&'*+-.^_`|~", char(u)) != nullptr;
}

// 0 for "HTTP/1.x" or no version at all (a request line of two words), 505
// for another major version, 400 for anything that is not a version.
int VersionRefusal(QStringView version)
{
    if (version.isEmpty())
        return 0;
    const auto digit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    // The length is tested first, which keeps the indexes 5 to 7 inside the text. The comparison
    // minds case, so "http/1.1" gives 400.
    if (version.size() != 8 || !version.startsWith(u"HTTP/") || !digit(version[5])
        || version[6] != u'.' || !digit(version[7]))
        return 400;
    // Only these two versions pass: "HTTP/2.0" gives 505, and so does "HTTP/1.2".
    return version == u"HTTP/1.1" || version == u"HTTP/1.0" ? 0 : 505;
}

} // namespace

QByteArray FormatHttpDate(std::time_t t)
{
    std::tm parts {};
    gmtime_r(&t, &parts);
    const int year = parts.tm_year + 1900;
    char text[40];
    // The quick writer below has room for exactly four year digits and no sign, so other years go
    // through snprintf.
    if (year < 0 || year > 9999) {
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7],
            parts.tm_mday, kMonths[parts.tm_mon % 12], year, parts.tm_hour, parts.tm_min, parts.tm_sec);
        return QByteArray(text);
    }
    // Every answer carries a date or two: written without the printf machinery.
    char* out = text;
    const auto put = [&out](const char* from, int count) {
        std::memcpy(out, from, size_t(count));
        out += count;
    };
    // Fills the places from the right, so the leading ones become zeros: 7 in 2 places gives "07".
    // Digits beyond `count` would be lost without notice.
    const auto digits = [&out](int value, int count) {
        for (int i = count - 1; i >= 0; --i, value /= 10)
            out[i] = char('0' + value % 10);
        out += count;
    };
    put(kDays[parts.tm_wday % 7], 3);
    put(", ", 2);
    digits(parts.tm_mday, 2);
    put(" ", 1);
    put(kMonths[parts.tm_mon % 12], 3);
    put(" ", 1);
    digits(year, 4);
    put(" ", 1);
    digits(parts.tm_hour, 2);
    put(":", 1);
    digits(parts.tm_min, 2);
    put(":", 1);
    digits(parts.tm_sec, 2);
    put(" GMT", 4);
    // The length is passed because this path writes no terminating NUL.
    return QByteArray(text, out - text);
}

// Accepts three layouts, told apart by the fourth character: "Tue Mar  5 07:08:09 2024" has a
// space there, "Tue, 05 Mar 2024 07:08:09 GMT" a comma, and "Tuesday, 05-Mar-24 07:08:09 GMT"
// neither. Fields are read at fixed offsets; the weekday, the separators between fields and the
// zone are not checked, and the time is taken as UTC.
std::optional<std::time_t> ParseHttpDate(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    std::optional<int> day, month, year, hour, minute, second;
    if (text.size() > 3 && text[3] == ' ') {
        day = Number(text, 8, 2);
        month = Month(text, 4);
        year = Number(text, 20, 4);
        hour = Number(text, 11, 2);
        minute = Number(text, 14, 2);
        second = Number(text, 17, 2);
    } else if (text.size() > 3 && text[3] == ',') {
        day = Number(text, 5, 2);
        month = Month(text, 8);
        year = Number(text, 12, 4);
        hour = Number(text, 17, 2);
        minute = Number(text, 20, 2);
        second = Number(text, 23, 2);
    } else {
        // With a full weekday name the offsets count from the comma, because the names differ in
        // length.
        const size_t comma = text.find(", ");
        if (comma == std::string_view::npos)
            return std::nullopt;
        day = Number(text, comma + 2, 2);
        month = Month(text, comma + 5);
        year = Number(text, comma + 9, 2);
        // Two-digit years up to 50 fall in this century: 24 gives 2024 and 50 gives 2050, while 51
        // gives 1951.
        if (year)
            *year += *year < 51 ? 2000 : 1900;
        hour = Number(text, comma + 12, 2);
        minute = Number(text, comma + 15, 2);
        second = Number(text, comma + 18, 2);
    }
    if (!day || !month || !year || !hour || !minute || !second)
        return std::nullopt;
    // The month needs no test, as Month gives only 0 to 11. Second 60 is let through for leap
    // seconds.
    if (*year == 0 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm parts {};
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    // timegm writes the normalised date back into `parts`, which the month test below relies on:
    // 31 Feb 2023 comes back as 3 March. The last second of 1969 is itself -1 and so is refused
    // too.
    const std::time_t t = timegm(&parts);
    // A day the month does not have (31 Feb) normalises into another month.
    if (t == std::time_t(-1) || parts.tm_mon != *month)
        return std::nullopt;
    return t;
}

// Sets `consumed` only when the head is complete, to the bytes up to and including its last line
// feed. Each call scans from the start, so the caller passes all bytes gathered so far.
HeadState FindHeadEnd(QByteArrayView bytes, qsizetype& consumed)
{
    // An end lying beyond the limit is not looked for, so such a head is TooLarge even if all of
    // it has arrived.
    const qsizetype limit = std::min<qsizetype>(bytes.size(), kMaxHeadBytes);
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i < limit; ++i) {
        if (bytes[i] != '\n')
            continue;
        QByteArrayView line = bytes.sliced(lineStart, i - lineStart);
        if (line.endsWith('\r'))
            line.chop(1);
        // Only the first line starts at 0. If it is empty, it does not end the head; a later empty
        // line does.
        if (lineStart == 0) {
            // A request line without a version ends the head at once.
            const QByteArray trimmed = line.trimmed().toByteArray();
            const qsizetype space = trimmed.indexOf(' ');
            if (space >= 0 && trimmed.indexOf(' ', space + 1) < 0) {
                consumed = i + 1;
                return HeadState::Complete;
            }
        } else if (line.isEmpty()) {
            consumed = i + 1;
            return HeadState::Complete;
        }
        lineStart = i + 1;
    }
    return bytes.size() >= kMaxHeadBytes ? HeadState::TooLarge : HeadState::Incomplete;
}

// Replaces each "%" followed by two hex digits with that byte. With `percentPairs`, "%%" also
// gives a single "%". An incomplete or malformed escape is no error and stays as it is, so "50%"
// and "%zz" come back unchanged.
QByteArray PercentDecode(QByteArrayView text, bool percentPairs)
{
    // Most texts hold no escape at all: one copy then.
    const qsizetype first = text.indexOf('%');
    if (first < 0)
        return text.toByteArray();
    // Decoding never lengthens the text, so its own size is room enough; the rest is cut off at
    // the end.
    QByteArray out(text.size(), Qt::Uninitialized);
    char* const to = out.data();
    std::memcpy(to, text.data(), size_t(first));
    qsizetype n = first;
    for (qsizetype i = first; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size()) {
            if (percentPairs && text[i + 1] == '%') {
                to[n++] = '%';
                ++i;
                continue;
            }
            // Steps over the two digits, and the loop steps over the "%": in "a%41b" the "A" is
            // written at index 1 and reading goes on at index 4.
            if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
                to[n++] = char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
                i += 2;
                continue;
            }
        }
        to[n++] = c;
    }
    out.truncate(n);
    return out;
}

RequestHead ParseRequestHead(QByteArrayView head)
{
    RequestHead result;
    bool first = true;
    qsizetype pos = 0;
    while (pos < head.size()) {
        qsizetype end = head.indexOf('\n', pos);
        if (end < 0)
            end = head.size();
        QByteArrayView raw = head.sliced(pos, end - pos);
        pos = end + 1;
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (first) {
            first = false;
            // The request line: the query is split before any decoding, so an
            // encoded "&" or "=" stays inside its value.
            const QByteArray line = raw.toByteArray();
            // Without a space the method stays empty, which HeadRefusal answers with 400.
            const qsizetype space = line.indexOf(' ');
            if (space < 0)
                continue;
            result.method = QString::fromUtf8(line.left(space));
            QByteArray rest = line.mid(space + 1);
            while (rest.startsWith(' '))
                rest.remove(0, 1);
            const qsizetype second = rest.indexOf(' ');
            QByteArray url;
            // Everything after the second space is the version, so a raw space in the path, as in
            // "/a b HTTP/1.1", leaves "b HTTP/1.1" there and is refused as no version.
            if (second >= 0) {
                url = rest.left(second);
                result.version = QString::fromUtf8(rest.mid(second + 1).trimmed());
            } else {
                url = rest.trimmed();
            }
            const qsizetype question = url.indexOf('?');
            if (question >= 0) {
                const QByteArray query = url.mid(question + 1);
                url.truncate(question);
                // In this text a decoded "&" looks like a separator; the split values are in
                // `query`.
                result.queryText = QString::fromUtf8(PercentDecode(query));
                for (const QByteArray& pair : query.split('&')) {
                    // Splits at the first "=", so "a=b=c" gives "a" the value "b=c". A part
                    // without "=", or starting with it, becomes a name as a whole with a null
                    // value. A repeated name keeps its last value.
                    const qsizetype equals = pair.indexOf('=');
                    if (equals >= 1)
                        result.query[QString::fromUtf8(PercentDecode(pair.left(equals)))]
                            = QString::fromUtf8(PercentDecode(pair.mid(equals + 1)));
                    else if (!pair.isEmpty())
                        result.query[QString::fromUtf8(PercentDecode(pair))] = QString();
                }
            }
            // The path is decoded twice, so "%2520" arrives as a space.
            result.url = QString::fromUtf8(PercentDecode(PercentDecode(url), true));
            // Tested after both decodings, so that a line feed is found whether it came as "%0A"
            // or as "%250A". HeadRefusal does not look at this flag.
            for (QChar c : result.url)
                result.badPath = result.badPath || IsBlankOrControl(c);
            continue;
        }
        if (raw.isEmpty())
            break;
        // A header's value is taken as sent, without its surrounding blanks:
        // no escape in it is decoded.
        // A line folded onto the one before it, or blanks between a name
        // and its colon: proxies read such heads differently, so the whole
        // request is refused.
        const qsizetype colon = raw.indexOf(':');
        if (raw.startsWith(' ') || raw.startsWith('\t')
            || (colon > 0 && (raw[colon - 1] == ' ' || raw[colon - 1] == '\t')))
            result.badHeaderLine = true;
        // Comes after the test for folded lines, since a folded line without a colon must still
        // set the flag. Other lines without a colon are skipped.
        if (colon < 0)
            continue;
        // Lower case makes lookups such as "host" independent of how the client wrote the name.
        // The split is at the first colon, so a port in the value stays. A header sent twice keeps
        // the later value.
        const QString name = QString::fromUtf8(raw.first(colon)).toLower();
        const QString value = QString::fromUtf8(TrimBlanks(raw.sliced(colon + 1)));
        result.headers[name] = value;
        if (name == u"user-agent") {
            const QString agent = value.toLower();
            result.msie = agent.contains(u"msie");
            result.iphone = agent.contains(u"iphone") || agent.contains(u"ipad");
            result.mobile = agent.contains(u"mobile") || agent.contains(u"smartphone");
        }
    }
    return result;
}

// Wider than the test for paths: the range 0x80 to 0x9F counts as well. A tab inside the text also
// counts.
bool HoldsControlCharacter(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7F && u <= 0x9F);
    });
}

// Gives 0 for a head that may be served, else the status to answer. The first failing test
// decides, so an unsupported version gives 505 even when the host header is missing too.
int HeadRefusal(const RequestHead& head)
{
    if (head.method.isEmpty()
        || !std::all_of(head.method.begin(), head.method.end(), IsMethodCharacter))
        return 400;
    if (const int refusal = VersionRefusal(head.version))
        return refusal;
    // Only HTTP/1.1 must name a host; HTTP/1.0 and requests without a version may leave it out.
    if (head.badHeaderLine || (head.version == u"HTTP/1.1" && !head.headers.count(QStringLiteral("host"))))
        return 400;
    for (const QString& name : {QStringLiteral("host"), QStringLiteral("authorization")}) {
        const auto it = head.headers.find(name);
        if (it != head.headers.end() && HoldsControlCharacter(it->second))
            return 400;
    }
    return 0;
}

// Sets `range`, with both ends inclusive, only when the result is Range. None means that the
// header has no effect and the whole file is sent; Unsatisfiable means that no listed range
// touches the file.
RangeResult ParseRangeHeader(std::string_view header, int64_t size, ByteRange& range)
{
    if (header.substr(0, 6) != "bytes=")
        return RangeResult::None;
    header.remove_prefix(6);
    // A number of digits only; a value past what any file holds saturates.
    auto parse = [](std::string_view text, int64_t& out) {
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ')
            text.remove_suffix(1);
        if (text.empty())
            return false;
        // Small enough that one more step, times 10 plus 9, still fits in 64 bits.
        constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max() / 10 - 9;
        out = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
            out = std::min(out * 10 + (c - '0'), kSaturated);
        }
        return true;
    };
    int satisfiable = 0;
    ByteRange only;
    while (!header.empty()) {
        const size_t comma = header.find(',');
        const std::string_view part = header.substr(0, comma);
        header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
        if (part.find_first_not_of(' ') == std::string_view::npos)
            continue; // an empty element of the list
        const size_t dash = part.find('-');
        if (dash == std::string_view::npos)
            return RangeResult::None; // not a byte range: the header is ignored
        const std::string_view left = part.substr(0, dash);
        const std::string_view right = part.substr(dash + 1);
        int64_t start = 0;
        int64_t end = 0;
        if (left.find_first_not_of(' ') == std::string_view::npos) {
            // The last n bytes; none of them when n is 0.
            int64_t suffix = 0;
            if (!parse(right, suffix))
                return RangeResult::None;
            if (suffix == 0 || size == 0)
                continue;
            // For 1000 bytes, "-200" gives 800 to 999, and "-5000" gives the whole file, 0 to 999.
            start = suffix >= size ? 0 : size - suffix;
            end = size - 1;
        } else {
            if (!parse(left, start))
                return RangeResult::None;
            // An open end such as "500-" starts at the largest value and is cut to the last byte
            // below.
            end = std::numeric_limits<int64_t>::max();
            if (right.find_first_not_of(' ') != std::string_view::npos && !parse(right, end))
                return RangeResult::None;
            // Compared before the end is cut to the file's size; otherwise a valid range lying
            // past the end would look reversed and be ignored instead of unsatisfiable.
            if (end < start)
                return RangeResult::None; // invalid: the header is ignored
            if (start >= size)
                continue; // unsatisfiable alone
            end = std::min(end, size - 1);
        }
        only = {start, end};
        // Only ranges that touch the file count: for 1000 bytes, "0-99,5000-" leaves one and is
        // answered as 0 to 99.
        ++satisfiable;
    }
    if (satisfiable == 0)
        return RangeResult::Unsatisfiable;
    // Several ranges would make a multipart answer: the whole file is sent.
    if (satisfiable > 1)
        return RangeResult::None;
    range = only;
    return RangeResult::Range;
}

// The first digit anywhere starts the address, so text before it must hold none. What follows the
// fourth number is ignored.
std::optional<QString> ParseExternalIp(QByteArrayView answer)
{
    qsizetype pos = 0;
    while (pos < answer.size() && (answer[pos] < '0' || answer[pos] > '9'))
        ++pos;
    if (pos == answer.size())
        return std::nullopt;
    int numbers[4] = {};
    for (int& number : numbers) {
        long value = 0;
        while (pos < answer.size() && answer[pos] >= '0' && answer[pos] <= '9') {
            value = value * 10 + (answer[pos] - '0');
            // Tested at each digit, so a long run of digits stops here before `value` can
            // overflow.
            if (value > 255)
                return std::nullopt;
            ++pos;
        }
        number = int(value);
        while (pos < answer.size() && answer[pos] == '.')
            ++pos;
    }
    if (numbers[0] == 0)
        return std::nullopt;
    return QStringLiteral("%1.%2.%3.%4").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]).arg(numbers[3]);
}

} // namespace zk::web
