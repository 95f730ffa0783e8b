#pragma once
// The pure rules of the camera sheet's Video page: the size and frame-rate
// texts, the size lists of the source types, the capture-card port of a new
// camera, the device entries' defaults and sizes, and the device a new camera
// chooses by itself.
//
// Threading: none; plain functions.

#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zk::videopage {

// Intervals below this (a stored 0, say) count as kFallbackInterval wherever
// the page shows or divides by them.
inline constexpr int kMinInterval = 10000;
inline constexpr int kFallbackInterval = 2000000;
int UsableInterval(int interval);

// "%d [%.2f fps]" of an interval in 100-ns units (after UsableInterval).
QString FrameRateText(int interval);

// The frame-rate box's text: a leading integer from 333333 to 100000000 is
// the interval; else the text as a decimal number from 0.1 to 30 is frames per
// second (10^7 / fps, rounded); else `current` stays.
int ParseFrameRate(const QString& text, int current);

// The size box's text: lower-cased, split at the first "x" (not the first
// character), both integers above 75 and multiples of 4; none otherwise.
std::optional<QSize> ParseSize(const QString& text);

// A size as list item data: the width in the high 16 bits.
uint32_t SizeData(int width, int height);
QSize SizeOfData(uint32_t data);

// The screen-capture sizes: (screen / 4) x q for q = 2, 3, 4.
std::vector<QSize> ScreenSizes(QSize screen);

// What the page knows of one camera of the program's list.
struct CameraUse {
    int type = 0;
    QString deviceName;
    QString devicePath;
    int input = 0;
    bool running = false;
    // The camera runs with its capture device open.
    bool captureFilter = false;
    QSize size;
    int interval = 0;
    // The status slot's size list (zeros end it) and input names (";" apart).
    std::vector<uint32_t> slotSizes;
    QString slotInputs;
};

// A new capture-card camera: the lowest port 0..63 no capture-card camera
// uses (none when all are), and the size of the last running card camera.
struct CardChoice {
    std::optional<int> port;
    std::optional<QSize> size;
};
CardChoice ChooseCardPort(const std::vector<CameraUse>& cameras);

// The camera that uses the device (equal name and path), a running one
// preferred; -1 when none.
int CameraOfDevice(const std::vector<CameraUse>& cameras, const QString& name, const QString& path);

// The default format of an entry from the device's current format: a width of
// 640 or more halved with the height, an interval of 400000 or less taken as
// 2000000.
struct EntryFormat {
    int width = 320;
    int height = 240;
    int interval = 2000000;
};
EntryFormat EntryDefaultFormat(int width, int height, int interval);

// A device's sizes as the page lists them: ascending without duplicates, at
// most 32 (a size whose place is beyond them is dropped); a DV device adds
// 720 x 480 to an empty list and puts 180 x 120 and 360 x 240 in front.
// `AddStandardSize` appends 640 x 480 when it is missing.
class EntrySizes {
public:
    static constexpr size_t kMax = 32;
    void Insert(int width, int height);
    void MarkDv();
    void AddStandardSize();
    const std::vector<uint32_t>& Values() const { return m_values; }

private:
    std::vector<uint32_t> m_values;
};

// The slot's input text "a;b;" as names.
QStringList SlotInputNames(const QString& text);

// "%-100.100s [%s]": the friendly name cut or padded to 100 characters, then
// the device path in brackets.
QString DeviceText(const QString& friendlyName, const QString& devicePath);

// A device whose inputs the page does not read ("IVC-100 Video"), and the
// devices offering the fixed inputs "0".."3" (names beginning with "BT878",
// case as written).
bool IsIvc100(const QString& friendlyName);
bool IsBt878(const QString& friendlyName);

// A new camera's device: the first listed device no camera uses, or one a
// BT878 / IVC-100 camera uses with one of the inputs 0..3 free on its path
// (that input is taken). Without one, the first device and no input.
struct DeviceChoice {
    int index = -1;
    std::optional<int> input;
};
DeviceChoice ChooseNewCameraDevice(
    const std::vector<std::pair<QString, QString>>& devices, const std::vector<CameraUse>& cameras);

// The page's enabled states by source type.
struct EnabledStates {
    bool flips = false;
    bool inputLabel = false;
    bool screenMethod = false;
    bool deviceList = false;
    bool sizeBox = false;
    bool deinterlace = false;
    bool network = false; // hyperlink and "Configure..."
};
EnabledStates EnabledFor(int type);

} // namespace zk::videopage
