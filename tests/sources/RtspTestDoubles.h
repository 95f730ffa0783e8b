#pragma once
// The stand-ins the RTSP tunnel and script cases share: a camera that keeps
// its errors and timers, a sound sink that keeps what it was given, and a
// socket whose notifications the test calls itself, and the bars clips the
// servers play.

#include "sources/IpCamSocket.h"

#include "app/RegistryHelpers.h"

#include "tests/support/FfmpegFixtures.h"

#include <QByteArray>
#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

namespace zk::test {

// `seconds` of 320 x 240 bars at 15 fps in MPEG-4 part 2, a key frame every
// second, written by ffmpeg into `path`; `extra` are further output options.
inline QString WriteMpeg4Bars(const QString& path, int seconds, const QStringList& extra = {})
{
    const QStringList args
        = QStringList {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
              QStringLiteral("smptebars=size=320x240:rate=15"), QStringLiteral("-t"),
              QString::number(seconds), QStringLiteral("-c:v"), QStringLiteral("mpeg4"),
              QStringLiteral("-g"), QStringLiteral("15")}
        + extra + QStringList {path};
    MakeFfmpegFixture(args, [&] {
        QProcess p;
        p.start(QStringLiteral("ffmpeg"),
            QStringList {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error")}
                + args);
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit
            && p.exitCode() == 0;
    });
    return path;
}

class RtspTestCamera final : public IXServerCamera {
public:
    explicit RtspTestCamera(QString key, QSize frameSize = {320, 240}, bool sound = false)
        : key(std::move(key))
        , size(frameSize)
        , audioOn(sound)
    {
    }
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return key; }
    uint32_t IntervalHns() const override { return 666666; }
    QSize FrameSize() const override { return size; }
    bool AudioOn() const override { return audioOn; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT, const QString& text) override { errors.push_back(text); }
    void ArmTimer(unsigned id, unsigned) override { timers.push_back(id); }
    QString key;
    QSize size;
    bool audioOn;
    std::vector<QString> errors;
    std::vector<unsigned> timers;
};

class RtspTestSoundSink final : public JpegHandOff {
public:
    JpegHandOffResult Deliver(QByteArrayView, const JpegHandOffOptions&, QSize&) override
    {
        return JpegHandOffResult::Unreadable;
    }
    void DeliverAudio(uint8_t* pcm, long length) override
    {
        bytes.append(reinterpret_cast<char*>(pcm), length);
    }
    QByteArray bytes;
};

class RtspFedSocket final : public CIpCamSocket {
public:
    using CIpCamSocket::CIpCamSocket;
    void Connected() { OnConnect(0); }
    void Offer() { OnReceive(0); }
};

} // namespace zk::test
