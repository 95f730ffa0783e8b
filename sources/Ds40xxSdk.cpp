#include "sources/Ds40xxSdk.h"

#include "sources/CardLibraryEntryPoints.h"

#include <algorithm>

CDs40xxSdk::~CDs40xxSdk()
{
    Close();
}

int CDs40xxSdk::TotalDsps()
{
    return std::clamp(m_getTotalDsps.Call<DsGetTotalDSPsFn>(*this), 0, kMaxDsps);
}

bool CDs40xxSdk::Init()
{
    SetName("DS40xxSDK.dll");
    // Only the reference that loads the library goes on; a later call leaves
    // the cards of the first one working.
    if (!AddRef())
        return false;
    m_initialised.store(false, std::memory_order_release);
    if (m_initDsps.Call<DsInitDSPsFn>(*this) <= 0)
        return false;
    m_dspsUp = true;
    for (int k = 0; k < TotalDsps(); ++k) {
        m_channelFlags[size_t(k)] = 1;
        m_channelStates[size_t(k)] = 0;
    }
    int opened = 0;
    for (; opened < TotalDsps(); ++opened)
        m_handles[size_t(opened)] = m_channelOpen.Call<DsChannelOpenFn>(*this, opened);
    m_channelCount = opened;
    for (int i = 0; i < TotalDsps() && i < opened; ++i) {
        int brightness = 0, contrast = 0, saturation = 0, hue = 0;
        m_getVideoPara.Call<DsGetVideoParaFn>(*this, m_handles[size_t(i)],
            &m_videoStandards[size_t(i)], &brightness, &contrast, &saturation, &hue);
    }
    m_initialised.store(true, std::memory_order_release);
    return true;
}

void CDs40xxSdk::Close()
{
    m_initialised.store(false, std::memory_order_release);
    // Only what Init opened is closed, and only once: the layout closes the
    // binding before its destructor closes it again.
    for (int i = 0; i < m_channelCount; ++i) {
        m_channelClose.Call<DsChannelCloseFn>(*this, m_handles[size_t(i)]);
        m_handles[size_t(i)] = nullptr;
    }
    m_channelCount = 0;
    if (m_dspsUp) {
        m_deInitDsps.Call<DsDeInitDSPsFn>(*this);
        m_dspsUp = false;
    }
}

void CDs40xxSdk::Release()
{
    CDllHolder::Release();
    if (!IsLoaded()) {
        for (LazyEntryPoint* entry : {&m_initDsps, &m_deInitDsps, &m_getTotalDsps, &m_channelOpen,
                 &m_channelClose, &m_getOriginalImage, &m_getVideoPara})
            entry->Forget();
    }
}

int CDs40xxSdk::VideoStandard(int channel) const
{
    return channel >= 0 && channel < ChannelCount() ? m_videoStandards[size_t(channel)] : 0;
}

int CDs40xxSdk::GetOriginalImage(void* channelHandle, uint8_t* buffer, uint32_t* size)
{
    return m_getOriginalImage.Call<DsGetOriginalImageFn>(*this, channelHandle, buffer, size);
}

bool CDs40xxSdk::GetImage(int channel, uint8_t* buffer, uint32_t* size)
{
    if (!IsOpen() || channel < 0 || channel >= m_channelCount)
        return false;
    // GetOriginalImage returns 0 for success, and also when the export is
    // missing: a missing export must not read as a picture.
    if (!m_getOriginalImage.Resolve(*this))
        return false;
    return GetOriginalImage(m_handles[size_t(channel)], buffer, size) == 0;
}
