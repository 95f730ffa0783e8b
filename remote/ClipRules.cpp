/*
 * Holds the arithmetic and text rules behind clip playback and the clip list: start frame, playing
 * rate, due frame, waits, sound block sizes, camera names, option texts and URLs. For playback,
 * ClipPlayRate turns speed into frames per second; ClipDueFrame and ClipNextDueMs convert between
 * elapsed time and frames with that rate, and ClipTurnWaitMs turns the next due time into a wait.
 * For the list, a clip's path and file time become a camera name, a time text and then escaped
 * UTF-8. The free functions keep no state; DayCounter and LocalTimes remember their last day or
 * hour, so their results or speed depend on the order of calls.
 */
#include "remote/ClipRules.h"

#include "platform/clock/Clock.h"

#include <QList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace zk::web {

// A position wins over a time when both are given. The returned flag is true only for a start by
// time. A frame count of zero or less is treated as one, which keeps the modulo below valid.
ClipStart ClipStartFrame(std::optional<int32_t> pos, std::optional<int32_t> timeMs,
    double framesPerSecond, int64_t frameCount)
{
    const int64_t count = std::max<int64_t>(1, frameCount);
    if (pos) {
        // The position is in ten-thousandths of the way to the last frame: 5000 in a clip of 10001
        // frames gives frame 5000.
        const int clamped = std::clamp<int32_t>(*pos, 0, 10000);
        return {zk::MulDiv(clamped, int(std::min<int64_t>(count - 1, INT32_MAX)), 10000), false};
    }
    if (timeMs) {
        const auto frame = int64_t(std::floor(double(*timeMs) * framesPerSecond * 0.001));
        // C++ keeps the sign of the dividend in %, so the count is added and the modulo taken
        // again. A negative time thus counts back from the end: -1000 ms at 25 frames a second is
        // frame -25, which in a clip of 100 frames becomes 75.
        return {((frame % count) + count) % count, true};
    }
    return {0, false};
}

int32_t ClipSpeed(std::optional<int32_t> query)
{
    // Only an absent value becomes 100. A given 0 stays 0, and ClipPlayRate then supplies a rate
    // for it.
    return std::clamp<int32_t>(query.value_or(100), -kMaxClipSpeedPercent, kMaxClipSpeedPercent);
}

uint32_t ClipShortestTurnMs(double rate, double framesPerSecond)
{
    const double pictures = std::clamp(framesPerSecond, 1.0, kMaxClipPicturesPerSecond);
    if (rate <= pictures)
        return kMinClipTurnMs;
    // Rounding up keeps the turns from exceeding the picture rate: 30 pictures a second give 34
    // ms, not 33.
    return std::max(kMinClipTurnMs, uint32_t(std::ceil(1000.0 / pictures)));
}

uint32_t ClipTurnWaitMs(uint64_t nextMs, uint64_t nowMs, uint32_t shortestMs)
{
    constexpr uint64_t kEarlyWakeMs = 10;
    constexpr uint64_t kLongestWaitMs = 60000;
    // The comparison comes before the subtraction because the values are unsigned and an overdue
    // frame would wrap to a huge wait. With next 1100 and now 1000 the wait is 90 ms; an overdue
    // frame gives 0, which the clamp lifts to shortestMs. The clamp needs shortestMs to be at most
    // 60000.
    const uint64_t untilDue = nextMs > nowMs + kEarlyWakeMs ? nextMs - nowMs - kEarlyWakeMs : 0;
    return uint32_t(std::clamp<uint64_t>(untilDue, shortestMs, kLongestWaitMs));
}

double ClipPlayRate(int32_t speed, double framesPerSecond)
{
    // The sign is dropped here, as direction is a separate argument of ClipDueFrame: speed -50 at
    // 30 frames a second gives 15. Rates under 0.1, including speed 0, become 24, so ClipNextDueMs
    // never divides by zero with a rate from here.
    const double rate = std::abs(double(speed)) * framesPerSecond * 0.01;
    return rate < 0.1 ? 24.0 : rate;
}

