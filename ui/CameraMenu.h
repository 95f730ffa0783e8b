#pragma once
// The camera window's context menu (menu 151, first submenu) as the camera's
// state makes it: the PTZ submenu and its presets, the device property pages,
// and the texts, grey items and check marks. Pure: the window gathers the
// state and builds the QMenu from the result (ui/menus/MenuBuilder).

#include "res/menus/MenuTables.h"

#include <QString>

#include <cstdint>

namespace zk::camview {

// The first preset item; presets take the ids from here on, in order.
inline constexpr unsigned kFirstPresetCommand = 58725;
inline constexpr int kMaxPresets = 16;
// The device pages a camera's capture source can offer, in menu order: bit n
// of CameraMenuState::devicePages offers the n-th.
struct DevicePage {
    unsigned id;
    const char* text;
};
inline constexpr DevicePage kDevicePages[] = {
    {58624, "Video source..."},
    {58623, "Video format..."},
    {58625, "Video display..."},
    {58628, "Video capture filter..."},
    {58629, "Video capture pin..."},
    {58627, "Video preview pin..."},
    {58630, "Video crossbar..."},
    {58631, "Second video crossbar..."},
    {58632, "TV tuner..."},
    {58633, "Audio capture filter.."},
    {58634, "Audio capture pin..."},
    {58635, "TV audio..."},
    {58637, "DV decoder..."},
    {58638, "Video renderer..."},
};

struct CameraMenuState {
    bool ptz = false;
    QString presets; // Cameras\<camera>\PTZ "presets"
    int sourceType = 0; // 1: a V4L2 device in place of Video for Windows; 2: capture graph
    uint32_t devicePages = 0;
    bool manualRecording = false;
    bool enabled = true; // "enabled"
    bool running = false;
    bool hasAudio = false;
    bool liveAudio = false;
    double zoom = 1.0;
    size_t cameraCount = 0;
    bool started = false;
    bool desktopWindow = false;
    bool shownAlone = false;
    bool maximised = false;
    bool topmost = false;
    bool namesShown = false;
    bool fullScreen = false;
    bool liveCycle = true; // Options "livecycle"
    bool hideDisabled = false; // Options "hidedisabled"
    uint32_t factor = 0; // layout "factor"
    uint32_t nup = 0; // layout "nup"
    // Remembered PTZ indices, -1 when unknown.
    int contrast = -1;
    int mode = -1;
    int brightness = -1;
};

// The preset names of a "presets" value: every line-feed-terminated name, at
// most 16 (text after the last line feed is not a name).
QStringList PresetNames(const QString& presets);

// The menu for `state`.
zk::menus::MenuItem CameraMenu(const CameraMenuState& state);

} // namespace zk::camview
