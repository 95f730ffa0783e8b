/*
 * Turns a CameraMenuState into a complete MenuItem tree. CameraMenu starts from the loaded
 * template, fills the PTZ and device page submenus, which it finds by position, and then sets
 * texts, grey items and check marks by command id. The PTZ submenu is filled only for a camera
 * that has PTZ, while the device pages are rebuilt for every camera. No state is kept between
 * calls, so a changed camera needs a new menu.
 */
#include "ui/CameraMenu.h"

#include "camera/DevicePages.h"
#include "res/strings/StringTable.h"

#include <bit>
#include <cmath>

namespace zk::camview {

using zk::menus::MenuItem;

namespace {

constexpr unsigned kIdsDisable = 117;
constexpr unsigned kIdsEnable = 123;
constexpr unsigned kIdsStopRecording = 58753;
constexpr unsigned kIdsStartRecording = 58754;
constexpr size_t kMaxCameras = 64;
constexpr unsigned kPreviewPinPage = 58627;

// The bits the capture graph sets name the pages the camera's commands serve.
constexpr unsigned PageOfBit(uint32_t bit)
{
    // The index of the lowest set bit is the index in the table: 0x8 gives entry 3, page 58628.
    // The argument must not be 0, which would give 32, past the end.
    return kDevicePages[std::countr_zero(bit)].id;
}
// These tie the table's order to the bit values: moving one of these entries stops the build
// instead of offering the wrong page.
static_assert(PageOfBit(device_page_bits::kSource) == 58624);
static_assert(PageOfBit(device_page_bits::kFormat) == 58623);
static_assert(PageOfBit(device_page_bits::kCaptureFilter) == 58628);
static_assert(PageOfBit(device_page_bits::kCapturePin) == 58629);
static_assert(PageOfBit(device_page_bits::kPreviewPin) == kPreviewPinPage);
static_assert(PageOfBit(device_page_bits::kCrossbar) == 58630);
static_assert(PageOfBit(device_page_bits::kTuner) == 58632);

// For this helper and the two below, an id that Find does not know changes nothing and is not
// reported.
void SetEnabled(MenuItem& menu, unsigned id, bool enabled)
{
    if (MenuItem* item = menu.Find(id))
        item->enabled = enabled;
}

void SetChecked(MenuItem& menu, unsigned id, bool checked)
{
    if (MenuItem* item = menu.Find(id))
        item->checked = checked;
}

void SetText(MenuItem& menu, unsigned id, const QString& text)
{
    if (MenuItem* item = menu.Find(id))
        item->text = text;
}

void FillPtz(MenuItem& ptz, const CameraMenuState& state)
{
    ptz.enabled = true;
    // Taken by position, so the presets submenu has to stay the last item of the PTZ menu.
    MenuItem& presets = ptz.items.back();
    const QStringList names = PresetNames(state.presets);
    presets.items.clear();
    // An empty value leaves the submenu without items, disabled.
    presets.enabled = !names.isEmpty();
    // The id carries the position in the list: the third name gets 58725 + 2 = 58727. PresetNames
    // stops at 16 names, so the last possible id is 58740.
    for (qsizetype i = 0; i < names.size(); ++i)
        presets.items.push_back(MenuItem::Command(kFirstPresetCommand + unsigned(i), names[i]));
    if (state.contrast >= 0)
        SetChecked(ptz, 58713 + unsigned(state.contrast), true);
    // The index is added to the id of the group's first item. A mode of 3 would already reach
    // 58697, the first brightness item, so the mode must stay within 0 to 2.
    if (state.mode >= 0)
        SetChecked(ptz, 58694 + unsigned(state.mode), true);
    if (state.brightness >= 0)
        SetChecked(ptz, 58697 + unsigned(state.brightness), true);
}

void FillDevicePages(MenuItem& pages, const CameraMenuState& state)
{
    pages.items.clear();
    if (state.sourceType == 1) {
        // A V4L2 device has no driver dialogs of its own: source and format
        // open the device's pages, and there is no compression dialog.
        pages.items.push_back(MenuItem::Command(32776, QStringLiteral("Video source...")));
        pages.items.push_back(MenuItem::Command(32777, QStringLiteral("Video format...")));
    } else if (state.sourceType == 2) {
        for (size_t n = 0; n < std::size(kDevicePages); ++n) {
            if (state.devicePages & (1u << n)) {
                pages.items.push_back(MenuItem::Command(
                    kDevicePages[n].id, QString::fromLatin1(kDevicePages[n].text)));
            }
        }
        // A Linux capture device streams one video output: the preview pin
        // has nothing to set up, so its item is shown grey with the reason.
        if (MenuItem* preview = pages.Find(kPreviewPinPage)) {
            preview->enabled = false;
            preview->tip = QStringLiteral("Linux capture devices have no separate preview output: "
                                          "the camera always uses the device's one video stream.");
        }
    }
    // A source type other than 1 and 2, or a capture graph with no page bits set, leaves the list
    // empty and the submenu grey.
    pages.enabled = !pages.items.empty();
}

} // namespace

QStringList PresetNames(const QString& presets)
{
    // The split gives one part more than there are line feeds: two terminated names give three
    // parts and an empty value gives one, so there is always a part for removeLast() to take.
    QStringList names = presets.split(u'\n');
    // The part after the last line feed is no name.
    names.removeLast();
    if (names.size() > kMaxPresets)
        names.resize(kMaxPresets);
    return names;
}

MenuItem CameraMenu(const CameraMenuState& state)
{
    MenuItem menu = zk::menus::LoadMenu(zk::menus::kCameraMenu)->items.front();
    // PTZ is the last submenu but one and the device pages are the last; an item added to the end
    // of the template would shift both. The reference stays valid because menu.items itself is not
    // resized below.
    MenuItem& ptz = menu.items[menu.items.size() - 2];
    if (state.ptz)
        FillPtz(ptz, state);
    FillDevicePages(menu.items.back(), state);

    // This text and the next name what a click will do, not the present state: a camera that is
    // recording gets the stop text.
    SetText(menu, 58500,
        zk::LoadString(state.manualRecording ? kIdsStopRecording : kIdsStartRecording));
    SetText(menu, 32798, zk::LoadString(state.enabled ? kIdsDisable : kIdsEnable));
    SetEnabled(menu, 32820, state.running && state.hasAudio);
    SetChecked(menu, 32820, state.liveAudio);
    // Compared with a tolerance because the zoom is a computed double; ZoomAt returns exactly 1.0
    // for the whole image.
    SetEnabled(menu, 32793, std::fabs(state.zoom - 1.0) > 0.01);
    SetEnabled(menu, 32773, state.cameraCount < kMaxCameras);
    SetEnabled(menu, 58473, state.started);
    SetEnabled(menu, 58500, state.started);
    SetChecked(menu, 58486, state.maximised || state.shownAlone);
    for (unsigned id : {58486u, 58485u, 1104u})
        SetEnabled(menu, id, state.desktopWindow);
    SetChecked(menu, 32792, state.desktopWindow);
    SetChecked(menu, 1104, state.topmost);
    SetChecked(menu, 32794, state.namesShown);
    SetChecked(menu, 32819, state.fullScreen);
    SetEnabled(menu, 32828, state.fullScreen);
    SetChecked(menu, 32828, state.liveCycle);
    SetChecked(menu, 32830, state.hideDisabled);
    // The bound keeps a stray value inside its own group: a factor of 9 would otherwise check
    // 32877, the first nup item. Factors 0 to 7 check 32868 to 32875.
    if (state.factor < 8)
        SetChecked(menu, 32868 + state.factor, true);
    if (state.nup < 3)
        SetChecked(menu, 32877 + state.nup, true);
    return menu;
}

} // namespace zk::camview
