// The codec layer's H.264 decoder with each picture converted to BGRA, as the
// program's clip readers do, for the benchmarks' bare reference loops.
#pragma once

#include "platform/sync/Sync.h"
#include "recording/ClipFrameReader.h"
#include "recording/CodecLayer.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

namespace zk::bench {

class BgraDecoder {
public:
    BgraDecoder(int width, int height)
        : m_decoder(
            codec::OpenVideoDecoder(width, m_codecLock, codec::CodecId::H264, nullptr, 0, height))
    {
    }
    ~BgraDecoder()
    {
        sws_freeContext(m_converter);
        codec::CloseDecoder(m_codecLock, m_decoder);
    }
    BgraDecoder(const BgraDecoder&) = delete;
    BgraDecoder& operator=(const BgraDecoder&) = delete;

    // Decodes one access unit; true when it gave a picture, converted into
    // `picture` (width x height x 4 bytes).
    bool Decode(const std::vector<uint8_t>& packet, uint8_t* picture)
    {
        int got = 0;
        codec::DecodeVideoPacket(int(packet.size()), packet.data(), m_decoder, &got);
        return got && SUCCEEDED(clip::ConvertToBgra(&m_converter, m_decoder->frame, picture, true));
    }

private:
    RecursiveMutex m_codecLock;
    codec::DecoderInstance* m_decoder;
    SwsContext* m_converter = nullptr;
};

} // namespace zk::bench
