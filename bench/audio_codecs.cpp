// Decoded samples per CPU-second of the G.726 decoder (each rate) and the
// G.711 expansions against libavcodec's adpcm_g726, pcm_alaw and pcm_mulaw
// decoders on the same bytes in this program, and the audio queue's BufferCB
// of 1 s of 48 kHz stereo against a memcpy of the same bytes. Figures are
// ratios (above 1: ours is faster); run it from a release build.

#include "camera/AGCB.h"
#include "sources/G711.h"
#include "sources/G726.h"

#include "BenchSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <functional>
#include <random>

namespace {

using zk::bench::ClockCpuSeconds;

constexpr size_t kPacketBytes = 1020; // whole codes at every rate

// CPU seconds of the best of `rounds` runs of `work`.
double BestCpu(int rounds, const std::function<void()>& work)
{
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const double begin = ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        work();
        best = std::min(best, ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - begin);
    }
    return best;
}

// libavcodec's decoder of `id` over `bytes` in packets; returns the samples.
size_t DecodeWithLibav(AVCodecID id, int bitsPerCode, const std::vector<uint8_t>& bytes)
{
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 8000;
    av_channel_layout_default(&context->ch_layout, 1);
    context->bits_per_coded_sample = bitsPerCode;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return 0;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    size_t samples = 0;
    for (size_t at = 0; at < bytes.size(); at += kPacketBytes) {
        packet->data = const_cast<uint8_t*>(bytes.data() + at);
        packet->size = int(std::min(kPacketBytes, bytes.size() - at));
        avcodec_send_packet(context, packet);
        while (avcodec_receive_frame(context, frame) == 0)
            samples += size_t(frame->nb_samples);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return samples;
}

void Report(const char* name, size_t oursSamples, double oursCpu, size_t theirSamples,
    double theirCpu, double target)
{
    const double ours = double(oursSamples) / oursCpu;
    const double theirs = double(theirSamples) / theirCpu;
    std::printf(
        "%-22s ours %8.1f Msamples/s  libavcodec %8.1f Msamples/s  ratio %.2f (target %.1f)\n",
        name, ours / 1e6, theirs / 1e6, ours / theirs, target);
}

} // namespace

