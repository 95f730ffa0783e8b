/*
 * Answers an HLS player's request for a camera's playlist or for one of its segments. A request
 * finds the camera, registers as a live client and touches the segment ring, then detaches and
 * sends a body held whole in memory. Both kinds of body go out with their exact length and
 * "Connection: close".
 */
#include "remote/HlsRoutes.h"

#include "camera/CameraWnd.h"
#include "remote/LiveRoutes.h"
#include "remote/LiveStream.h"
#include "remote/WebConnection.h"

namespace zk::web {

namespace {

// The number at the start of the segment's name (0 without one).
uint32_t SegmentNumber(const QString& segmentName)
{
    // Only ASCII digits count, as isDigit alone also takes those of other scripts. "12abc" gives
    // 12; a number beyond 32 bits gives 0, which is what toUInt returns on failure.
    qsizetype digits = 0;
    while (digits < segmentName.size() && segmentName[digits].isDigit()
        && segmentName[digits].unicode() < 128)
        ++digits;
    return segmentName.left(digits).toUInt();
}

zk::hls::HlsSource SourceOf(const LiveCamera& camera)
{
    return zk::hls::MakeHlsSource(camera.frameSize, camera.intervalHns, camera.audioEnabled,
        camera.audioFormat, camera.keyPath);
}

void SendPlaylist(CWebConnection& connection, const LiveCamera& camera)
{
    QString lines;
    camera.engine->hls.WritePlaylist(
        lines, camera.engine->Name(), connection.Host(), connection.PortSuffix(), camera.shortName);
    // Converted to UTF-8 before the length is taken, because Content-Length counts bytes and not
    // characters.
    const QByteArray body = zk::hls::PlaylistHead() + lines.toUtf8();
    connection.WriteStatus(200);
    connection.WriteHeader("Content-Type", "application/vnd.apple.mpegurl");
    connection.WriteContentLength(body.size());
    connection.WriteHeader("Connection", "close");
    connection.AppendText("\r\n");
    connection.SetResponseStream(body);
}

void SendSegment(CWebConnection& connection, const QByteArray& segment)
{
    CountSent(connection, uint32_t(segment.size()));
    connection.WriteStatus(200);
    connection.WriteHeader("Content-Type", "video/MP2T");
    connection.WriteContentLength(segment.size());
    connection.WriteHeader("Connection", "close");
    connection.AppendText("\r\n");
    connection.SetResponseStream(segment);
}

} // namespace

void ServeHls(
    CWebConnection& connection, const QString& name, const QString& segmentName, bool playlist)
{
    connection.Live().SetStreamType(playlist ? kStreamPlaylist : kStreamSegment);
    const std::optional<LiveCamera> camera = FindLiveCamera(connection, name);
    // The camera is tested first because registering dereferences it. An unknown camera and a
    // refused registration both answer 503.
    if (!camera || !RegisterLiveClient(connection, *camera, 0)) {
        connection.SendStatusOnly(503);
        return;
    }
    // Segment requests keep the ring going as well as playlist requests do,
    // so a player still fetching never sees it stop.
    camera->engine->hls.Touch(SourceOf(*camera));
    // Stays empty for a playlist request, and for a segment the ring does not give, which becomes
    // the 404 below.
    std::optional<QByteArray> segment;
    if (!playlist)
        segment = camera->engine->hls.Get(SegmentNumber(segmentName));
    connection.Live().Detach();
    connection.SetStreamType(kStreamNone);
    if (playlist)
        SendPlaylist(connection, *camera);
    else if (segment)
        SendSegment(connection, *segment);
    else
        connection.SendStatusOnly(404); // a segment no longer (or not yet) held
}

} // namespace zk::web
