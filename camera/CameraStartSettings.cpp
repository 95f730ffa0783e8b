#include "camera/CameraStartSettings.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "res/strings/StringTable.h"

#include <algorithm>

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

uint32_t EffectiveInterval(uint32_t intervalHns)
{
    return intervalHns < kMinIntervalHns ? kDefaultIntervalHns : intervalHns;
}

QString PrepareFileTemplate(const QString& text, const QString& shortName)
{
    QString result = text;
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
    format.nBlockAlign = uint16_t(channels * bits / 8);
    format.nAvgBytesPerSec = samplesPerSec * format.nBlockAlign;
    format.cbSize = 18;
    return format;
}

CameraStartSettings ReadCameraStartSettings(
    const QString& root, const QString& keyPath, int currentPos)
{
    const auto dword = [&](const QString& sub, const char* name, uint32_t fallback) {
        return GetRegDword(root, sub.isEmpty() ? keyPath : keyPath + u'\\' + sub,
            QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    const auto text = [&](const char* name, const QString& fallback) {
        return GetRegString(
            root, keyPath, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    CameraStartSettings s;
    s.type = int(dword({}, "type", kNetworkSource));
    s.deviceName = text("dsname", {});
    s.devicePath = text("devpath", {});
    s.enabled = dword({}, "enabled", 1) != 0;
    s.scheduleEnabled = dword({}, "TimerEnabled", 0) != 0;
    s.maximized = dword(QStringLiteral("WindowMetrics"), "maximize", 0) != 0;
    s.pos = int(dword({}, "pos", uint32_t(currentPos)));
    s.shortName = SanitizeShortName(text("shortname", zk::LoadString(kDefaultShortNameId)), false);
    s.groupLeader = dword({}, "groupleader", 0) != 0;
    const uint32_t interval = dword({}, "interval", kDefaultIntervalHns);
    s.intervalHns = EffectiveInterval(interval);
    s.intervalReplaced = s.intervalHns != interval;
    s.cardIndex = s.deviceName.isEmpty() ? 0 : s.deviceName.right(1).toInt();
    s.inputPort = int(dword({}, "input_port", 0));

    const QString webCam = QStringLiteral("WebCam");
    s.postingEnabled = dword(webCam, "enable", 0) != 0;
    s.webPort = int(dword(webCam, "portnumber", 0));
    s.webcastPort = int(dword(webCam, "wmportnumber", 0));

    const QString clips = QStringLiteral("Clips");
    QString fileTemplate = kDefaultFileTemplate;
    if (dword(clips, "defformat", 1) == 0)
        fileTemplate = GetRegString(root, keyPath + u'\\' + clips, QStringLiteral("filename"),
            kDefaultFileTemplate, KeyOpen::ExistingOnly);

    const QString ptz = QStringLiteral("PTZ");
    s.ptzEnabled = dword(ptz, "enabled", 0) != 0;
    const uint32_t ptzType = dword(ptz, "type", 1);
    s.ptzProtocol = ptzType == 1 ? int(dword(ptz, "protocol", 0)) : ptzType == 0 ? -1 : -2;

    s.ringSize = int(dword(clips, "ringsize", 200));
    s.ringDelay = int(dword(clips, "ringdelay", 100));
    s.fileTemplate = PrepareFileTemplate(fileTemplate, s.shortName);

    s.audioEnabled = dword({}, "audio", 0) != 0;
    s.audioType = int(dword({}, "audio_type", uint32_t(-1)));
    s.audioFormat = MakePcmFormat(int(dword({}, "audio_channels", 1)),
        dword({}, "audio_samplerate", 8000), int(dword({}, "audio_bits", 16)));
    s.frameSize = QSize(int(dword({}, "xres", 640)), int(dword({}, "yres", 480)));
    return s;
}

std::vector<uint8_t> DefaultSchedule()
{
    std::vector<uint8_t> schedule(kScheduleBytes, 0);
    std::fill_n(schedule.begin(), kSchedulePlaneBytes, uint8_t(0xFF));
    return schedule;
}

int ScheduleProfile(std::span<const uint8_t> schedule, int weekday, int hour, int minute)
{
    const int m = (weekday * 24 + hour) * 60 + minute;
    if (m < 0 || m >= kScheduleMinutes)
        return 0;
    int profile = 0;
    for (int plane = 0; plane < 3; ++plane) {
        const size_t byte = size_t(plane * kSchedulePlaneBytes + m / 8);
        if (byte < schedule.size() && (schedule[byte] >> (m % 8)) & 1)
            profile |= 1 << plane;
    }
    return profile;
}

QSize DisplaySize(QSize frameSize)
{
    const int width = frameSize.width();
    const int height = frameSize.height();
    QSize shown = frameSize;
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
    return MakePcmFormat(configured.nChannels, rate, ipAformat != 0 ? 16 : 8);
}

QString ConnectionKey(
    const QString& ip, int port, const QString& path, const QString& params, int model)
{
    if (model == kChannelParamsModel)
        return QStringLiteral("%1:%2%3").arg(ip).arg(port).arg(path);
    return QStringLiteral("%1:%2%3/%4").arg(ip).arg(port).arg(path, params);
}

int PreTriggerFrames(bool movieTypeExists, uint32_t movieType, uint32_t movieRoll)
{
    return movieTypeExists && movieType != 2 ? 0 : int(movieRoll);
}
