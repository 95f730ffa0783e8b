// Trim/export of a zkd clip to AVI (every frame and audio block copied, the
// whole clip selected) in MB/s of the source, against a plain read/write copy
// of the same file in the same run: at least 0.7x.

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

constexpr int kFrames = 6000; // 200 s at 30 fps
constexpr int kFrameBytes = 40000;
constexpr int kRounds = 3;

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
    const zkd::WaveFormatEx pcm {1, 1, 8000, 16000, 2, 16, 18};
    auto start = zkd::EncodeClipStart(33333, pcm, std::vector<uint8_t>(block.begin(), block.end()));
    if (!start)
        return false;
    const auto clip = zkd::ParseZkdClip(*start, int64_t(start->size())).clip;
    QFile file(path);
    if (!clip || !file.open(QIODevice::WriteOnly))
        return false;
    file.write(reinterpret_cast<const char*>(start->data()), qint64(start->size()));
    std::vector<uint8_t> frame(kFrameBytes);
    std::vector<uint8_t> audio(534, 0);
    for (int i = 0; i < kFrames; ++i) {
        for (size_t k = 0; k < frame.size(); ++k)
            frame[k] = uint8_t(k * 31 + size_t(i));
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

bool PlainCopy(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buffer(1 << 20);
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buffer.data(), size_t(n)) == n;
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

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
    const double megabytes = double(QFile(clip).size()) / 1e6;
    std::vector<double> trim, copy;
    for (int round = 0; round < kRounds; ++round) {
        auto begin = zk::bench::Clock::now();
        if (!PlainCopy(clip, dir.filePath(QStringLiteral("copy.zkd"))))
            return 1;
        copy.push_back(megabytes / Seconds(begin));
        trim::TrimRequest request;
        request.clipPath = clip;
        request.outputPath = dir.filePath(QStringLiteral("a_1.avi"));
        request.first = 0;
        request.last = 10000;
        request.registryRoot = dir.filePath(QStringLiteral("registry.db"));
        trim::TrimExportJob job(request, [](const QString& text) {
            std::fprintf(stderr, "%s\n", qPrintable(text));
        });
        begin = zk::bench::Clock::now();
        if (!job.Run())
            return 1;
        trim.push_back(megabytes / Seconds(begin));
    }
    const double ratio = Median(trim) / Median(copy);
    std::printf("trim zkd->avi %.0f MB/s, plain copy %.0f MB/s, ratio %.2fx (want >= 0.7x) on %.0f MB\n",
        Median(trim), Median(copy), ratio, megabytes);
    return ratio >= 0.7 ? 0 : 2;
}