DueFrame ClipDueFrame(
    int64_t referenceFrame, double rate, uint64_t elapsedMs, bool forward, int64_t frameCount)
{
    // Steps come from the whole time since the reference frame, so rounding does not add up from
    // call to call while the reference stays the same.
    const auto steps = int64_t(std::floor(rate * double(elapsedMs) * 0.001));
    const int64_t last = std::max<int64_t>(1, frameCount) - 1;
    const int64_t count = last + 1;
    if (forward) {
        const int64_t frame = referenceFrame + steps;
        if (frame > last)
            return {frame % count, true};
        return {frame, false};
    }
    // Backward play wraps from frame 0 to the last frame. From frame 3 with 10 steps in a clip of
    // 100, the frame is -7 and the result 99 - 6 = 93; -1 gives 99. The flag tells the caller that
    // the clip wrapped.
    const int64_t frame = referenceFrame - steps;
    if (frame < 0)
        return {last - (-frame - 1) % count, true};
    return {frame, false};
}

uint64_t ClipNextDueMs(int64_t steps, double rate)
{
    // The counterpart of ClipDueFrame: the first whole millisecond at which step `steps + 1` is
    // reached. At rate 30 with 0 steps, 33.3 rounds up to 34; at 33 ms ClipDueFrame would still
    // count 0 steps. The rate must be above zero.
    return uint64_t(std::ceil(double(steps + 1) * 1000.0 / rate));
}

uint16_t ClipPositionValue(int64_t frame, int64_t frameCount)
{
    // Dividing by the last frame's index makes that frame exactly 10000; the minimum of 1 covers
    // clips of one frame or none.
    const int64_t divisor = std::max<int64_t>(1, frameCount - 1);
    return uint16_t(std::clamp<int64_t>(frame * 10000 / divisor, 0, 10000));
}

int64_t ClipAudioBytesDue(int64_t positionMs, int blockAlign, int samplesPerSecond)
{
    // Rounded down to bytes, not to whole blocks: 5 ms at 44100 samples a second and 4 bytes a
    // block give 882.
    return int64_t(std::floor(double(positionMs) * blockAlign * samplesPerSecond * 0.001));
}

uint32_t ClipAudioBlockBytes(uint32_t averageBytesPerSecond, uint16_t blockAlign)
{
    const uint32_t align = std::max<uint32_t>(1, blockAlign);
    // A fifth of a second, cut to whole blocks: 22050 bytes a second with blocks of 4 give 4410,
    // then 4408. The result is at least one block, so it is never zero even for an average of 0.
    return std::max(align, averageBytesPerSecond / 5 / align * align);
}

bool ClipPlaysThroughPlayer(bool zkd, int32_t speed)
{
    return zkd && speed >= 1 && speed <= 200;
}

bool ClipAudioWanted(int32_t speed, bool zkdWithAudio, bool asked, bool remoteAudio)
{
    // Speed 100 lies inside the range of ClipPlaysThroughPlayer, so a zkd clip whose sound is
    // wanted also plays through the player.
    return speed == 100 && zkdWithAudio && asked && remoteAudio;
}

// The result points into the caller's text and must not outlive it; ClipCameraName gives an own
// copy. "x/Door.0012.zkd" loses its folder, then its last 4 characters, then all from the first
// dot, leaving "Door". A file name of 4 characters or fewer gives an empty view.
QStringView ClipCameraNameView(QStringView relativePath)
{
    QStringView name = relativePath;
    qsizetype slash = name.size() - 1;
    while (slash >= 0 && name[slash] != u'/' && name[slash] != u'\\')
        --slash;
    if (slash >= 0)
        name = name.mid(slash + 1);
    name.chop(std::min<qsizetype>(4, name.size()));
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    return name;
}

QString ClipCameraName(QStringView relativePath)
{
    return ClipCameraNameView(relativePath).toString();
}

bool CameraExcluded(const QString& exclusionList, QStringView camera)
{
    const qsizetype length = camera.size();
    // The search starts at 1 and stops before the last character, so both neighbours of a match
    // exist. Only a match between two semicolons counts: "Door" in ";Front Door;Door;" fails at
    // the first hit, after a space, and the search goes on to the second. Case matters.
    for (qsizetype at = exclusionList.indexOf(camera, 1);
         at >= 0 && at + length < exclusionList.size();
         at = exclusionList.indexOf(camera, at + 1)) {
        if (exclusionList[at - 1] == u';' && exclusionList[at + length] == u';')
            return true;
    }
    return false;
}

