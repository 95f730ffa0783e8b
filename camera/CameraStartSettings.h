#pragma once
// What a camera reads from its key at every start, and the small pure rules
// of the start: the schedule profile of a minute, the size a frame is shown
// at, the audio format of a network camera model, the key that lets cameras
// share one network connection, and the pre-trigger frames of the ring.
//
// Threading: plain functions; the reader opens the store itself and may run
// on any thread.

#include "app/KnownSettings.h"
#include "app/WaveFormat.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <span>
#include <vector>

// Source types ("type").
enum CameraSourceType : int {
    kScreenCaptureSource = 0,
    kVideoForWindowsSource = 1,
    kDirectShowSource = 2,
    kCaptureCardSource = 3,
    kNetworkSource = 4,
};

inline constexpr uint32_t kDefaultIntervalHns = 2000000;
// Below this an interval (100-ns units) is taken as unset.
inline constexpr uint32_t kMinIntervalHns = 10000;
// One bit per minute of the week, in three planes.
inline constexpr int kScheduleMinutes = 7 * 24 * 60;
inline constexpr int kSchedulePlaneBytes = kScheduleMinutes / 8;
inline constexpr int kScheduleBytes = 3 * kSchedulePlaneBytes;

// The settings of the camera key read before the source is opened, with the
// defaults of a missing value.
struct CameraStartSettings {
    int type = kNetworkSource;
    QString deviceName; // "dsname"
    QString devicePath; // "devpath"
    bool enabled = true;
    bool scheduleEnabled = false; // "TimerEnabled"
    bool maximized = false; // "WindowMetrics" "maximize"
    int pos = 0;
    QString shortName; // sanitised
    // "shortname" was empty and was replaced by the default.
    bool shortNameReplaced = false;
    bool groupLeader = false;
    uint32_t intervalHns = kDefaultIntervalHns;
    // "interval" was below kMinIntervalHns and was replaced by the default.
    bool intervalReplaced = false;
    int cardIndex = 0; // the last character of "dsname" as a number
    int inputPort = 0;
    bool postingEnabled = false; // "WebCam" "enable"
    int webPort = 0;
    int webcastPort = 0;
    QString fileTemplate; // prepared: path separators, "&CAM" replaced
    bool ptzEnabled = false;
    int ptzProtocol = 0; // -1 camera control, -2 serial head, else "protocol"
    int ringSize = 200;
    int ringDelay = 100;
    bool audioEnabled = false;
    int audioType = -1;
    WAVEFORMATEX audioFormat {};
    QSize frameSize {640, 480};
    // A network camera's ports ("ip_port", "ip_port2") as stored.
    uint32_t ipPort = 80;
    uint32_t ipPort2 = 554;
    // The clip container ("Clips" "movieformat") as stored.
    uint32_t movieFormat = 0;
    // Checked numbers stored as something else, each read as its default.
    QStringList typeProblems;
};

// The clip containers a camera records: 0 AVI, 1 zkd, 2 Windows Media.
inline constexpr uint32_t kDefaultMovieFormat = 0;
bool KnownMovieFormat(uint32_t format);
// The frame sizes and intervals a camera runs at.
inline constexpr int kMinFrameSide = int(zk::settings::kFrameSideRange.min);
inline constexpr int kMaxFrameSide = int(zk::settings::kFrameSideRange.max);
inline constexpr uint32_t kMaxIntervalHns = zk::settings::kIntervalRange.max; // one frame a minute

// A stored value the start cannot take as it stands.
struct StartSettingProblem {
    QString text; // names the value, what it holds and what happens
    bool stopsCamera = false; // no default to fall back to: the camera does not start
};

// Checks the values of a start against their ranges. A value that has a
// default is replaced by it in `s` (the short name, the frame size and
// interval, the clip container); a network camera's port out of 1-65535
// stops the camera. The type problems of the read come first.
std::vector<StartSettingProblem> CheckStartSettings(CameraStartSettings& s);

// Reads the settings of `keyPath` ("Cameras\<name>") under the application
// key of `root`; `currentPos` is the default of "pos". Creates no key.
CameraStartSettings ReadCameraStartSettings(
    const QString& root, const QString& keyPath, int currentPos);

// An interval as the camera runs it: values below kMinIntervalHns (0 too)
// become kDefaultIntervalHns.
uint32_t EffectiveInterval(uint32_t intervalHns);

// The clip file-name template: "/" becomes "\", blanks trimmed, "&CAM"
// replaced by the short name, then sanitised keeping path characters.
QString PrepareFileTemplate(const QString& text, const QString& shortName);

