#pragma once
// What the stream-state tests against the fake cameras of tests/peers share:
// a hand-off that decodes and counts the pictures, a media layer that counts
// decoded pictures, payloads made by ffmpeg, the peers' JSON-lines logs and
// the little-endian values of the cameras' binary headers.

#include "sources/IpCamSocket.h"
#include "sources/JpegHandOff.h"

#include "tests/support/FfmpegFixtures.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zk::test {

// A 32-bit value as the cameras' binary headers carry it, low byte first.
inline QByteArray Le32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

// Decodes each JPEG and counts the 320x240 pictures; keeps whether the last
// one's top half is bright (pictures reach the ring bottom row first) and how
// many bytes of sound came.
class PeerPictureHandOff final : public JpegHandOff {
public:
    PeerPictureHandOff()
        : m_decoder(JpegRingTarget {
              [](long, const SlotFill&, const SlotSource&) { return SlotFillResult::NoSlot; },
              [this](uint8_t* pixels, long length) {
                  const int rowBytes = 320 * 4;
                  if (length != 320 * 240 * 4)
                      return;
                  upright = pixels[0] < 64 && pixels[(length - rowBytes) + 4] > 192;
                  ++pictures;
              },
              {}, [this](uint8_t*, long length) { audioBytes += length; }})
    {
    }
    JpegHandOffResult Deliver(QByteArrayView jpeg, const JpegHandOffOptions& o, QSize& size) override
    {
        return m_decoder.Deliver(jpeg, o, size);
    }
    void DeliverAudio(uint8_t* pcm, long length) override { m_decoder.DeliverAudio(pcm, length); }
    std::atomic<int> pictures {0};
    std::atomic<bool> upright {false};
    std::atomic<long> audioBytes {0};

private:
    DecodingJpegHandOff m_decoder;
};

// The codec layer's media, counting the decoded pictures and keeping the
// last one's size.
inline std::unique_ptr<IIpCamMedia> DecodingMedia(std::atomic<int>& decoded, QSize& decodedSize)
{
    return MakeCodecLayerMedia({[](int) { return true; }, [&decoded, &decodedSize](const AVFrame* f) {
                                    decodedSize = QSize(f->width, f->height);
                                    ++decoded;
                                }});
}

// Runs ffmpeg quietly; with oneThread, one encoder thread (the payloads are
// small and the machine is shared). The output path is the last argument.
inline bool RunFfmpeg(const QStringList& a, bool oneThread)
{
    QStringList args = a;
    if (oneThread) {
        args.insert(args.size() - 1, "-threads");
        args.insert(args.size() - 1, "1");
    }
    return MakeFfmpegFixture(args, [&] {
        return QProcess::execute("ffmpeg", QStringList {"-v", "error", "-y"} + args) == 0;
    });
}

// ffmpeg inputs of the payloads: two seconds of a tone, one of a test picture.
inline QStringList SineInput()
{
    return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "2", "-ac", "1"};
}
inline QStringList TestVideoInput()
{
    return {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "1"};
}

// A peer's log: one JSON object a line.
inline std::vector<QJsonObject> ReadJsonLines(const QString& path)
{
    std::vector<QJsonObject> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            out.push_back(QJsonDocument::fromJson(line).object());
    }
    return out;
}

} // namespace zk::test
