/*
 * Runs ffmpeg as a child process and turns its output into test data. MakeTestClip and
 * ReferenceFrames build argument lists for ForkFfmpeg, which starts the child through StartFfmpeg
 * and waits for it inside MakeFfmpegFixture. ReferenceFrames then cuts the raw output into
 * pictures, and BestMatch tells which of them a decoded picture resembles most.
 */
#include "tests/recording/ClipSourceTestSupport.h"

#include "tests/recording/CodecTestSupport.h"
#include "tests/support/FfmpegFixtures.h"

#include <QFile>

#include <sys/wait.h>
#include <unistd.h>

namespace zk::test {

int StartFfmpeg(const QStringList& args)
{
    // Owns the bytes that argv points into, so it has to stay alive and unchanged until the fork
    // has copied the process.
    std::vector<QByteArray> storage {
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    for (const QString& a : args)
        storage.push_back(a.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // _exit ends a child whose exec failed without running the parent's exit handlers; status 127
    // makes ForkFfmpeg return false.
    if (pid == 0) {
        ::execvp("ffmpeg", argv.data());
        ::_exit(127);
    }
    return pid;
}

bool ForkFfmpeg(const QStringList& args)
{
    return MakeFfmpegFixture(args, [&] {
        const pid_t pid = StartFfmpeg(args);
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)
            && WEXITSTATUS(status) == 0;
    });
}

bool MakeTestClip(
    const QString& path, int width, int height, int fps, int frames, const QStringList& codecArgs)
{
    return ForkFfmpeg(
        QStringList {"-f", "lavfi", "-i",
            QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(width).arg(height).arg(fps),
            "-frames:v", QString::number(frames)}
        + codecArgs + QStringList {path});
}

std::vector<std::vector<uint8_t>> ReferenceFrames(
    const QString& path, int width, int height, const QStringList& inputArgs)
{
    const QString raw = path + QStringLiteral(".bgra");
    std::vector<std::vector<uint8_t>> frames;
    if (!ForkFfmpeg(inputArgs
            + QStringList {
                "-i", path, "-vsync", "passthrough", "-pix_fmt", "bgra", "-f", "rawvideo", raw}))
        return frames;
    const std::vector<uint8_t> bytes = ReadBytes(raw);
    QFile::remove(raw);
    const size_t frameBytes = size_t(width) * size_t(height) * 4;
    // A trailing partial picture is dropped. At 160x120 a picture takes 76800 bytes.
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes)
        frames.emplace_back(
            bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + frameBytes));
    return frames;
}

size_t BestMatch(const uint8_t* bottomUp, const std::vector<std::vector<uint8_t>>& references,
    int width, int height, double* psnr)
{
    size_t best = 0;
    // Starts below zero so that a PSNR of 0 can still win. With no references the result is index
    // 0 and a PSNR of -1; ties keep the earlier picture.
    double bestPsnr = -1;
    for (size_t i = 0; i < references.size(); ++i) {
        const double p = PsnrBottomUpVsTopDown(bottomUp, references[i], width, height);
        if (p > bestPsnr) {
            bestPsnr = p;
            best = i;
        }
    }
    if (psnr)
        *psnr = bestPsnr;
    return best;
}

} // namespace zk::test
