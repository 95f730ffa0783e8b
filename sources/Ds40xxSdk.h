#pragma once
// CDs40xxSdk: the binding of the DS-40xx compression cards' library
// ("DS40xxSDK.dll"). The layout window initialises it once when it is created
// and closes it when it is destroyed; the pacing threads of capture-card
// cameras pull each channel's raw pictures through GetImage. Without the
// library (or its cards) every call reports no picture and nothing is logged.
//
// Threading: Init and Close run on the GUI thread; GetImage and
// GetOriginalImage may run on several threads at once while the binding is
// initialised.

#include "sources/LazyEntryPoint.h"

#include <array>
#include <atomic>
#include <cstdint>

class CDs40xxSdk : public CDllHolder {
public:
    // At most this many DSPs (channels) are handled, whatever the library
    // reports.
    static constexpr int kMaxDsps = 64;
    // The picture buffer the pacing thread pulls into.
    static constexpr uint32_t kPictureBufferBytes = 0xC6000;

    CDs40xxSdk() = default;
    ~CDs40xxSdk() override;

    // Only the first call of an object does anything: loads the library,
    // initialises the DSPs and opens one channel per DSP. True when the cards
    // are ready.
    bool Init();
    // Closes the opened channels and the DSPs; later calls do nothing.
    void Close();

    bool IsOpen() const { return m_initialised.load(std::memory_order_acquire); }
    // The channels opened by Init.
    int ChannelCount() const { return IsOpen() ? m_channelCount : 0; }
    // The video standard GetVideoPara reported for a channel.
    int VideoStandard(int channel) const;

    // The library call (0 on success); 0 when unbound.
    int GetOriginalImage(void* channelHandle, uint8_t* buffer, uint32_t* size);
    // A picture of channel `channel` (0 based): true when the library
    // delivered one. False without a call for a channel that was not opened.
    bool GetImage(int channel, uint8_t* buffer, uint32_t* size);

    void Release() override;

private:
    int TotalDsps();

    LazyEntryPoint m_initDsps {"InitDSPs"};
    LazyEntryPoint m_deInitDsps {"DeInitDSPs"};
    LazyEntryPoint m_getTotalDsps {"GetTotalDSPs"};
    LazyEntryPoint m_channelOpen {"ChannelOpen"};
    LazyEntryPoint m_channelClose {"ChannelClose"};
    LazyEntryPoint m_getOriginalImage {"GetOriginalImage"};
    LazyEntryPoint m_getVideoPara {"GetVideoPara"};

    std::atomic<bool> m_initialised {false};
    // InitDSPs succeeded and DeInitDSPs is still owed.
    bool m_dspsUp = false;
    int m_channelCount = 0;
    std::array<int32_t, kMaxDsps> m_channelFlags {};
    std::array<int32_t, kMaxDsps> m_channelStates {};
    std::array<void*, kMaxDsps> m_handles {};
    std::array<int32_t, kMaxDsps> m_videoStandards {};
};
