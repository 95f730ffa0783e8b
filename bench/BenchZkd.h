// A zkd clip of an H.264 stream's access units, one video record each, for
// the benchmarks that read zkd clips.
#pragma once

#include "platform/media/Bitmap.h"
#include "recording/ZkdFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QString>

#include <cstdint>
#include <fstream>
#include <vector>

namespace zk::bench {

// Demuxes a raw H.264 file with libavformat and writes its packets to path as a zkd clip. The same
// packets are returned in memory, with entry i of packets and keys describing record i of the
// clip.
struct ZkdClip {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<bool> keys;
};

// A zkd of the H.264 stream's access units, one video record each.
inline ZkdClip WriteZkd(const QString& h264, const QString& path, int width, int height, int fps)
{
    ZkdClip clip;
    AVFormatContext* format = nullptr;
    avformat_open_input(&format, h264.toUtf8().constData(), nullptr, nullptr);
    avformat_find_stream_info(format, nullptr);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        // The bytes are copied because the unref below releases the packet's data before the next
        // read.
        clip.packets.emplace_back(packet->data, packet->data + packet->size);
        clip.keys.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);

    BITMAPINFOHEADER video = MakeRgb32Header(width, height);
    video.biBitCount = 24;
    video.biCompression = zkd::FourCc("H264");
    const auto block = zkd::EncodeBitmapInfoHeader(video);
    auto start = zkd::EncodeClipStart(1000000 / fps, std::nullopt, block).value();
    // EncodeRecord takes the parsed clip, so the start just encoded is parsed back.
    const auto info = zkd::ParseZkdClip(start, int64_t(start.size())).clip.value();
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(start.data()), std::streamsize(start.size()));
    for (size_t i = 0; i < clip.packets.size(); ++i) {
        // Times are milliseconds taken from the index, not summed, so rounding does not build up:
        // at 30 fps the records get 0, 33, 66, 100.
        const auto header = zkd::EncodeRecord(info, clip.keys[i] ? zkd::kFlagKeyFrame : 0,
            uint32_t(i * 1000 / fps), int64_t(clip.packets[i].size()))
                                .value();
        // Each record is its 16 header bytes followed directly by the packet.
        out.write(reinterpret_cast<const char*>(header.data()), 16);
        out.write(reinterpret_cast<const char*>(clip.packets[i].data()),
            std::streamsize(clip.packets[i].size()));
    }
    return clip;
}

} // namespace zk::bench
