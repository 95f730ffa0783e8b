/*
 * Answers requests for live pictures, video and sound, and keeps the JPEG streams going part by
 * part. ServeLiveRoute cuts the camera or group name out of the path and picks the serving
 * function; H.264, HLS, the framed stream and audio are handed on from there. The JPEG functions
 * share one course: register the connection's client with a group or camera, wait for a first
 * JPEG, and write the 200 once there is one, so that a failure can still be answered with 503.
 * Later parts bypass the serving functions: the refill registered for the connection's stream type
 * fetches them, so refills must be installed before a stream starts.
 */
#include "remote/LiveRoutes.h"

#include "remote/HlsRoutes.h"
#include "remote/LiveEncodedStreams.h"
#include "remote/LiveStream.h"
#include "remote/WebConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zk::web {

// The interval counts units of 100 ns, so dividing by 10000 gives milliseconds. 400000 (40 ms)
// doubles to 80 and is raised to 2000; 30000000 (3 s) gives 6000; 100000000 (10 s) gives 20000 and
// is cut to 10000. Zero stands for no known interval, as with a group, and gets the longest wait.
uint32_t ImageWaitMs(uint32_t intervalHns)
{
    if (intervalHns == 0)
        return kImageWaitMs;
    const uint64_t twoIntervalsMs = uint64_t(intervalHns) / 10000 * 2;
    return uint32_t(std::clamp<uint64_t>(twoIntervalsMs, kImageQuickWaitMs, kImageWaitMs));
}

namespace {

// The length is spelled out because the final zero byte is sent too: five characters and the zero
// make 6, where a length measured as a C string would stop at 5.
constexpr QByteArrayView kFrameStreamMagic("4.0.1\0", 6);
constexpr const char* kMjpegContentType = "multipart/x-mixed-replace;boundary=ccboundary";

// Writes the low byte first whatever the machine's own byte order: 70000 (0x11170) becomes 70 11
// 01 00 in hex.
void AppendLength(QByteArray& out, uint32_t n)
{
    const char bytes[4] = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
    out.append(bytes, 4);
}

// Sends the JPEG from the frame's cache without a copy; `prefix` (a part
// head, a length) goes before it.
void SendJpeg(CWebConnection& connection, QByteArrayView prefix, const zk::live::JpegBytes& jpeg)
{
    connection.AppendText(prefix);
    // The shared JPEG goes along with the raw pointer into it, so that the connection has an owner
    // to hold while the bytes are being sent.
    connection.SetResponseStream(reinterpret_cast<const char*>(jpeg->data()), qsizetype(jpeg->size()), jpeg);
}

// The boundary must match the one in kMjpegContentType. The length lets a reader find the end of
// the image without searching its bytes.
QByteArray MjpegPartHeadFor(size_t jpegBytes)
{
    return "--ccboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(qulonglong(jpegBytes))
        + "\r\n\r\n";
}

QByteArray LengthFor(size_t jpegBytes)
{
    QByteArray bytes;
    AppendLength(bytes, uint32_t(jpegBytes));
    return bytes;
}

QByteArray MjpegPartHead(const zk::live::JpegBytes& jpeg)
{
    return MjpegPartHeadFor(jpeg->size());
}

QByteArray Length(const zk::live::JpegBytes& jpeg)
{
    return LengthFor(jpeg->size());
}

// The JPEG of the next frame, or none (the stream then ends).
zk::live::JpegBytes NextJpeg(CWebConnection& connection, uint32_t timeoutMs)
{
    CLiveClient& live = connection.Live();
    zk::live::JpegBytes jpeg = live.WaitFrameJpeg(timeoutMs);
    if (!jpeg) {
        // Close makes Running() false and wakes waiters; Detach then takes the client off its
        // lists and gives up a promised JPEG.
        live.Close();
        live.Detach();
    }
    return jpeg;
}

// The next part of a JPEG stream (`head` makes its head); false when the
// stream ends. Other connections may send the parts meanwhile; a part left
// for want of room goes once the socket has it.
bool RefillParts(CWebConnection& connection, uint32_t timeoutMs, PartHead head)
{
    CLiveClient& live = connection.Live();
    const NextPart part = live.WaitNextPart(timeoutMs, head);
    // Nothing is written now, yet the stream goes on: the frame stays pending in the client, where
    // a newer one may replace it before the socket has room.
    if (part.later) {
        connection.RefillWhenWritable();
        return true;
    }
    if (!part.jpeg) {
        live.Close();
        live.Detach();
        return false;
    }
    // Handed counts a picture in full when it sends the first bytes of it, so counting the rest
    // here would count the picture twice.
    if (!part.counted)
        CountSent(connection, uint32_t(part.jpeg->size()));
    // After a partial send the head holds just its unsent end, and `from` skips the JPEG bytes
    // that have already gone.
    connection.AppendText(part.head);
    connection.SetResponseStream(reinterpret_cast<const char*>(part.jpeg->data()) + part.from,
        qsizetype(part.jpeg->size() - part.from), part.jpeg);
    return true;
}

// Each later part is the four-byte length and the JPEG; the magic of ServeFrameStream is not
// repeated.
bool RefillFrameStream(CWebConnection& connection)
{
    return RefillParts(connection, kFrameStreamWaitMs, LengthFor);
}

bool RefillMjpeg(CWebConnection& connection)
{
    return RefillParts(connection, kMjpegReconnectWaitMs, MjpegPartHeadFor);
}

void InstallLiveRefills()
{
    // ServeLiveRoute comes here with each request, possibly on several connection threads at once;
    // the flag lets one of them register while the others wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] {
        CWebConnection::SetStreamRefill(kStreamJpegFrames, RefillFrameStream);
        CWebConnection::SetStreamRefill(kStreamMjpeg, RefillMjpeg);
        InstallEncodedRefills();
    });
}

