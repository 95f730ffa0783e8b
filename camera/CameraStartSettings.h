#pragma once
// What a camera reads from its key at every start, and the small pure rules
// of the start: the schedule profile of a minute, the size a frame is shown
// at, the audio format of a network camera model, the key that lets cameras
// share one network connection, and the pre-trigger frames of the ring.
//
// Threading: plain functions; the reader opens the store itself and may run
// on any thread.

#include "app/WaveFormat.h"

#include <QSize>
#include <QString>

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
};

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

// The size a frame is shown at: a wide, low frame (width 640 or more, height
// 288 or less) twice as high; a narrow, tall one (height 480 or more, width
// 320 or less) twice as wide; a square one 4:3.
QSize DisplaySize(QSize frameSize);

// The audio format of a network camera's stream by model code: a few models
// keep the configured format; the others use 16 or 8 bits by "ip_aformat"
// and, for some, a fixed rate.
WAVEFORMATEX NetworkAudioFormat(const WAVEFORMATEX& configured, int model, uint32_t ipAformat);

// The key under which network cameras share one connection: "%s:%d%s" for
// model 161 (its "ip_params" is an input channel), "%s:%d%s/%s" otherwise.
inline constexpr int kChannelParamsModel = 161;
QString ConnectionKey(
    const QString& ip, int port, const QString& path, const QString& params, int model);

// Pre-trigger frames of the ring: none when "movietype" exists and is not 2
// (on trigger), else "movieroll".
int PreTriggerFrames(bool movieTypeExists, uint32_t movieType, uint32_t movieRoll);
