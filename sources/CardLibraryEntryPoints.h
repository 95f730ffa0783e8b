#pragma once
// The entry points of the two optional capture-card libraries, as this
// program calls them. Both libraries are outside components found by name
// ("DS40xxSDK.dll" -> libDS40xxSDK.so, "PVPROP143N.DLL" -> libPVPROP143N.so);
// only these signatures and the results the callers rely on are fixed.

#include <cstdint>

extern "C" {

// DS-40xx compression cards. Channel handles are opaque pointers owned by the
// library; every result is an int.
using DsInitDSPsFn = int (*)();
using DsDeInitDSPsFn = int (*)();
using DsGetTotalDSPsFn = int (*)();
using DsChannelOpenFn = void* (*)(int channel);
using DsChannelCloseFn = int (*)(void* channel);
// `size` holds the buffer size on entry and the picture size on return; 0 is
// success.
using DsGetOriginalImageFn = int (*)(void* channel, uint8_t* buffer, uint32_t* size);
using DsGetVideoParaFn = int (*)(
    void* channel, int* videoStandard, int* brightness, int* contrast, int* saturation, int* hue);

// PV capture-card property library: each result is one byte, non-zero for
// success.
using PvInitPropertyFn = uint8_t (*)();
using PvUnInitPropertyFn = uint8_t (*)();
using PvSetVideoSourceFn = uint8_t (*)(int channel, int source);
using PvSelectVideoSwitchFn = uint8_t (*)(int channel, int videoSwitch);
using PvSetWDTFn = uint8_t (*)(int channel, int mode);
}
