// Trim/export of a zkd clip to AVI (every frame and audio block copied, the
// whole clip selected) in MB/s of the source, against a plain read/write copy
// of the same file in the same run: at least 0.7x.
//
// Each round times both, in turns first, each writing a file that does not
// exist yet (the outputs of the round before are removed untimed), and the
// figure is the median of the rounds' ratios: the disk is shared, and a
// burst of writeback from elsewhere slows whichever of the two runs then.

#include "BenchSupport.h"

#include "recording/TrimExport.h"
#include "recording/ZkdFormat.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace zk;
using zk::bench::Seconds;

namespace {

// A frame adds 40000 + 534 payload bytes and two 16-byte headers, 40566 in all, so 6000 frames
// make a clip of about 243 MB.
const int kFrames = zk::bench::Scaled(6000, 600); // 200 s at 30 fps
constexpr int kFrameBytes = 40000;
const int kRounds = zk::bench::Scaled(7, 1);

// Writes the clip's start block, then for every frame one video record followed by one audio
// record. The result becomes the source of both timed copies.
bool WriteClip(const QString& path)
{
    zkd::BitmapInfoHeader video {};
    video.biSize = 40;
    video.biWidth = 1280;
    video.biHeight = 720;
    video.biPlanes = 1;
    video.biBitCount = 24;
    video.biCompression = zkd::FourCc("MJPG");
    const auto block = zkd::EncodeBitmapInfoHeader(video);
    // 16-bit mono PCM at 16000 bytes a second; a thirtieth of that is 533.3 bytes, hence the
    // 534-byte audio blocks below, which hold 267 whole samples.
    const zkd::WaveFormatEx pcm {1, 1, 8000, 16000, 2, 16, 18};
    auto start = zkd::EncodeClipStart(33333, pcm, std::vector<uint8_t>(block.begin(), block.end()));
    if (!start)
        return false;
    // The start block is parsed back because EncodeRecord needs the parsed clip, which keeps the
    // record headers consistent with the start already encoded.
    const auto clip = zkd::ParseZkdClip(*start, int64_t(start->size())).clip;
    QFile file(path);
    if (!clip || !file.open(QIODevice::WriteOnly))
        return false;
    file.write(reinterpret_cast<const char*>(start->data()), qint64(start->size()));
    std::vector<uint8_t> frame(kFrameBytes);
    std::vector<uint8_t> audio(534, 0);
    for (int i = 0; i < kFrames; ++i) {
        // Shifts the pattern by one per frame, so neighbours differ: frame 0 begins 0, 31, 62 and
        // frame 1 begins 1, 32, 63. It is filler, not a JPEG picture.
        for (size_t k = 0; k < frame.size(); ++k)
            frame[k] = uint8_t(k * 31 + size_t(i));
        // Frame 0 carries both flags, frames 30, 60 and so on only bit 1, and the rest none.
        const uint32_t flags = (i == 0 ? zkd::kFlagFirstOfRun : 0) | (i % 30 == 0 ? 1u : 0u);
        const auto header = zkd::EncodeRecord(*clip, flags, uint32_t(i * 33), int64_t(frame.size()));
        const auto audioHeader = zkd::EncodeRecord(*clip, zkd::kFlagAudio, 0, int64_t(audio.size()));
        if (!header || !audioHeader)
            return false;
        file.write(reinterpret_cast<const char*>(header->data()), 16);
        file.write(reinterpret_cast<const char*>(frame.data()), qint64(frame.size()));
        file.write(reinterpret_cast<const char*>(audioHeader->data()), 16);
        file.write(reinterpret_cast<const char*>(audio.data()), qint64(audio.size()));
    }
    return file.flush();
}

// The reference copy: 1 MiB blocks through bare system calls, with no sync to disk at the end.
bool PlainCopy(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buffer(1 << 20);
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        // Zero is the end of the file and means success; a negative count is a read error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A short write counts as failure and is not resumed.
        ok = ::write(out, buffer.data(), size_t(n)) == n;
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

// Takes a copy, so the caller's rounds keep their order. The list must not be empty; seven values
// give index 3, the middle one.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("a.zkd"));
    if (!dir.isValid() || !WriteClip(clip)) {
        std::fprintf(stderr, "cannot write the clip\n");
        return 1;
    }
    // Both rates divide this source size, so their ratio is simply copy time over trim time.
    const double megabytes = double(QFile(clip).size()) / 1e6;
    const QString copyPath = dir.filePath(QStringLiteral("copy.zkd"));
    const QString aviPath = dir.filePath(QStringLiteral("a_1.avi"));
    const auto timeCopy = [&]() -> double {
        const auto begin = zk::bench::Clock::now();
        if (!PlainCopy(clip, copyPath))
            return -1;
        return megabytes / Seconds(begin);
    };
    const auto timeTrim = [&]() -> double {
        trim::TrimRequest request;
        request.clipPath = clip;
        request.outputPath = aviPath;
        request.first = 0;
        request.last = 10000;
        request.registryRoot = dir.filePath(QStringLiteral("registry.db"));
        trim::TrimExportJob job(request, [](const QString& text) {
            std::fprintf(stderr, "%s\n", qPrintable(text));
        });
        // The clock starts after the job is built, so only Run is measured.
        const auto begin = zk::bench::Clock::now();
        if (!job.Run())
            return -1;
        return megabytes / Seconds(begin);
    };
    std::vector<double> trim, copy, ratios;
    for (int round = 0; round < kRounds; ++round) {
        QFile::remove(copyPath);
        QFile::remove(aviPath);
        double t, c;
        // Even rounds copy first and odd rounds trim first, so neither side always gets the same
        // place.
        if (round % 2 == 0) {
            c = timeCopy();
            t = timeTrim();
        } else {
            t = timeTrim();
            c = timeCopy();
        }
        // A failed run returns -1 and ends the benchmark with status 1.
        if (t <= 0 || c <= 0)
            return 1;
        trim.push_back(t);
        copy.push_back(c);
        // Pairing within the round lets a slowdown that hits both cancel out: 350 against 500 MB/s
        // gives 0.7, just as 700 against 1000 does.
        ratios.push_back(t / c);
    }
    const double ratio = Median(ratios);
    std::printf("trim zkd->avi %.0f MB/s, plain copy %.0f MB/s, ratio %.2fx (rounds %.2f-%.2f; "
                "want >= 0.7x) on %.0f MB\n",
        Median(trim), Median(copy), ratio, *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), megabytes);
    // The median decides, so with seven rounds up to three may fall below 0.7 and the target is
    // still met.
    return zk::bench::TargetsMet(ratio >= 0.7);
}
