#pragma once
// The HLS branches of the "/h264/" route: the playlist of a camera's segment
// ring and the segments themselves.

#include <QString>

namespace zk::web {

class CWebConnection;

// `segmentName` is the part after the camera's name without its extension;
// `playlist` selects the playlist, else the segment of that number.
void ServeHls(
    CWebConnection& connection, const QString& name, const QString& segmentName, bool playlist);

} // namespace zk::web