// PCM with the given channels, rate and bits; block align and bytes per
// second derived; the size field 18.
WAVEFORMATEX MakePcmFormat(int channels, uint32_t samplesPerSec, int bits);

// A schedule of the default form: profile 1 at every minute.
std::vector<uint8_t> DefaultSchedule();

// The profile (0 to 7) of a minute of the week over the three bit planes;
// weekday 0 is Sunday. Bytes beyond the schedule's end read as 0.
int ScheduleProfile(std::span<const uint8_t> schedule, int weekday, int hour, int minute);

// Editing a schedule by day rows. `day` is 0 (Sunday) to 6; `from` and `to`
// are minutes of the day (0 to 1439). A range with from == to is the whole
// day; from > to runs from `from` to midnight and from 0 up to `to` on the
// same row. Each returns false and changes nothing for a day, minute or
// profile (1 to 7) outside its range, or a schedule shorter than
// kScheduleBytes.
inline constexpr int kMinutesPerDay = 24 * 60;
// Every minute of the day inactive.
bool ClearScheduleDay(std::span<uint8_t> schedule, int day);
// Every minute of the day in `profile`.
bool SetScheduleDay(std::span<uint8_t> schedule, int day, int profile);
// The minutes of the range inactive.
bool ClearScheduleRange(std::span<uint8_t> schedule, int day, int from, int to);
// The minutes of the range in `profile`.
bool SetScheduleRange(std::span<uint8_t> schedule, int day, int from, int to, int profile);

// One coloured run of the schedule grid: minutes start..end-1 of `day` in
// `profile`, drawn in the rectangle left..right-1, top..bottom-1.
struct ScheduleRun {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t day = 0;
    int32_t start = 0;
    int32_t end = 0;
    int32_t profile = 0;

    bool operator==(const ScheduleRun&) const = default;
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// The grid of a `width` x `height` frame: the usable width (width - 2), the
// row height ((height - 2) / 7 - 4) and the top of day row `day`
// (day * height / 7 + 3).
inline int ScheduleGridWidth(int width)
{
    return width - 2;
}
inline int ScheduleRowHeight(int height)
{
    return (height - 2) / 7 - 4;
}
inline int ScheduleRowTop(int day, int height)
{
    return day * height / 7 + 3;
}
// The maximal runs of one active profile, day by day, left to right.
std::vector<ScheduleRun> ScheduleRuns(std::span<const uint8_t> schedule, int width, int height);
// The index of the last run whose rectangle holds the point; -1 for none.
int PickScheduleRun(std::span<const ScheduleRun> runs, int x, int y);
// "<weekday> <hh:mm><AM/PM>-<hh:mm><AM/PM>" of a run, by strftime in the
// process locale ("%A %I:%M%p" and "%I:%M%p"); a day outside 0..6 or minutes
// outside 0..1440 give the empty text.
QString ScheduleRunTip(const ScheduleRun& run);

// The size a frame is shown at: a wide, low frame (width 640 or more, height
// 288 or less) twice as high; a narrow, tall one (height 480 or more, width
// 320 or less) twice as wide; a square one 4:3.
QSize DisplaySize(QSize frameSize);

// The audio format of a network camera's stream by model code: a few models
// keep the configured format; the others use 16 or 8 bits by "ip_aformat"
// and, for some, a fixed rate.
WAVEFORMATEX NetworkAudioFormat(const WAVEFORMATEX& configured, int model, uint32_t ipAformat);

// What makes two network cameras one connection: every setting the
// connection itself is opened with. Model 161's "ip_params" is an input
// channel, so its cameras share one connection whatever their channel.
inline constexpr int kChannelParamsModel = 161;
struct ConnectionIdentity {
    QString ip;
    int port = 80;
    int port2 = 554;
    QString path;
    QString params;
    int model = 0;
    QString user;
    QString password;
    QString cookie;
};

// The key under which network cameras share one connection:
// "<ip>:<port><path>/<params>" (without "/<params>" for model 161), then the
// RTSP port, model, user and digests of the password and the cookie, so that
// cameras differing in any of them never read each other's stream. The host
// is in lower case, as host names are case-blind; everything else keeps its
// case, so keys compare exactly. The password and cookie themselves stay out
// of the key, which names the device in the program's state.
QString ConnectionKey(const ConnectionIdentity& id);

// Pre-trigger frames of the ring: none when "movietype" exists and is not 2
// (on trigger), else "movieroll".
int PreTriggerFrames(bool movieTypeExists, uint32_t movieType, uint32_t movieRoll);
