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
    return true;
}

const uint8_t* AacDecoder::Decode(const uint8_t* unit, int length, int& bytes)
{
    bytes = 0;
    if (!m_handle || length <= 0)
        return nullptr;
    NeAACDecFrameInfo info {};
    void* samples = NeAACDecDecode(NeAACDecHandle(m_handle), &info,
        const_cast<unsigned char*>(unit), (unsigned long)length);
    if (!samples || info.error != 0 || info.samples == 0)
        return nullptr;
    if (info.channels > 0)
        m_channels = info.channels;
    if (info.samplerate > 0)
        m_rate = int(info.samplerate);
    bytes = int(info.samples * 2);
    return static_cast<const uint8_t*>(samples);
}
