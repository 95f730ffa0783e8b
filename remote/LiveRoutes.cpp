#include "remote/LiveRoutes.h"

#include "remote/LiveEncodedStreams.h"
#include "remote/LiveStream.h"
#include "remote/WebConnection.h"

#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace zk::web {

namespace {

constexpr QByteArrayView kFrameStreamMagic("4.0.1\0", 6);
constexpr const char* kMjpegContentType = "multipart/x-mixed-replace;boundary=ccboundary";

void AppendLength(QByteArray& out, uint32_t n)
{
    const char bytes[4] = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
    out.append(bytes, 4);
}

QByteArrayView View(const zk::live::JpegBytes& jpeg)
{
    return QByteArrayView(reinterpret_cast<const char*>(jpeg->data()), qsizetype(jpeg->size()));
}

QByteArray MjpegPart(const zk::live::JpegBytes& jpeg)
{
    QByteArray part;
    part.reserve(qsizetype(jpeg->size()) + 96);
    part.append("--ccboundary\r\nContent-Type: image/jpeg\r\nContent-Length: ");
    part.append(QByteArray::number(qulonglong(jpeg->size())));
    part.append("\r\n\r\n");
    part.append(View(jpeg));
    return part;
}

// Lets the bytes already handed to the kernel reach the client before the
// next frame is chosen; ends early when the stream stops.
void WaitSendRoom(CWebConnection& connection, uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int unsent = 0;
        if (::ioctl(connection.Handle(), SIOCOUTQNSD, &unsent) != 0 || unsent < kLiveBacklogBytes)
            return;
        if (!connection.Live().Running() || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The JPEG of the next frame, or none (the stream then ends).
zk::live::JpegBytes NextJpeg(CWebConnection& connection, uint32_t timeoutMs)
{
    CLiveClient& live = connection.Live();
    zk::live::JpegBytes jpeg = live.WaitFrameJpeg(timeoutMs, connection.Scale());
    if (!jpeg) {
        live.Close();
        live.Detach();
    }
    return jpeg;
}

bool RefillFrameStream(CWebConnection& connection)
{
    WaitSendRoom(connection, kFrameStreamWaitMs);
    const zk::live::JpegBytes jpeg = NextJpeg(connection, kFrameStreamWaitMs);
    if (!jpeg)
        return false;
    QByteArray part;
    part.reserve(qsizetype(jpeg->size()) + 4);
    AppendLength(part, uint32_t(jpeg->size()));
    part.append(View(jpeg));
    CountSent(connection, uint32_t(jpeg->size()));
    connection.SetResponseStream(std::move(part));
    return true;
}

bool RefillMjpeg(CWebConnection& connection)
{
    WaitSendRoom(connection, kMjpegWaitMs);
    const zk::live::JpegBytes jpeg = NextJpeg(connection, kMjpegWaitMs);
    if (!jpeg)
        return false;
    CountSent(connection, uint32_t(jpeg->size()));
    connection.SetResponseStream(MjpegPart(jpeg));
    return true;
}

void InstallLiveRefills()
{
    static std::once_flag once;
    std::call_once(once, [] {
        CWebConnection::SetStreamRefill(kStreamJpegFrames, RefillFrameStream);
        CWebConnection::SetStreamRefill(kStreamMjpeg, RefillMjpeg);
        InstallEncodedRefills();
    });
}

// Finds and registers the camera for a JPEG stream of `type`; false (with
// the 503 written) when there is none.
bool RegisterJpegStream(CWebConnection& connection, const QString& name, int type)
{
    const std::optional<LiveCamera> camera = FindLiveCamera(connection, name);
    CLiveClient& live = connection.Live();
    live.SetStreamType(type);
    if (!camera || !RegisterLiveClient(connection, *camera, kVideoList)) {
        connection.SendStatusOnly(503);
        return false;
    }
    connection.SetStreamType(type);
    return true;
}

// The first JPEG of a stream, or none with a bare 503 written.
zk::live::JpegBytes FirstJpeg(CWebConnection& connection, uint32_t timeoutMs)
{
    const zk::live::JpegBytes jpeg = NextJpeg(connection, timeoutMs);
    if (!jpeg) {
        connection.SetStreamType(kStreamNone);
        connection.SendStatusOnly(503);
        return nullptr;
    }
    CountSent(connection, uint32_t(jpeg->size()));
    return jpeg;
}

void ServeImage(CWebConnection& connection, const QString& name)
{
    if (!RegisterJpegStream(connection, name, kStreamJpeg))
        return;
    const zk::live::JpegBytes jpeg = FirstJpeg(connection, kImageWaitMs);
    // One picture: the camera need not hand this connection more.
    connection.Live().Detach();
    if (!jpeg)
        return;
    connection.WriteStatus(200);
    connection.WriteHeader("Last-Modified", FormatHttpDate(std::time(nullptr)));
    connection.WriteContentLength(int64_t(jpeg->size()));
    connection.WriteHeader("Connection", "close");
    connection.WriteHeader("Content-Type", "image/jpeg");
    connection.WriteHeader("Cache-Control", "no-cache");
    connection.WriteHeader("Pragma", "no-cache");
    connection.AppendText("\r\n");
    connection.SetResponseStream(View(jpeg).toByteArray());
}

void ServeMjpeg(CWebConnection& connection, const QString& name)
{
    if (!RegisterJpegStream(connection, name, kStreamMjpeg))
        return;
    const zk::live::JpegBytes jpeg = FirstJpeg(connection, kMjpegWaitMs);
    if (!jpeg)
        return;
    connection.WriteStatus(200);
    connection.WriteHeader("Content-Type", kMjpegContentType);
    connection.AppendText("\r\n");
    connection.SetResponseStream(MjpegPart(jpeg));
}

void ServeFrameStream(CWebConnection& connection, const QString& name)
{
    if (!RegisterJpegStream(connection, name, kStreamJpegFrames))
        return;
    const zk::live::JpegBytes jpeg = FirstJpeg(connection, kFrameStreamWaitMs);
    if (!jpeg)
        return;
    connection.WriteStatus(200);
    connection.WriteHeader("Content-Type", "video/mpeg");
    connection.AppendText("\r\n");
    QByteArray first;
    first.reserve(qsizetype(jpeg->size()) + 10);
    first.append(kFrameStreamMagic);
    AppendLength(first, uint32_t(jpeg->size()));
    first.append(View(jpeg));
    connection.SetResponseStream(std::move(first));
}

// ---- The encoded streams: raw H.264, the program's own framed stream and
// live WAV come from the stream encoder and the audio hand-off. Until they
// are wired in, these answer "unavailable". ----

void ServeH264(CWebConnection& connection, const QString& name)
{
    ServeH264Stream(connection, name);
}

void ServeOwnStream(CWebConnection& connection, const QString& name)
{
    ServeOwnVideoStream(connection, name);
}

void ServeAudio(CWebConnection& connection, const QString& name)
{
    ServeLiveAudio(connection, name);
}

} // namespace

LiveName SplitLiveName(const QString& path, qsizetype prefixLength)
{
    const QString tail = path.mid(prefixLength);
    const qsizetype slash = tail.indexOf(u'/');
    if (slash < 0)
        return {tail, QString()};
    return {tail.left(slash), tail.mid(slash + 1)};
}

QString ImageName(const QString& path)
{
    QString name = path.mid(qsizetype(std::strlen("/image/")));
    if (name.endsWith(QStringLiteral(".jpg"), Qt::CaseInsensitive))
        name.chop(4);
    const qsizetype slash = name.lastIndexOf(u'/');
    if (slash >= 0)
        name.truncate(slash);
    return name;
}

QString SegmentExtension(const QString& segment)
{
    const qsizetype dot = segment.lastIndexOf(u'.');
    return dot < 0 ? QString() : segment.mid(dot).toLower();
}

void ServeLiveRoute(CWebConnection& connection, Route route)
{
    InstallLiveRefills();
    const QString& path = connection.Path();
    switch (route) {
    case Route::H264: {
        const LiveName parts = SplitLiveName(path, qsizetype(std::strlen("/h264/")));
        const QString extension = SegmentExtension(parts.rest);
        if (extension == u".ts" || extension == u".m" || extension == u".m3u8") {
            // HLS segments and playlists are not served yet.
            connection.SendStatusOnly(503);
            return;
        }
        ServeH264(connection, parts.name);
        return;
    }
    case Route::Audio:
        ServeAudio(connection, SplitLiveName(path, qsizetype(std::strlen("/audio/"))).name);
        return;
    case Route::Mjpg:
        ServeMjpeg(connection, SplitLiveName(path, qsizetype(std::strlen("/mjpg/"))).name);
        return;
    case Route::Image:
        ServeImage(connection, ImageName(path));
        return;
    case Route::Video: {
        const LiveName parts = SplitLiveName(path, qsizetype(std::strlen("/video/")));
        if (parts.rest.startsWith(u'2'))
            ServeOwnStream(connection, parts.name);
        else
            ServeFrameStream(connection, parts.name);
        return;
    }
    default:
        connection.SendStatusOnly(503);
        return;
    }
}

} // namespace zk::web
