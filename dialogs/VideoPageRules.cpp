/*
 * Holds the decisions behind a camera's video source settings: reading and writing sizes and frame
 * rates, building size lists, and picking a free port, device or input for a new camera. Sizes in
 * lists are packed into one 32-bit number by SizeData, and EntrySizes sorts and compares them in
 * that form. The choosing functions work on a snapshot of the cameras passed in and reserve
 * nothing, so a result holds for that snapshot.
 */
#include "dialogs/VideoPageRules.h"

#include <algorithm>
#include <cmath>

namespace zk::videopage {

namespace {

// The interval and fps limits describe the same span: 10^7 / 30 gives 333333 and 10^7 / 0.1 gives
// 100000000.
constexpr int kMinRateInterval = 333333;
constexpr int kMaxRateInterval = 100000000;
constexpr double kMinFps = 0.1;
constexpr double kMaxFps = 30.0;
constexpr int kMinSide = 75;
constexpr int kCardPorts = 64;
constexpr int kSharedInputs = 4;

// The leading integer of `text` after blanks, as atoi reads it; none without
// digits. Values beyond int saturate.
std::optional<long long> LeadingInteger(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    long long value = 0;
    const qsizetype start = i;
    // Holding the value at 10^10 keeps the arithmetic in range and leaves it above the upper
    // limits the callers test, so an overlong number is refused before it is narrowed to int.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min(value * 10 + (text[i].unicode() - u'0'), 10000000000LL);
    if (i == start)
        return std::nullopt;
    return negative ? -value : value;
}

// The leading decimal number "digits[.digits]" after blanks, in any locale.
std::optional<double> LeadingDecimal(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    qsizetype end = i;
    bool digits = false;
    bool dot = false;
    // Scanning stops at a second dot or other character, so "7.5.1" reads as 7.5 and "15 fps" as
    // 15. A sign is not accepted, and a lone dot gives no number.
    for (; end < text.size(); ++end) {
        const QChar c = text[end];
        if (c.isDigit() && c.unicode() < 128)
            digits = true;
        else if (c == u'.' && !dot)
            dot = true;
        else
            break;
    }
    if (!digits)
        return std::nullopt;
    return text.mid(i, end - i).toString().toDouble();
}

} // namespace

int UsableInterval(int interval)
{
    return interval < kMinInterval ? kFallbackInterval : interval;
}

QString FrameRateText(int interval)
{
    const int usable = UsableInterval(interval);
    // The divisor has passed UsableInterval and cannot be zero; a stored 0 shows as "2000000 [5.00
    // fps]".
    return QStringLiteral("%1 [%2 fps]").arg(usable).arg(10000000.0 / usable, 0, 'f', 2);
}

int ParseFrameRate(const QString& text, int current)
{
    if (const auto value = LeadingInteger(text);
        value && *value >= kMinRateInterval && *value <= kMaxRateInterval)
        return int(*value);
    // Reached when the leading integer is no valid interval: "15" becomes 666667 here, while
    // "666667 [15.00 fps]" was already taken above. "500" fits neither range and keeps current.
    if (const auto fps = LeadingDecimal(text); fps && *fps >= kMinFps && *fps <= kMaxFps)
        return int(std::lround(10000000.0 / *fps));
    return current;
}

std::optional<QSize> ParseSize(const QString& text)
{
    const QString lower = text.toLower();
    const qsizetype x = lower.indexOf(u'x');
    if (x <= 0)
        return std::nullopt;
    const auto width = LeadingInteger(QStringView(lower).left(x));
    const auto height = LeadingInteger(QStringView(lower).mid(x + 1));
    // The upper bound keeps both sides within the 16 bits SizeData gives them. "640 x 480" passes,
    // "642 x 480" fails because 642 leaves a remainder of 2, and 76 is the smallest side accepted.
    if (!width || !height || *width <= kMinSide || *height <= kMinSide || *width % 4 != 0
        || *height % 4 != 0 || *width > 0xFFFF || *height > 0xFFFF)
        return std::nullopt;
    return QSize(int(*width), int(*height));
}

uint32_t SizeData(int width, int height)
{
    // 640 x 480 packs to 0x028001E0. With the width on top, comparing the numbers orders sizes by
    // width, then by height.
    return (uint32_t(width) << 16) | (uint32_t(height) & 0xFFFFu);
}

QSize SizeOfData(uint32_t data)
{
    return QSize(int(data >> 16), int(data & 0xFFFFu));
}

std::vector<QSize> ScreenSizes(QSize screen)
{
    std::vector<QSize> sizes;
    // The division comes first and drops the remainder, so the last size can fall short of the
    // screen: a width of 1366 gives 682, 1023 and 1364.
    for (int q = 2; q <= 4; ++q)
        sizes.push_back(QSize(screen.width() / 4 * q, screen.height() / 4 * q));
    return sizes;
}

CardChoice ChooseCardPort(const std::vector<CameraUse>& cameras)
{
    CardChoice choice;
    std::vector<bool> used(kCardPorts, false);
    for (const CameraUse& c : cameras) {
        if (c.type != 3)
            continue;
        // Stopped cameras hold their port too. The range test protects the index into used, so an
        // input outside 0..63 blocks nothing.
        if (c.input >= 0 && c.input < kCardPorts)
            used[size_t(c.input)] = true;
        if (c.running && c.size.isValid() && !c.size.isEmpty())
            choice.size = c.size;
    }
    const auto free = std::find(used.begin(), used.end(), false);
    if (free != used.end())
        choice.port = int(free - used.begin());
    return choice;
}

int CameraOfDevice(const std::vector<CameraUse>& cameras, const QString& name, const QString& path)
{
    int found = -1;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const CameraUse& c = cameras[i];
        if (c.deviceName != name || c.devicePath != path)
            continue;
        // The first match stands unless it is stopped and a later match is running; once a running
        // one is found it stays.
        if (found < 0 || (c.running && !cameras[size_t(found)].running))
            found = int(i);
    }
    return found;
}

