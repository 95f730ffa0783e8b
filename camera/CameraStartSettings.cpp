/*
 * Turns a camera's stored settings into the values it starts with, and holds the arithmetic of the
 * weekly schedule and a few format rules. ReadCameraStartSettings comes first: it gathers the
 * values and notes replacements and wrong types. CheckStartSettings then works on that same
 * structure, turns the notes into messages, and puts defaults in place of out-of-range values. The
 * schedule functions share one layout, three bit planes of one bit per minute, so the editors, the
 * profile lookup and the drawn runs must agree on it. The functions keep no state between calls.
 */
#include "camera/CameraStartSettings.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "res/strings/StringTable.h"

#include <QCryptographicHash>

#include <algorithm>
#include <ctime>

namespace {

constexpr unsigned kDefaultShortNameId = 122;
const QString kDefaultFileTemplate = QStringLiteral("&CAM.%Y%m%d_%H%M%S");

constexpr int kKeepFormatModels[] = {5, 6, 7, 119, 151, 223, 290, 343};
constexpr int k16kHzModels[] = {10, 13, 16, 17, 20, 58, 66, 107, 179, 231};
constexpr int k32kHzModels[] = {146, 218};

template <size_t N> bool In(const int (&list)[N], int model)
{
    return std::find(std::begin(list), std::end(list), model) != std::end(list);
}

} // namespace

// The bound itself is kept: 10000 stays 10000, while 9999 and 0 become 2000000, which is 0.2 s or
// five frames a second. Too long an interval passes through here and is caught by
// CheckStartSettings.
uint32_t EffectiveInterval(uint32_t intervalHns)
{
    return intervalHns < kMinIntervalHns ? kDefaultIntervalHns : intervalHns;
}

QString PrepareFileTemplate(const QString& text, const QString& shortName)
{
    QString result = text;
    // Separators are turned and blanks trimmed before the short name goes in, so both steps touch
    // only the template's own text. Sanitising comes last because it has to cover the inserted
    // name too.
    result.replace(u'/', u'\\');
    result = result.trimmed();
    result.replace(QStringLiteral("&CAM"), shortName);
    return SanitizeShortName(result, true);
}

WAVEFORMATEX MakePcmFormat(int channels, uint32_t samplesPerSec, int bits)
{
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = uint16_t(channels);
    format.nSamplesPerSec = samplesPerSec;
    format.wBitsPerSample = uint16_t(bits);
    // One block holds a sample of every channel: 2 channels of 16 bits give 4 bytes, and at 8000
    // samples a second 32000 bytes a second. The byte rate below is built from this field, so it
    // must be set first.
    format.nBlockAlign = uint16_t(channels * bits / 8);
    format.nAvgBytesPerSec = samplesPerSec * format.nBlockAlign;
    format.cbSize = 18;
    return format;
}