int LocalDayOfYear(zk::FILETIME fileTime)
{
    const std::time_t seconds = std::time_t(zk::UnixSecondsFromFileTime(fileTime));
    std::tm local {};
    localtime_r(&seconds, &local);
    return local.tm_yday;
}

int DayCounter::Next(zk::FILETIME fileTime)
{
    return NextDay(LocalDayOfYear(fileTime));
}

int DayCounter::NextDay(int day)
{
    // Only a change from the previous call counts, so clips must come in time order. After day 40,
    // another 40 keeps the index and 39 raises it; a later 40 would raise it again.
    if (day != m_lastDay) {
        ++m_index;
        m_lastDay = day;
    }
    return m_index;
}

QString ClipTimeText(zk::FILETIME fileTime)
{
    const std::time_t seconds = std::time_t(zk::UnixSecondsFromFileTime(fileTime));
    std::tm local {};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%y %H:%M", &local);
    return QString::fromLatin1(text);
}

namespace {

int64_t FloorDiv(int64_t a, int64_t b)
{
    // C++ division rounds toward zero, which would put times before 1970 in the wrong day: -1 /
    // 86400 is 0, while the floor is -1.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the year's end, where it shifts no other month.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 Gregorian years have 146097 days, and 719468 moves the origin from 1 March of year 0 to
    // 1970-01-01.
    return era * 146097 + doe - 719468;
}

// The broken-down fields of seconds counted in local time.
void CivilFields(int64_t local, std::tm& out)
{
    const int64_t days = FloorDiv(local, 86400);
    const int64_t second = local - days * 86400;
    out.tm_hour = int(second / 3600);
    out.tm_min = int(second / 60 % 60);
    out.tm_sec = int(second % 60);
    // Day 0 was a Thursday, weekday 4. The second modulo keeps days before 1970 in the range 0 to
    // 6.
    out.tm_wday = int(((days + 4) % 7 + 7) % 7);
    const int64_t z = days + 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0 here, so the lines below map 10 and 11 back to January and
    // February and give those the next year number.
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yoe + era * 400 + (month <= 2);
    out.tm_mday = day;
    out.tm_mon = month - 1;
    out.tm_year = int(year - 1900);
    out.tm_yday = int(days - DaysFromCivil(year, 1, 1));
}

bool SameFields(const std::tm& a, const std::tm& b)
{
    // Compares just the fields CivilFields writes; the zone fields are checked separately in
    // LocalTimes::At.
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour
        && a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year
        && a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday;
}

} // namespace

// Saves localtime_r calls by working out most times arithmetically. For each new UTC hour it
// checks that the offset holds from the first to the last second; if not, each time in that hour
// goes to localtime_r. The members change without a lock, so one object must not be used by
// several threads at once.
std::tm LocalTimes::At(zk::FILETIME fileTime)
{
    const int64_t seconds = zk::UnixSecondsFromFileTime(fileTime);
    const int64_t hour = FloorDiv(seconds, 3600) * 3600;
    if (hour != m_hour) {
        m_hour = hour;
        std::tm end {};
        const std::time_t first = std::time_t(hour);
        const std::time_t last = std::time_t(hour + 3599);
        m_uniform = localtime_r(&first, &m_start) && localtime_r(&last, &end)
            && m_start.tm_gmtoff == end.tm_gmtoff && m_start.tm_isdst == end.tm_isdst
            && m_start.tm_zone == end.tm_zone;
        if (m_uniform) {
            // The arithmetic is trusted only if it reproduces localtime_r at both ends of the
            // hour. Starting from a copy of m_start fills the fields CivilFields leaves alone.
            std::tm worked = m_start;
            CivilFields(hour + m_start.tm_gmtoff, worked);
            m_uniform = SameFields(worked, m_start);
            CivilFields(hour + 3599 + end.tm_gmtoff, worked);
            m_uniform = m_uniform && SameFields(worked, end);
        }
    }
    // The copy brings the offset, daylight flag and zone name, which are the same throughout a
    // uniform hour.
    std::tm local = m_start;
    if (m_uniform) {
        // The date fields are worked out once per local day.
        const int64_t localSeconds = seconds + m_start.tm_gmtoff;
        const int64_t day = FloorDiv(localSeconds, 86400);
        // The day is tracked apart from the hour because local midnight can fall inside a UTC
        // hour: at an offset of 5:30, 18:00 to 18:59 UTC runs from 23:30 to 00:29.
        if (day != m_day) {
            m_day = day;
            CivilFields(localSeconds, m_dayFields);
        }
        const int second = int(localSeconds - day * 86400);
        local.tm_hour = second / 3600;
        local.tm_min = second / 60 % 60;
        local.tm_sec = second % 60;
        local.tm_mday = m_dayFields.tm_mday;
        local.tm_mon = m_dayFields.tm_mon;
        local.tm_year = m_dayFields.tm_year;
        local.tm_wday = m_dayFields.tm_wday;
        local.tm_yday = m_dayFields.tm_yday;
    } else {
        const std::time_t at = std::time_t(seconds);
        local = {};
        localtime_r(&at, &local);
    }
    return local;
}

