#pragma once
// The nine activity lamps of the status bar, worked out from the shared
// status block and the status slots of the cameras in the layout. The main
// window's heartbeat stores lamps 6 and 7 in the block's alert and
// remote-viewer bytes (the tray icon's facts) and the status bar draws the
// same answer, so both agree whether or not the window is painted.
//
// Threading: any thread; the slots are read with relaxed loads.

#include <array>
#include <span>

struct CameraStatus;
struct SharedStatusBlock;

enum StatusLamp : int {
    kLampPhone = 0,
    kLampPosting = 1,
    kLampMessenger = 2,
    kLampSound = 3,
    kLampEmail = 4,
    kLampRecording = 5,
    kLampMotion = 6,
    kLampRemoteViewers = 7,
    kLampMessages = 8,
    kLampCount = 9,
};

using StatusLampSet = std::array<bool, kLampCount>;

// The lamps lit by `block` and the cameras' `cameraSlots` (null entries are
// cameras without a slot and count for nothing).
StatusLampSet ComputeStatusLamps(
    const SharedStatusBlock& block, std::span<const CameraStatus* const> cameraSlots);

// Stores lamp 6 in the alert byte (anyMotion) and lamp 7 in the
// remote-viewer byte (remoteActivePainted).
void StoreTrayLamps(SharedStatusBlock& block, const StatusLampSet& lamps);
