#pragma once
// AAC access units from network cameras decoded with FAAD2 into 16-bit PCM.
// One connection's object; one thread at a time.

#include <QByteArrayView>

#include <cstdint>
#include <memory>

class AacDecoder {
public:
    AacDecoder();
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

    // Opens the decoder for an AudioSpecificConfig. False when FAAD2 refuses it.
    bool Open(QByteArrayView config);
    bool IsOpen() const { return m_handle != nullptr; }
    int Rate() const { return m_rate; }
    int Channels() const { return m_channels; }
    // Decodes one access unit. The PCM stays valid until the next call;
    // `bytes` is 0 on an error or when no samples came out.
    const uint8_t* Decode(const uint8_t* unit, int length, int& bytes);

private:
    void* m_handle = nullptr;
    int m_rate = 0;
    int m_channels = 0;
    int m_configChannels = 0; // 0: not known
};