// Finds and registers the group, else the camera, for a JPEG stream of
// `type`; false (with the 503 written) when there is neither. `intervalHns`
// gets the camera's frame interval (0 for a group).
bool RegisterJpegStream(
    CWebConnection& connection, const QString& name, int type, uint32_t* intervalHns = nullptr)
{
    CLiveClient& live = connection.Live();
    // The type must be set before the client joins a list: frames can arrive from then on, and
    // WantsFrame and PushFrame go by the type.
    live.SetStreamType(type);
    bool registered = false;
    if (const std::optional<LiveGroup> group = FindLiveGroup(connection, name))
        registered = RegisterLiveGroupClient(connection, *group);
    // The camera is also tried when a group of that name was found but did not take the client.
    if (!registered) {
        const std::optional<LiveCamera> camera = FindLiveCamera(connection, name);
        registered = camera && RegisterLiveClient(connection, *camera, kVideoList);
        if (registered && intervalHns)
            *intervalHns = camera->intervalHns;
    }
    if (!registered) {
        connection.SendStatusOnly(503);
        return false;
    }
    connection.SetStreamType(type);
    // The socket reports room only once the part before has nearly left, so
    // the connection is not woken to find it must wait.
    const int lowWater = kLiveBacklogBytes;
    ::setsockopt(connection.Handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    return true;
}

// The first JPEG of a stream, or none with a bare 503 written (also when
// the camera stops meanwhile).
zk::live::JpegBytes FirstJpeg(CWebConnection& connection, uint32_t timeoutMs)
{
    // While this is set, Drop() leaves the connection open, so the 503 below can still be written
    // if the camera goes away during the wait.
    connection.Live().SetAwaitingFirst(true);
    const zk::live::JpegBytes jpeg = NextJpeg(connection, timeoutMs);
    connection.Live().SetAwaitingFirst(false);
    if (!jpeg) {
        // Refills are registered by stream type, so a request that ends in an error must not keep
        // the type of a stream.
        connection.SetStreamType(kStreamNone);
        // Busy means that a scaled picture got no turn at the shared encoder although the camera
        // was still running; the client is told when to try again.
        if (connection.Live().PictureBusy())
            connection.SendBusy(PictureWork::kRetryAfterSeconds);
        else
            connection.SendStatusOnly(503);
        return nullptr;
    }
    CountSent(connection, uint32_t(jpeg->size()));
    return jpeg;
}

void ServeImage(CWebConnection& connection, const QString& name)
{
    uint32_t intervalHns = 0;
    if (!RegisterJpegStream(connection, name, kStreamJpeg, &intervalHns))
        return;
    const zk::live::JpegBytes jpeg = FirstJpeg(connection, ImageWaitMs(intervalHns));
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
    SendJpeg(connection, {}, jpeg);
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
    SendJpeg(connection, MjpegPartHead(jpeg), jpeg);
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
    // The magic goes out once, ahead of the first length and JPEG.
    SendJpeg(connection, kFrameStreamMagic.toByteArray() + Length(jpeg), jpeg);
}

// ---- The encoded streams: raw H.264, the program's own framed stream and
// live WAV come from the stream encoder and the audio hand-off. ----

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

void InstallStreamRefills()
{
    InstallLiveRefills();
}

// With prefix length 6, "/h264/cam1/seg5.ts" gives the name "cam1" and the rest "seg5.ts";
// "/h264/cam1" gives "cam1" and an empty rest.
LiveName SplitLiveName(const QString& path, qsizetype prefixLength)
{
    const QString tail = path.mid(prefixLength);
    const qsizetype slash = tail.indexOf(u'/');
    if (slash < 0)
        return {tail, QString()};
    return {tail.left(slash), tail.mid(slash + 1)};
}

// The suffix goes before the slash is looked for, so it is removed just at the very end of the
// path: "/image/cam1.JPG" and "/image/cam1/x.jpg" both give "cam1", but "/image/cam1.jpg/x" gives
// "cam1.jpg".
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

// The dot is kept, so "seg5.TS" gives ".ts".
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
            // "seg5.ts" is passed on as "seg5"; the last argument is false for ".ts" and true for
            // the two playlist extensions.
            const QString segment = parts.rest.left(parts.rest.size() - extension.size());
            ServeHls(connection, parts.name, segment, extension != u".ts");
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
        // The first character after the name's slash decides: "/video/cam1/2.0" gets the framed
        // stream, while "/video/cam1" has an empty rest and gets JPEG frames.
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
