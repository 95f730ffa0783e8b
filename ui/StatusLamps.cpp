/*
 * Folds the shared status bytes into one set of lamps and writes two of them back for the tray.
 */
#include "ui/StatusLamps.h"

#include "app/SharedStatusBlock.h"
#include "remote/AltThread.h"

StatusLampSet ComputeStatusLamps(
    const SharedStatusBlock& block, std::span<const CameraStatus* const> cameraSlots)
{
    StatusLampSet lamps {};
    // This lamp has two sources: a running FTP backup lights it even with no camera posting.
    lamps[kLampPosting] = LoadShared(block.ftpBackupRunning) != 0;
    for (const CameraStatus* slot : cameraSlots) {
        if (!slot)
            continue;
        const auto on
            = [slot](int indicator) { return LoadShared(slot->alertActivity[indicator]) != 0; };
        // Each lamp is or-ed with its earlier value, so one active camera lights it and a later
        // idle one cannot put it out.
        lamps[kLampPhone] = lamps[kLampPhone] || on(kAlertPhoneActive);
        lamps[kLampPosting] = lamps[kLampPosting] || LoadShared(slot->postingActivity) != 0;
        lamps[kLampMessenger] = lamps[kLampMessenger] || on(kAlertImActive);
        lamps[kLampSound] = lamps[kLampSound] || on(kAlertSoundActive);
        // SMS has no lamp of its own and shares this one.
        lamps[kLampEmail] = lamps[kLampEmail] || on(kAlertEmailActive) || on(kAlertSmsActive);
        lamps[kLampRecording] = lamps[kLampRecording] || LoadShared(slot->recording) != 0;
        lamps[kLampMotion] = lamps[kLampMotion] || LoadShared(slot->triggered) != 0;
    }
    lamps[kLampRemoteViewers] = LoadShared(block.remoteActive) != 0;
    lamps[kLampMessages] = LoadShared(block.logAlertCount) != 0;
    return lamps;
}

void StoreTrayLamps(SharedStatusBlock& block, const StatusLampSet& lamps)
{
    // Stored as exactly 0 or 1.
    StoreShared(block.anyMotion, uint8_t(lamps[kLampMotion] ? 1 : 0));
    StoreShared(block.remoteActivePainted, uint8_t(lamps[kLampRemoteViewers] ? 1 : 0));
}