CameraStartSettings ReadCameraStartSettings(
    const QString& root, const QString& keyPath, int currentPos)
{
    // An empty `sub` reads the camera key itself, anything else the subkey of that name.
    const auto dword = [&](const QString& sub, const char* name, uint32_t fallback) {
        return GetRegDword(root, sub.isEmpty() ? keyPath : keyPath + u'\\' + sub,
            QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    const auto text = [&](const char* name, const QString& fallback) {
        return GetRegString(
            root, keyPath, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    CameraStartSettings s;
    // The numbers the start checks: a value of another type is said, and
    // read as its default.
    const auto number = [&](const QString& sub, const char* name, uint32_t fallback) {
        const zk::settings::CheckedNumber read = zk::settings::ReadCheckedNumber(root,
            sub.isEmpty() ? keyPath : keyPath + u'\\' + sub, QString::fromLatin1(name), fallback, {});
        // A problem does not end the read: its text is kept for CheckStartSettings and the value
        // returned is used all the same.
        if (!read.problem.isEmpty())
            s.typeProblems << read.problem;
        return read.value;
    };
    s.type = int(dword({}, "type", kNetworkSource));
    s.deviceName = text("dsname", {});
    s.devicePath = text("devpath", {});
    s.enabled = dword({}, "enabled", 1) != 0;
    s.scheduleEnabled = dword({}, "TimerEnabled", 0) != 0;
    s.maximized = dword(QStringLiteral("WindowMetrics"), "maximize", 0) != 0;
    s.pos = int(dword({}, "pos", uint32_t(currentPos)));
    s.shortName = SanitizeShortName(text("shortname", zk::LoadString(kDefaultShortNameId)), false);
    // Clip and folder names start with the short name: an empty one would
    // make hidden files.
    if (s.shortName.isEmpty()) {
        // The default goes through the same sanitising as a stored name. The flag lets
        // CheckStartSettings report the replacement, since the name alone no longer shows it.
        s.shortName = SanitizeShortName(zk::LoadString(kDefaultShortNameId), false);
        s.shortNameReplaced = true;
    }
    s.groupLeader = dword({}, "groupleader", 0) != 0;
    const uint32_t interval = number({}, "interval", kDefaultIntervalHns);
    s.intervalHns = EffectiveInterval(interval);
    // The raw number is compared with the one in use, so a stored value equal to the default does
    // not count as replaced.
    s.intervalReplaced = s.intervalHns != interval;
    // Only one character is looked at: a name ending in "12" gives 2, and one ending in a letter
    // gives 0 because toInt fails.
    s.cardIndex = s.deviceName.isEmpty() ? 0 : s.deviceName.right(1).toInt();
    s.inputPort = int(dword({}, "input_port", 0));

    const QString webCam = QStringLiteral("WebCam");
    s.postingEnabled = dword(webCam, "enable", 0) != 0;
    s.webPort = int(dword(webCam, "portnumber", 0));
    s.webcastPort = int(dword(webCam, "wmportnumber", 0));

    const QString clips = QStringLiteral("Clips");
    QString fileTemplate = kDefaultFileTemplate;
    // The stored file name counts only when "defformat" is present and 0; a missing "defformat"
    // reads as 1 and keeps the default template.
    if (dword(clips, "defformat", 1) == 0)
        fileTemplate = GetRegString(root, keyPath + u'\\' + clips, QStringLiteral("filename"),
            kDefaultFileTemplate, KeyOpen::ExistingOnly);

    const QString ptz = QStringLiteral("PTZ");
    s.ptzEnabled = dword(ptz, "enabled", 0) != 0;
    const uint32_t ptzType = dword(ptz, "type", 1);
    // "protocol" is read only for type 1, which is also the type of a missing value. Type 0 gives
    // -1 and every other type -2, so negative numbers stay apart from the small protocol numbers.
    s.ptzProtocol = ptzType == 1 ? int(dword(ptz, "protocol", 0)) : ptzType == 0 ? -1 : -2;

    s.ringSize = int(dword(clips, "ringsize", 200));
    s.ringDelay = int(dword(clips, "ringdelay", 100));
    // This has to follow the short name's replacement above, or "&CAM" could be filled with an
    // empty text.
    s.fileTemplate = PrepareFileTemplate(fileTemplate, s.shortName);

    s.audioEnabled = dword({}, "audio", 0) != 0;
    // The fallback travels as 4294967295 through the unsigned read and becomes -1 again in the
    // cast, so a missing type differs from a stored 0.
    s.audioType = int(dword({}, "audio_type", uint32_t(-1)));
    s.audioFormat = MakePcmFormat(int(dword({}, "audio_channels", 1)),
        dword({}, "audio_samplerate", 8000), int(dword({}, "audio_bits", 16)));
    // The sizes are taken as stored, without a range check; until CheckStartSettings has run they
    // may be zero or, after the cast to int, negative.
    s.frameSize = QSize(int(number({}, "xres", 640)), int(number({}, "yres", 480)));
    s.ipPort = number({}, "ip_port", 80);
    s.ipPort2 = number({}, "ip_port2", 554);
    s.movieFormat = number(clips, "movieformat", kDefaultMovieFormat);
    return s;
}

bool KnownMovieFormat(uint32_t format)
{
    // The number is unsigned, so comparing with the upper end is enough.
    return format <= zk::settings::kMovieFormatRange.max;
}

// All checks run even after one that stops the camera, so the caller gets every problem at once
// and must look through the list for `stopsCamera`.
std::vector<StartSettingProblem> CheckStartSettings(CameraStartSettings& s)
{
    std::vector<StartSettingProblem> problems;
    for (const QString& text : s.typeProblems)
        problems.push_back({text});
    // Ports matter to network cameras only; another source type starts whatever its port values
    // hold.
    if (s.type == kNetworkSource) {
        const zk::settings::Range ports = zk::settings::kPortRange;
        for (const auto& [name, port] : {std::pair {"ip_port", s.ipPort}, {"ip_port2", s.ipPort2}}) {
            if (port < ports.min || port > ports.max) {
                problems.push_back({QStringLiteral("Setting %1 %2 is out of range (%3): camera "
                                                   "not started")
                                        .arg(QLatin1String(name))
                                        .arg(int32_t(port))
                                        .arg(zk::settings::RangeText(ports)),
                    true});
            }
        }
    }
    if (s.shortNameReplaced)
        problems.push_back({QStringLiteral("Setting shortname is empty: using \"%1\"").arg(s.shortName)});
    const QSize size = s.frameSize;
    // Width and height are replaced together: one bad side, as in 1920x0, gives 640x480 and not a
    // mix of stored and default values.
    if (size.width() < kMinFrameSide || size.width() > kMaxFrameSide
        || size.height() < kMinFrameSide || size.height() > kMaxFrameSide) {
        problems.push_back({QStringLiteral("Setting xres,yres %1x%2 is out of range (%3-%4): using "
                                           "640x480")
                                .arg(int32_t(size.width()))
                                .arg(int32_t(size.height()))
                                .arg(kMinFrameSide)
                                .arg(kMaxFrameSide)});
        s.frameSize = QSize(640, 480);
    }
    // Only the upper end is tested, because the read has already raised intervals below the
    // minimum through EffectiveInterval.
    if (s.intervalHns > kMaxIntervalHns) {
        problems.push_back({QStringLiteral("Setting interval %1 is out of range (%2-%3): using %4")
                                .arg(s.intervalHns)
                                .arg(kMinIntervalHns)
                                .arg(kMaxIntervalHns)
                                .arg(kDefaultIntervalHns)});
        s.intervalHns = kDefaultIntervalHns;
    }
    if (!KnownMovieFormat(s.movieFormat)) {
        problems.push_back({QStringLiteral("Setting movieformat %1 is not a clip format (0-2): using %2")
                                .arg(s.movieFormat)
                                .arg(kDefaultMovieFormat)});
        s.movieFormat = kDefaultMovieFormat;
    }
    return problems;
}

std::vector<uint8_t> DefaultSchedule()
{
    std::vector<uint8_t> schedule(kScheduleBytes, 0);
    // Filling the first plane alone sets bit 0 of every minute's profile, which is profile 1. That
    // is 1260 bytes of 0xFF followed by 2520 bytes of 0.
    std::fill_n(schedule.begin(), kSchedulePlaneBytes, uint8_t(0xFF));
    return schedule;
}

int ScheduleProfile(std::span<const uint8_t> schedule, int weekday, int hour, int minute)
{
    // Monday 01:10 is (1 * 24 + 1) * 60 + 10 = 1510, so its bit is number 6 of byte 188 in the
    // first plane and of byte 1448 in the second. Only the total is checked, so hour 24 of Sunday
    // counts as Monday 00:00.
    const int m = (weekday * 24 + hour) * 60 + minute;
    if (m < 0 || m >= kScheduleMinutes)
        return 0;
    int profile = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const size_t byte = size_t(plane * kSchedulePlaneBytes + m / 8);
        // The size test comes first and guards the index, so a schedule cut short gives inactive
        // minutes or lacks the higher planes.
        if (byte < schedule.size() && (schedule[byte] >> (m % 8)) & 1)
            profile |= 1 << plane;
    }
    return profile;
}

namespace {

bool ValidDay(std::span<const uint8_t> schedule, int day)
{
    // The length is checked along with the day, since the editors below index all three planes
    // without further tests.
    return day >= 0 && day < 7 && schedule.size() >= size_t(kScheduleBytes);
}

bool ValidMinute(int minute)
{
    return minute >= 0 && minute < kMinutesPerDay;
}

// Sets (or clears) the bit of minute `minute` of `day` in `plane`.
void PutScheduleBit(std::span<uint8_t> schedule, int plane, int day, int minute, bool on)
{
    const int w = day * kMinutesPerDay + minute;
    uint8_t& byte = schedule[size_t(plane * kSchedulePlaneBytes + w / 8)];
    const auto bit = uint8_t(1u << (w % 8));
    byte = on ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
}

// Calls `act` for every minute of the range.
template <typename Act> void ForEachMinute(int from, int to, Act act)
{
    // Equal ends mean the whole day, not an empty range. A range such as 1320 to 360 visits 1320
    // to 1439 and then 0 to 359 of the same day, 480 minutes in all; it does not run into the next
    // day.
    if (from == to) {
        for (int m = 0; m < kMinutesPerDay; ++m)
            act(m);
    } else if (from < to) {
        for (int m = from; m < to; ++m)
            act(m);
    } else {
        for (int m = from; m < kMinutesPerDay; ++m)
            act(m);
        for (int m = 0; m < to; ++m)
            act(m);
    }
}

int MinuteProfile(std::span<const uint8_t> schedule, int day, int minute)
{
    return ScheduleProfile(schedule, day, minute / 60, minute % 60);
}

} // namespace

bool ClearScheduleDay(std::span<uint8_t> schedule, int day)
{
    if (!ValidDay(schedule, day))
        return false;
    // A day has 1440 bits, exactly 180 bytes, so it can be filled bytewise without touching its
    // neighbours. Monday in the third plane starts at 2 * 1260 + 180 = 2700.
    for (int plane = 0; plane < 3; ++plane)
        std::fill_n(schedule.begin() + plane * kSchedulePlaneBytes + day * (kMinutesPerDay / 8),
            kMinutesPerDay / 8, uint8_t(0));
    return true;
}

bool SetScheduleDay(std::span<uint8_t> schedule, int day, int profile)
{
    // The profile is tested before the clearing call, so a refused profile leaves the day as it
    // was. The clearing checks day and length and removes the old bits, as the loop below only
    // sets bits.
    if (profile < 1 || profile > 7 || !ClearScheduleDay(schedule, day))
        return false;
    for (int plane = 0; plane < 3; ++plane) {
        if (profile & (1 << plane))
            std::fill_n(schedule.begin() + plane * kSchedulePlaneBytes + day * (kMinutesPerDay / 8),
                kMinutesPerDay / 8, uint8_t(0xFF));
    }
    return true;
}

bool ClearScheduleRange(std::span<uint8_t> schedule, int day, int from, int to)
{
    if (!ValidDay(schedule, day) || !ValidMinute(from) || !ValidMinute(to))
        return false;
    ForEachMinute(from, to, [&](int m) {
        for (int plane = 0; plane < 3; ++plane)
            PutScheduleBit(schedule, plane, day, m, false);
    });
    return true;
}

bool SetScheduleRange(std::span<uint8_t> schedule, int day, int from, int to, int profile)
{
    // Clearing first keeps old planes from mixing in: profile 1 laid over profile 6 would
    // otherwise read as 7.
    if (profile < 1 || profile > 7 || !ClearScheduleRange(schedule, day, from, to))
        return false;
    ForEachMinute(from, to, [&](int m) {
        // The profile's bits choose the planes: profile 5 sets the minute in planes 0 and 2.
        for (int plane = 0; plane < 3; ++plane) {
            if (profile & (1 << plane))
                PutScheduleBit(schedule, plane, day, m, true);
        }
    });
    return true;
}

std::vector<ScheduleRun> ScheduleRuns(std::span<const uint8_t> schedule, int width, int height)
{
    std::vector<ScheduleRun> runs;
    const int usable = ScheduleGridWidth(width);
    const int rowHeight = ScheduleRowHeight(height);
    for (int day = 0; day < 7; ++day) {
        const int top = ScheduleRowTop(day, height);
        int s = 0;
        while (s < kMinutesPerDay) {
            const int profile = MinuteProfile(schedule, day, s);
            // The run grows while the profile stays the same and stops at midnight at the latest,
            // so activity across midnight gives one run on each day's row. Runs of profile 0 are
            // stepped over.
            int e = s + 1;
            while (e < kMinutesPerDay && MinuteProfile(schedule, day, e) == profile)
                ++e;
            if (profile != 0) {
                ScheduleRun run;
                // With a usable width of 720, minutes 480 to 1020 give left 720 * 480 / 1440 + 1 =
                // 241 and right 241 + 541 * 720 / 1440 = 511. The least width of 2 keeps a
                // one-minute run visible, though it may then overlap its neighbour.
                run.left = std::min(usable * s / kMinutesPerDay + 1, usable);
                run.right = run.left + std::max((e - s + 1) * usable / kMinutesPerDay, 2);
                run.top = top;
                run.bottom = top + rowHeight;
                run.day = day;
                run.start = s;
                run.end = e;
                run.profile = profile;
                runs.push_back(run);
            }
            s = e;
        }
    }
    return runs;
}

int PickScheduleRun(std::span<const ScheduleRun> runs, int x, int y)
{
    // Searching from the end settles overlaps: where short runs share pixels, the later one is
    // picked.
    for (int i = int(runs.size()) - 1; i >= 0; --i) {
        if (runs[size_t(i)].Contains(x, y))
            return i;
    }
    return -1;
}

QString ScheduleRunTip(const ScheduleRun& run)
{
    if (run.day < 0 || run.day > 6 || run.start < 0 || run.start > kMinutesPerDay || run.end < 0
        || run.end > kMinutesPerDay)
        return {};
    // 4 to 10 January 1970 are Sunday to Saturday.
    const auto format = [&](int minute, const char* pattern) {
        // The fields that the two patterns need are filled in directly, so no time zone conversion
        // takes part. An end of 1440 moves to the next day at hour 0 and shows as midnight.
        std::tm when {};
        when.tm_year = 70;
        when.tm_mon = 0;
        when.tm_mday = 4 + run.day + minute / kMinutesPerDay;
        when.tm_wday = (run.day + minute / kMinutesPerDay) % 7;
        when.tm_yday = when.tm_mday - 1;
        when.tm_hour = minute % kMinutesPerDay / 60;
        when.tm_min = minute % 60;
        char text[128] = {};
        const size_t length = std::strftime(text, sizeof text, pattern, &when);
        return QString::fromLocal8Bit(text, qsizetype(length));
    };
    return format(run.start, "%A %I:%M%p") + u'-' + format(run.end, "%I:%M%p");
}

QSize DisplaySize(QSize frameSize)
{
    const int width = frameSize.width();
    const int height = frameSize.height();
    QSize shown = frameSize;
    // The tests use the stored size, not the changed one, and no size meets two of them. 704x288
    // becomes 704x576, 320x480 becomes 640x480, and 480x480 becomes 640x480.
    if (width >= 640 && height <= 288)
        shown.setHeight(height * 2);
    if (height >= 480 && width <= 320)
        shown.setWidth(width * 2);
    if (width == height)
        shown.setWidth(height * 4 / 3);
    return shown;
}

WAVEFORMATEX NetworkAudioFormat(const WAVEFORMATEX& configured, int model, uint32_t ipAformat)
{
    if (In(kKeepFormatModels, model))
        return configured;
    uint32_t rate = configured.nSamplesPerSec;
    if (In(k16kHzModels, model))
        rate = 16000;
    else if (In(k32kHzModels, model))
        rate = 32000;
    // The format is rebuilt so that block align and byte rate fit the new rate and bits; the
    // configured bit count is dropped. Two channels on model 146 with a nonzero `ipAformat` give
    // 32000 Hz, 16 bits and 128000 bytes a second.
    return MakePcmFormat(configured.nChannels, rate, ipAformat != 0 ? 16 : 8);
}

QString ConnectionKey(const ConnectionIdentity& id)
{
    // Host names are case-blind, so the host is written in lower case; the
    // path, parameters and user name go in as they are sent.
    QString key = QStringLiteral("%1:%2%3").arg(
        id.ip.trimmed().toLower(), QString::number(id.port), id.path);
    if (id.model != kChannelParamsModel)
        key += QLatin1Char('/') + id.params;
    // The first 16 hex digits, 64 bits of the hash, keep the key short while still telling
    // different values apart in practice.
    const auto digest = [](const QByteArray& text) {
        return QString::fromLatin1(
            QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(16));
    };
    // The password is hashed with the user name before it, so that equal
    // passwords of different users do not show as equal digests.
    const QString password = digest(id.user.toUtf8() + QByteArray(1, '\0') + id.password.toUtf8());
    // The three texts are filled in by one call, so a user name that contains "%4" stays as it is
    // and is not taken for a place marker.
    return key
        + QStringLiteral(" rtsp=%1 model=%2 user=%3 password=%4 cookie=%5")
              .arg(id.port2)
              .arg(id.model)
              .arg(id.user, password, digest(id.cookie.toUtf8()));
}

int PreTriggerFrames(bool movieTypeExists, uint32_t movieType, uint32_t movieRoll)
{
    // With a roll of 25, a missing type or type 2 gives 25 frames, and an existing type 0 or 1
    // gives none.
    return movieTypeExists && movieType != 2 ? 0 : int(movieRoll);
}
