#pragma once
// How the program opens its two property sheets without the lower layers
// seeing the dialogs: a caller fills a request record and hands it to the
// runner that main() installs from dialogs/ (tests install fakes). With no
// runner installed a request ends as if cancelled.
//
// Threading: GUI thread only.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

class CCameraWnd;
class ILayoutWnd;
class QWidget;

// Results of the camera sheet.
constexpr int kSheetIdOk = 1;
constexpr int kSheetIdCancel = 2;
// A camera file was imported into "Cameras\<new name>".
constexpr int kSheetImported = 58910;

// The name and short name of one camera of the layout's list.
struct CameraNames {
    QString name;
    QString shortName;
};

// One opening of the camera sheet. The caller fills everything above
// `newName`'s results; the sheet leaves the edited names in place.
struct CameraSheetRequest {
    // The camera being edited; none while a camera is being added.
    CCameraWnd* camera = nullptr;
    QWidget* parent = nullptr;
    // The camera's key "Cameras\<key name>"; the sheet never changes it.
    QString keyName;
    // As edited: an empty new name after kSheetIdOk asks for deletion.
    QString newName;
    QString shortName;
    // Every other camera's names, taken under the camera-list semaphore when
    // the request was made.
    std::vector<CameraNames> otherCameras;
    // The layout's camera group names without group 0 (the built-in group of
    // all streamed cameras).
    QStringList groups;
    // Whether the capture-card library is loaded (its cards are offered).
    bool captureCardSdkOpen = false;
};

using CameraSheetRunner = std::function<int(CameraSheetRequest& request)>;
// Runs the options sheet opened on tab `startPage`; kSheetIdOk or
// kSheetIdCancel.
using OptionsSheetRunner = std::function<int(int startPage, QWidget* parent)>;

void SetCameraSheetRunner(CameraSheetRunner runner);
void SetOptionsSheetRunner(OptionsSheetRunner runner);
int RunCameraSheet(CameraSheetRequest& request);
int RunOptionsSheet(int startPage, QWidget* parent);

// Fills the snapshot members of `request` from the layout's lists under its
// camera-list semaphore: every camera but `own`, and the group names.
// Returns false (the lists left empty) when the semaphore could not be had
// within `waitMs`.
using CameraNamesOf = std::function<CameraNames(const CCameraWnd* camera)>;
bool SnapshotLayoutNames(ILayoutWnd& layout, const CCameraWnd* own, const CameraNamesOf& namesOf,
    CameraSheetRequest& request, uint32_t waitMs);
