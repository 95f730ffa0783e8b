#include "sources/AacDecoder.h"

#include <neaacdec.h>

#include <utility>
#include <vector>

AacDecoder::AacDecoder() = default;

AacDecoder::~AacDecoder()
{
    if (m_handle)
        NeAACDecClose(NeAACDecHandle(m_handle));
}

bool AacDecoder::Open(QByteArrayView config)
{
    if (m_handle)
        NeAACDecClose(NeAACDecHandle(std::exchange(m_handle, nullptr)));
    NeAACDecHandle handle = NeAACDecOpen();
    if (!handle)
        return false;
    NeAACDecConfigurationPtr settings = NeAACDecGetCurrentConfiguration(handle);
    settings->outputFormat = FAAD_FMT_16BIT;
    NeAACDecSetConfiguration(handle, settings);
    unsigned long rate = 0;
    unsigned char channels = 0;
    // FAAD2 reads the config without a const qualifier but does not change it.
    std::vector<unsigned char> copy(config.begin(), config.end());
    if (copy.empty()
        || NeAACDecInit2(handle, copy.data(), (unsigned long)copy.size(), &rate, &channels) < 0) {
        NeAACDecClose(handle);
        return false;
    }
    m_handle = handle;
    m_rate = int(rate);
    m_channels = channels;
    // The configuration's own channel count: 4 bits after the object type (5)
    // and the rate index (4, or 4 + 24 for an explicit rate).
    m_configChannels = 0;
    if (copy.size() >= 2) {
        const uint32_t bits = uint32_t(copy[0]) << 24 | uint32_t(copy[1]) << 16
            | (copy.size() > 2 ? uint32_t(copy[2]) << 8 : 0) | (copy.size() > 3 ? copy[3] : 0);
        const uint32_t rateIndex = (bits >> 23) & 0x0F;
        if (rateIndex != 15)
            m_configChannels = int((bits >> 19) & 0x0F);
    }
    return true;
}

const uint8_t* AacDecoder::Decode(const uint8_t* unit, int length, int& bytes)
{
    bytes = 0;
    if (!m_handle || length <= 0)
        return nullptr;
    NeAACDecFrameInfo info {};
    void* samples = NeAACDecDecode(
        NeAACDecHandle(m_handle), &info, const_cast<unsigned char*>(unit), (unsigned long)length);
    if (!samples || info.error != 0 || info.samples == 0)
        return nullptr;
    if (info.samplerate > 0)
        m_rate = int(info.samplerate);
    auto* pcm = static_cast<int16_t*>(samples);
    bytes = int(info.samples * 2);
    // FAAD2 gives mono streams as two equal channels (for parametric
    // stereo): mono they were sent, mono they stay.
    if (m_configChannels == 1 && info.channels == 2) {
        const unsigned long frames = info.samples / 2;
        for (unsigned long i = 0; i < frames; ++i)
            pcm[i] = pcm[2 * i];
        bytes = int(frames * 2);
        m_channels = 1;
    } else if (info.channels > 0) {
        m_channels = info.channels;
    }
    return reinterpret_cast<const uint8_t*>(pcm);
}