int main()
{
    std::mt19937 random(49);
    std::vector<uint8_t> bytes(size_t(zk::bench::Scaled(8 * 1024, 256)) * 1020);
    for (auto& b : bytes)
        b = uint8_t(random());
    std::vector<int16_t> out(bytes.size() * 4);

    for (int bits = 2; bits <= 5; ++bits) {
        size_t ours = 0;
        const double oursCpu = BestCpu(zk::bench::Scaled(3, 1), [&] {
            G726State state;
            G726InitForRate(bits * 8000, state);
            ours = 0;
            for (size_t at = 0; at < bytes.size(); at += kPacketBytes) {
                const size_t n = std::min(kPacketBytes, bytes.size() - at);
                ours += G726DecodeBuffer(state, bytes.data() + at, n, out.data(), out.size() * 2)
                    / 2;
            }
        });
        size_t theirs = 0;
        const double theirCpu = BestCpu(zk::bench::Scaled(3, 1),
            [&] { theirs = DecodeWithLibav(AV_CODEC_ID_ADPCM_G726, bits, bytes); });
        char name[32];
        std::snprintf(name, sizeof name, "G.726 %d kbit/s", bits * 8);
        Report(name, ours, oursCpu, theirs, theirCpu, 0.8);
    }

    const struct {
        const char* name;
        AVCodecID id;
        void (*expand)(const uint8_t*, size_t, int16_t*);
    } laws[] = {
        {"G.711 A-law", AV_CODEC_ID_PCM_ALAW, ExpandALaw},
        {"G.711 mu-law", AV_CODEC_ID_PCM_MULAW, ExpandMuLaw},
    };
    for (const auto& law : laws) {
        const double oursCpu = BestCpu(zk::bench::Scaled(5, 1), [&] {
            for (size_t at = 0; at < bytes.size(); at += kPacketBytes)
                law.expand(
                    bytes.data() + at, std::min(kPacketBytes, bytes.size() - at), out.data() + at);
        });
        size_t theirs = 0;
        const double theirCpu = BestCpu(5, [&] { theirs = DecodeWithLibav(law.id, 8, bytes); });
        Report(law.name, bytes.size(), oursCpu, theirs, theirCpu, 1.0);
    }

    // BufferCB of 1 s of 48 kHz stereo (five blocks), the clock moving on a
    // second per call so that nothing is ahead.
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = 48000;
    format.wBitsPerSample = 16;
    zk::TestClock clock;
    AGCB queue(&clock);
    queue.Reset(&format);
    std::vector<uint8_t> second(192000, 0x21);
    std::vector<uint8_t> copy(second.size());
    const int kCalls = zk::bench::Scaled(2000, 200);
    constexpr int kBatch = 20;
    // The first call sets the stream start; made before the clock moves on
    // so that no later call is ahead of it.
    queue.BufferCB(-1.0, second.data(), long(second.size()));
    while (queue.Pop(nullptr)) { }
    // Kept up with: after each call the blocks are taken, as the camera thread
    // takes them, so the queue writes the same five block places each call as
    // the memcpy writes the same bytes. The takes (five Pop calls) are timed
    // with BufferCB.
    double keptUpCpu = 0;
    for (int i = 0; i < kCalls; i += kBatch) {
        clock.Advance(kBatch * 1000);
        const double begin = ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int j = 0; j < kBatch; ++j) {
            queue.BufferCB(-1.0, second.data(), long(second.size()));
            while (queue.Pop(nullptr)) { }
        }
        keptUpCpu += ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - begin;
    }
    // Behind: 20 calls (100 blocks) held before they are taken, untimed, so
    // that the copies land in block places long out of the cache.
    double behindCpu = 0;
    for (int i = 0; i < kCalls; i += kBatch) {
        clock.Advance(kBatch * 1000);
        const double begin = ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int j = 0; j < kBatch; ++j)
            queue.BufferCB(-1.0, second.data(), long(second.size()));
        behindCpu += ClockCpuSeconds(CLOCK_THREAD_CPUTIME_ID) - begin;
        while (queue.Pop(nullptr)) { }
    }
    // The reference: a memcpy of the same bytes into the same warm buffer.
    const double copyCpu = BestCpu(1, [&] {
        for (int i = 0; i < kCalls; ++i) {
            std::memcpy(copy.data(), second.data(), second.size());
            asm volatile("" : : "r"(copy.data()) : "memory");
        }
    });
    // The same copies into 100 block places in turn: the memory the queue
    // writes when it is behind.
    const size_t blockBytes = second.size() / 5;
    constexpr size_t kPlaces = size_t(kBatch) * 5;
    std::vector<uint8_t> places(blockBytes * kPlaces);
    size_t place = 0;
    const double placedCpu = BestCpu(1, [&] {
        for (int i = 0; i < kCalls; ++i) {
            for (size_t at = 0; at < second.size(); at += blockBytes) {
                std::memcpy(places.data() + place * blockBytes, second.data() + at, blockBytes);
                place = (place + 1) % kPlaces;
            }
            asm volatile("" : : "r"(places.data()) : "memory");
        }
    });
    std::printf("BufferCB 1 s 48k stereo, kept up: %.1f us per call; memcpy %.1f us: %.2fx memcpy "
                "(target <= 2.0)\n",
        keptUpCpu / kCalls * 1e6, copyCpu / kCalls * 1e6, keptUpCpu / copyCpu);
    std::printf("BufferCB 1 s 48k stereo, 100 blocks behind: %.1f us per call: %.2fx memcpy; "
                "memcpy into 100 block places %.1f us: %.2fx\n",
        behindCpu / kCalls * 1e6, behindCpu / copyCpu, placedCpu / kCalls * 1e6,
        behindCpu / placedCpu);
    const AGCB::Counters counters = queue.GetCounters();
    return counters.bytesNotQueued == 0 && counters.bytesDropped == 0 ? 0 : 1;
}