// Writes the same layout as the FILETIME overload, filling all 14 units with no terminator.
void ClipTimeText(const std::tm& local, char16_t (&out)[14])
{
    const auto two = [&out](int at, int value) {
        out[at] = char16_t(u'0' + value / 10 % 10);
        out[at + 1] = char16_t(u'0' + value % 10);
    };
    two(0, local.tm_mon + 1);
    out[2] = u'/';
    two(3, local.tm_mday);
    out[5] = u'/';
    // The extra 100 keeps years before 1900 positive: tm_year 124 gives 24, and -1 gives 99.
    two(6, (local.tm_year % 100 + 100) % 100);
    out[8] = u' ';
    two(9, local.tm_hour);
    out[11] = u':';
    two(12, local.tm_min);
}

namespace {

// One option text being put together, in UTF-8: at most 27 characters, each
// written as up to 6 bytes ("&nbsp;", "&quot;"), and the two separators.
struct OptionTextBuffer {
    // The widths in AppendClipOptionText add up to 8 + 16 + 3 = 27, so at most 162 bytes plus 12
    // for the separators are used of 178. Put does not check the bound, so a wider field needs a
    // larger array.
    char bytes[27 * 6 + 16];
    qsizetype size = 0;

    void Put(std::string_view text)
    {
        std::memcpy(bytes + size, text.data(), text.size());
        size += qsizetype(text.size());
    }
    void Put(char byte) { bytes[size++] = byte; }
    void PutPoint(char32_t point)
    {
        // Standard UTF-8 lengths: U+00E9 becomes C3 A9. Surrogates must be resolved before, as
        // AppendField does.
        if (point < 0x80) {
            Put(char(point));
        } else if (point < 0x800) {
            Put(char(0xC0 | (point >> 6)));
            Put(char(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            Put(char(0xE0 | (point >> 12)));
            Put(char(0x80 | ((point >> 6) & 0x3F)));
            Put(char(0x80 | (point & 0x3F)));
        } else {
            Put(char(0xF0 | (point >> 18)));
            Put(char(0x80 | ((point >> 12) & 0x3F)));
            Put(char(0x80 | ((point >> 6) & 0x3F)));
            Put(char(0x80 | (point & 0x3F)));
        }
    }
};

// Appends one character of an option text, HTML-escaped, a space as "&nbsp;".
void AppendEscaped(OptionTextBuffer& out, char32_t point)
{
    switch (point) {
    case U'&':
        out.Put("&amp;");
        return;
    case U'<':
        out.Put("&lt;");
        return;
    case U'>':
        out.Put("&gt;");
        return;
    case U'"':
        out.Put("&quot;");
        return;
    // HTML collapses runs of ordinary spaces, which would break the column alignment.
    case U' ':
        out.Put("&nbsp;");
        return;
    default:
        out.PutPoint(point);
        return;
    }
}

// printf's "%-w.ws" counted in characters (code points), a lone surrogate
// read as U+FFFD, appended escaped.
void AppendField(OptionTextBuffer& out, QStringView text, qsizetype width)
{
    // Counts code points, not UTF-16 units: a surrogate pair advances `i` twice but `points` once.
    // Longer text is cut at the width, shorter text padded.
    qsizetype points = 0;
    for (qsizetype i = 0; i < text.size() && points < width; ++i, ++points) {
        const QChar c = text[i];
        char32_t point = c.unicode();
        if (point >= 0x80) {
            if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
                point = QChar::surrogateToUcs4(c, text[++i]);
            else if (c.isSurrogate())
                point = QChar::ReplacementCharacter;
        }
        AppendEscaped(out, point);
    }
    for (; points < width; ++points)
        out.Put("&nbsp;");
}

QStringView LastCharacters(QStringView text, qsizetype count)
{
    qsizetype start = text.size();
    for (qsizetype n = 0; n < count && start > 0; ++n) {
        --start;
        // Steps over a whole pair so that the view never starts in the middle of one. Text shorter
        // than the count comes back whole.
        if (start > 0 && text[start].isLowSurrogate() && text[start - 1].isHighSurrogate())
            --start;
    }
    return text.mid(start);
}

bool PlainInUrl(char16_t c)
{
    // The slash stays plain so that folders remain path segments; a backslash or space is
    // percent-encoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_' || c == '.' || c == '~' || c == '/';
}

// The percent-encoded form of `units` (bytes, or UTF-16 units all below
// 0x80) written at `next`, which has room for 5 for each; returns the end.
template <typename Unit>
char* EncodeUrlPath(const Unit* units, qsizetype count, char* next)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (qsizetype i = 0; i < count; ++i) {
        // The unsigned type matters for UTF-8 bytes from 0x80 up, which as signed char would give
        // negative indexes into kHex.
        const auto byte = uint8_t(units[i]);
        if (PlainInUrl(byte)) {
            *next++ = char(byte);
        } else if (byte == '%') {
            // A percent sign is encoded twice, so it takes two decodings to restore: "%2525" to
            // "%25" to "%". This is also the longest output for one unit and sets the callers'
            // factor of 5.
            next = std::copy_n("%2525", 5, next);
        } else {
            *next++ = '%';
            *next++ = kHex[byte >> 4];
            *next++ = kHex[byte & 15];
        }
    }
    return next;
}

} // namespace

void AppendClipOptionText(
    QByteArray& out, QStringView camera, QStringView timeText, QStringView relativePath)
{
    OptionTextBuffer text;
    AppendField(text, camera, 8);
    text.Put("&nbsp;");
    // ClipTimeText gives 14 characters, so the time column ends with two padding spaces.
    AppendField(text, timeText, 16);
    text.Put("&nbsp;");
    AppendField(text, LastCharacters(relativePath, 3), 3);
    out.append(text.bytes, text.size);
}

QString ClipOptionText(const QString& camera, const QString& timeText, QStringView relativePath)
{
    QByteArray text;
    AppendClipOptionText(text, camera, timeText, relativePath);
    return QString::fromUtf8(text);
}

QByteArray ClipUrlPath(QStringView relativePath)
{
    QByteArray out;
    AppendClipUrlPath(out, relativePath);
    return out;
}

void AppendClipUrlPath(QByteArray& out, QStringView relativePath)
{
    // Existing content of `out` is kept. Both branches grow it to the worst case, encode in place
    // behind the old content and cut it to the length written.
    const qsizetype had = out.size();
    const bool ascii = std::all_of(
        relativePath.begin(), relativePath.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        // At most 5 bytes for each ("%2525").
        out.resize(had + relativePath.size() * 5);
        const char* end = EncodeUrlPath(relativePath.utf16(), relativePath.size(), out.data() + had);
        out.truncate(end - out.constData());
        return;
    }
    // Beyond ASCII the UTF-8 bytes are encoded.
    const QByteArray bytes = relativePath.toUtf8();
    out.resize(had + bytes.size() * 5);
    const char* end = EncodeUrlPath(bytes.constData(), bytes.size(), out.data() + had);
    out.truncate(end - out.constData());
}

QByteArray ClipUrl(const QString& host, const QString& portSuffix, QStringView relativePath)
{
    // Only the path is percent-encoded; the host and port suffix go in as given, so the suffix
    // must bring its own colon.
    return "http://" + host.toUtf8() + portSuffix.toUtf8() + "/clips/" + ClipUrlPath(relativePath);
}

QByteArray ThumbUrl(QStringView relativePath)
{
    return "/thumbs/" + ClipUrlPath(relativePath);
}

bool UrlPathAcceptable(QStringView path)
{
    // Refuses two dots in a row anywhere, even inside a name such as "a..b". The text is tested as
    // given, without decoding.
    if (path.contains(u".."))
        return false;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

bool IsPageName(QStringView path)
{
    return path.endsWith(u".htm", Qt::CaseInsensitive)
        || path.endsWith(u".html", Qt::CaseInsensitive);
}

} // namespace zk::web
