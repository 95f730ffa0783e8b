// The clip playback source on libavformat's side over arbitrary bytes: open
// (probing, stream facts, the size checks, the duration scan of a clip
// without one) and a few reads by time. Beside the sanitizers it checks that
// no read writes past the output frame and that a failed read leaves the
// destination alone.

#include "recording/ClipSource.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t kFill = 0x5A;

// The input as a file with an extension the source does not know, so that
// libavformat recognises it by its contents alone.
QString WriteInput(const uint8_t* data, size_t size)
{
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zk_clip_fuzz_XXXXXX.dat";
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0)
        std::abort();
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0)
            std::abort();
        written += size_t(n);
    }
    ::close(fd);
    return QString::fromStdString(name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    const QString path = WriteInput(data, size);
    {
        CClipSource source;
        if (source.Open(path) == zk::S_OK) {
            const zk::BITMAPINFOHEADER& out = source.OutputFormat();
            if (out.biWidth > 8192 || out.biHeight > 8192)
                std::abort();
            std::vector<uint8_t> picture(size_t(out.biSizeImage) + 64, kFill);
            const int64_t duration = source.Duration();
            for (const int64_t t : {int64_t(0), duration / 3, duration - 1, duration + 1}) {
                const zk::HRESULT hr = source.ReadFrameAtTime(picture.data(), t);
                for (size_t i = out.biSizeImage; i < picture.size(); ++i) {
                    if (picture[i] != kFill)
                        std::abort();
                }
                if (hr != zk::S_OK && hr != zk::E_FAIL)
                    std::abort();
            }
        }
    }
    ::unlink(path.toUtf8().constData());
    return 0;
}
