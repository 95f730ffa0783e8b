#pragma once
// What the page templates and the "/cam/" route read of the layout: the
// camera list tokens, the first camera's tokens, and the camera commands.
//
// Threading: the connection's thread; the layout's lists are walked under
// the camera-list semaphore.

#include <QString>

namespace zk::web {

class CWebConnection;

// "%%CAMLIST%%" (option values of the streams) or, with `names`,
// "%%CAMLIST2%%" (option values of the names): the groups with a composite
// and members the user may watch, then the cameras in display order that are
// active, stream by JPEG or Windows Media and pass the camera access rule.
QString CamListText(CWebConnection& connection, bool names);
// "%%CAMNAME0%%" (with `name`) or "%%CAMPORT0%%" of the layout's first
// camera; "Undefined" / "8888" without one.
QString FirstCameraText(CWebConnection& connection, bool name);

// "/cam/<camera>/...": a snapshot ("pos=100"), a PTZ command ("pos=0" to
// "pos=23") or the camera's "user" text (no "pos="). A PTZ command the
// command mailslot does not take (no owner, or its queue stayed full) is
// answered 503.
void ServeCamRoute(CWebConnection& connection);

} // namespace zk::web
