// The finisher of AVI and WMV clips a killed writer left, over arbitrary
// bytes (a RIFF file as ".avi", anything else as ".wmv"). Beside the
// sanitizers it checks that a clip it finished is whole afterwards (a second
// run leaves it alone) and that what it cannot finish stays as it was.

#include "recording/InterruptedClip.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    const bool riff = size >= 4 && std::memcmp(data, "RIFF", 4) == 0;
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zk_finish_fuzz_XXXXXX"
        + (riff ? ".avi" : ".wmv");
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0)
        std::abort();
    for (size_t written = 0; written < size;) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0)
            std::abort();
        written += size_t(n);
    }
    ::close(fd);
    const QString path = QString::fromStdString(name);
    const QByteArray before = ReadAll(path);
    const auto result = zk::recording::FinishInterruptedClip(path);
    if (result == zk::recording::ClipFinish::Finished) {
        if (zk::recording::FinishInterruptedClip(path) != zk::recording::ClipFinish::Whole)
            std::abort();
    } else if (ReadAll(path) != before) {
        std::abort();
    }
    ::unlink(name.c_str());
    return 0;
}
