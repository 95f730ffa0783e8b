#pragma once
// CPvPropertyDll: the binding of the PV capture cards' property library
// ("PVPROP143N.DLL"), one per camera. The capture graph of a PV card loads it
// at graph open, selects the card's video source and switch, sets the
// watchdog after each run and stop, and lets it go at graph release.
//
// Threading: used by the camera's worker thread only.

#include "sources/LazyEntryPoint.h"

#include <cstdint>

class CPvPropertyDll : public CDllHolder {
public:
    // The constants passed to the library.
    static constexpr int kVideoSource = 8;
    static constexpr int kVideoSwitch = 0;
    static constexpr int kWatchdogRunning = 0;
    static constexpr int kWatchdogStopped = 2;

    // Counts a reference; the first one loads the library and returns whether
    // it loaded. Later references return false without loading.
    bool Load();
    void Release() override;

    // Each returns the library's byte (non-zero for success); 0 when unbound.
    uint8_t InitProperty();
    uint8_t UnInitProperty();
    uint8_t SetVideoSource(int channel, int source);
    uint8_t SelectVideoSwitch(int channel, int videoSwitch);
    uint8_t SetWDT(int channel, int mode);

private:
    LazyEntryPoint m_initProperty {"PV_InitProperty"};
    LazyEntryPoint m_unInitProperty {"PV_UnInitProperty"};
    LazyEntryPoint m_setVideoSource {"PV_SetVideoSource"};
    LazyEntryPoint m_selectVideoSwitch {"PV_SelectVideoSwitch"};
    LazyEntryPoint m_setWdt {"PV_SetWDT"};
};