EntryFormat EntryDefaultFormat(int width, int height, int interval)
{
    // The height may come in negative and is used by its amount: 720 x -480 at 333333 becomes 360
    // x 240 at 2000000.
    EntryFormat f {width, std::abs(height), interval};
    if (f.width >= 640) {
        f.width /= 2;
        f.height /= 2;
    }
    if (f.interval <= 400000)
        f.interval = 2000000;
    return f;
}

void EntrySizes::Insert(int width, int height)
{
    const uint32_t value = SizeData(width, height);
    if (value == 0)
        return;
    // The binary search needs ascending values. MarkDv and AddStandardSize can break that order,
    // so insertions have to be finished before either is called.
    const auto at = std::lower_bound(m_values.begin(), m_values.end(), value);
    if (at != m_values.end() && *at == value)
        return;
    if (size_t(at - m_values.begin()) >= kMax)
        return;
    // Inserting into a full list makes 33 entries for a moment; the largest size is then dropped.
    m_values.insert(at, value);
    if (m_values.size() > kMax)
        m_values.pop_back();
}

void EntrySizes::MarkDv()
{
    if (m_values.empty())
        m_values.push_back(SizeData(720, 480));
    // The later insertion ends up in front, giving 180 x 120, then 360 x 240. Erasing first avoids
    // duplicates when the device already listed them.
    for (const uint32_t front : {SizeData(360, 240), SizeData(180, 120)}) {
        std::erase(m_values, front);
        m_values.insert(m_values.begin(), front);
    }
    if (m_values.size() > kMax)
        m_values.resize(kMax);
}

void EntrySizes::AddStandardSize()
{
    const uint32_t standard = SizeData(640, 480);
    // A linear search, because the list may no longer be sorted after MarkDv.
    if (std::find(m_values.begin(), m_values.end(), standard) == m_values.end())
        m_values.push_back(standard);
}

QStringList SlotInputNames(const QString& text)
{
    return text.split(u';', Qt::SkipEmptyParts);
}

QString DeviceText(const QString& friendlyName, const QString& devicePath)
{
    // The name is cut first because leftJustified pads but does not shorten by default.
    return friendlyName.left(100).leftJustified(100, u' ') + QStringLiteral(" [") + devicePath
        + u']';
}

bool IsIvc100(const QString& friendlyName)
{
    return friendlyName.contains(QLatin1String("IVC-100 Video"));
}

bool IsBt878(const QString& friendlyName)
{
    return friendlyName.startsWith(QLatin1String("BT878"));
}

DeviceChoice ChooseNewCameraDevice(
    const std::vector<std::pair<QString, QString>>& devices, const std::vector<CameraUse>& cameras)
{
    DeviceChoice choice;
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& [name, path] = devices[i];
        const int user = CameraOfDevice(cameras, name, path);
        // List order decides: an unused device wins at once, but a shared device listed before it
        // with a free input is chosen instead.
        if (user < 0) {
            choice.index = int(i);
            return choice;
        }
        const QString& userName = cameras[size_t(user)].deviceName;
        if (!IsBt878(userName) && !IsIvc100(userName))
            continue;
        for (int input = 0; input < kSharedInputs; ++input) {
            // An input counts as taken when any camera has the same path and input, whether or not
            // it is running.
            const bool taken = std::any_of(cameras.begin(), cameras.end(),
                [&path = path, input](const CameraUse& c) {
                    return c.devicePath == path && c.input == input;
                });
            if (!taken) {
                choice.index = int(i);
                choice.input = input;
                return choice;
            }
        }
    }
    // With no devices at all the index stays -1.
    if (!devices.empty())
        choice.index = 0;
    return choice;
}

EnabledStates EnabledFor(int type)
{
    // A type without a rule below, such as 1, gets the flips alone.
    EnabledStates s;
    s.flips = type != 0;
    s.inputLabel = type == 2;
    s.screenMethod = type == 0;
    s.deviceList = type == 2;
    s.sizeBox = type == 0 || type == 2 || type == 3 || type == 4;
    s.deinterlace = type == 2 || type == 4;
    s.network = type == 4;
    return s;
}

} // namespace zk::videopage
