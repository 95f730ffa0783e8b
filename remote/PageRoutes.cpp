/*
 * Fills the camera tokens of the page templates and carries out the commands sent to a camera's
 * path. The list builders hold the camera-list semaphore while they walk the layout, read each
 * camera's settings from the registry, and leave option markup, flags and path parsing to the
 * functions of PageRules. The command route works in a fixed order: parse, find the camera, check
 * rights, act, and only then write the "Ok" page. Each refusal sends a bare status and returns at
 * once, so that page is reached only when no step refused.
 */
#include "remote/PageRoutes.h"

#include "remote/CameraWebSettings.h"
#include "remote/LiveRoutes.h"
#include "remote/LiveStream.h"
#include "remote/PageRules.h"
#include "remote/RemoteHost.h"
#include "remote/WebConnection.h"

#include "app/CommandMailslot.h"
#include "app/MainFrameAccess.h"
#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "app/UrlEscape.h"
#include "camera/CameraWnd.h"
#include "res/strings/StringTable.h"

#include <QCoreApplication>

#include <algorithm>
#include <charconv>

namespace zk::web {

namespace {

// "All cameras"
constexpr unsigned kIdsAllCameras = 58904;
// The longest escaped camera name of "%%CAMNAME0%%".
constexpr int kCamNameChars = 250;

// An empty `subKey` reads the value from the camera's own key; otherwise it is read from the
// subkey below it, such as "PTZ" or "WebCam".
uint32_t CameraDword(
    const QString& keyPath, const QString& subKey, const char* name, uint32_t fallback)
{
    return GetRegDword(kRegistryRoot, subKey.isEmpty() ? keyPath : keyPath + u'\\' + subKey,
        QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
}

// The PTZ of the camera is offered to the user (flag 2 of the camera list).
bool PtzOffered(const QString& keyPath, const UserRights& rights)
{
    const bool enabled = CameraDword(keyPath, QStringLiteral("PTZ"), "enabled", 0) != 0;
    const bool adminOnly = CameraDword(keyPath, QStringLiteral("PTZ"), "admin", 0) != 0;
    // With PTZ enabled but kept to admins, an ordinary user gets flags 0 and is refused, while an
    // admin gets 1 + 2 = 3, which holds bit 2.
    return (CamListFlags(rights.admin, enabled, adminOnly) & 2) != 0;
}

} // namespace

QString CamListText(CWebConnection& connection, bool names)
{
    ILayoutWnd* layout = LiveLayout(connection);
    if (!layout)
        return {};
    const UserRights& rights = connection.Rights();
    const QString base
        = QStringLiteral("http://") + connection.Host() + connection.PortSuffix() + u'/';
    QString text;
    bool first = true;
    // The first line appended, whether group or camera, is the selected one. Skipped entries never
    // get here, so a list with at least one line has exactly one selected.
    const auto option = [&](QStringView value, QStringView shown, bool nbsp) {
        AppendCamListOption(text, first, value, shown, nbsp);
        first = false;
    };
    // A camera's value: put together directly when no inserted text holds a
    // '%', which the chained QString::arg would otherwise take as a marker.
    QString value;
    // The base is the same for the whole list, so it is tested once; the short name is tested per
    // camera.
    const bool basePercent = base.contains(u'%');
    const auto number = [&value](int n) {
        // 16 characters hold any 32-bit int (the longest, -2147483648, takes 11), so the
        // conversion cannot run out of room.
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        value += QLatin1StringView(digits, end - digits);
    };
    // Returns a reference to the shared `value`, which the next call overwrites; `option` copies
    // it into `text` straight away. Example: 640 by 480 with flags 3 gives "jpg;640;480;", the
    // camera's URL, then ";no;3".
    const auto cameraValue = [&](QLatin1StringView format, int width, int height,
                                 const QString& shortName, int flags) -> const QString& {
        if (basePercent || shortName.contains(u'%')) {
            // One pass: a marker inside the inserted text is left alone.
            value = QString(format).arg(QString::number(width), QString::number(height),
                base + shortName, QString::number(flags));
            return value;
        }
        value.clear();
        // Only the four-character type prefix is taken from `format` here. The other pieces are
        // written out by hand, so a change to the pattern must be made in both branches.
        value += format.left(4);
        number(width);
        value += u';';
        number(height);
        value += u';';
        value += base;
        value += shortName;
        value += QLatin1StringView(";no;");
        number(flags);
        return value;
    };
    // Held until the function returns, because both the groups and the camera pointers below are
    // used under it.
    zk::SemaphoreGuard guard(layout->CameraListSemaphore());
    const std::vector<CCameraGroup*>& groups = layout->GroupList();
    for (size_t i = 0; i < groups.size(); ++i) {
        const CCameraGroup* group = groups[i];
        if (group->compositeSize.isEmpty() || group->members.empty()
            || !GroupAccessAllowed(rights, QStringView(group->name)))
            continue;
        // Only the group at index 0 gets the "All cameras" label, and its value still carries its
        // own name. The index counts skipped groups too, so when group 0 is filtered out no other
        // group takes over the label.
        const QString shown = i == 0 ? zk::LoadString(kIdsAllCameras) : group->name + u'+';
        const QString escaped = UrlEscape(group->name);
        // The URL is inserted by the last arg call on purpose: the escaped name may hold "%"
        // sequences, and a later call could take one for a marker.
        if (names)
            option(escaped, shown, false);
        else
            option(QStringLiteral("jpg;%1;%2;%3;no;4")
                       .arg(group->compositeSize.width())
                       .arg(group->compositeSize.height())
                       .arg(base + escaped),
                shown, true);
    }
    // Sorts a copy, so the layout's own order, on which FirstCameraText relies, stays as it is.
    // Cameras with equal positions keep their list order.
    std::vector<CCameraWnd*> cameras = layout->CameraList();
    std::stable_sort(cameras.begin(), cameras.end(),
        [](const CCameraWnd* a, const CCameraWnd* b) { return a->Pos() < b->Pos(); });
    // The application key is opened once for the whole list, whose reads
    // share one snapshot of the store; the cameras' settings are kept for it.
    const zk::RegReadSnapshot snapshot;
    const RegKeyReader app(kRegistryRoot);
    for (CCameraWnd* camera : cameras) {
        if (!camera->Engine()->live.load())
            continue;
        const CameraWebSettings settings = ReadCameraWebSettings(app, camera->Engine()->KeyPath());
        const bool jpeg = settings.jpegStream;
        const int wmPort = settings.wmStream ? int(settings.wmPort) : 0;
        // A Windows Media stream with port 0 counts as not offered; if JPEG is off as well, the
        // camera is left out.
        const bool wm = settings.wmStream && wmPort != 0;
        if ((!jpeg && !wm) || !CameraOpenTo(rights, *layout, camera))
            continue;
        const QString shortName = camera->ShortName();
        if (names) {
            option(shortName, camera->Name(), false);
            continue;
        }
        const FGCB& ring = camera->Engine()->frameRing;
        // A ring that reports 0 is listed as 1, so the page never receives a zero size.
        const int width = std::max(1, ring.Width());
        const int height = std::max(1, ring.Height());
        // JPEG wins when both streams are on; the "wmv" form is used only for a camera without
        // JPEG.
        if (jpeg) {
            const bool ptz = settings.ptz;
            // The admin-only setting matters only for an ordinary user with PTZ on. In the other
            // cases CamListFlags gives the same result without it.
            const bool adminOnly = ptz && !rights.admin && settings.ptzAdminOnly;
            option(cameraValue(QLatin1StringView("jpg;%1;%2;%3;no;%4"), width, height,
                       shortName, CamListFlags(rights.admin, ptz, adminOnly)),
                camera->Name(), true);
        } else {
            // The four-argument form of arg replaces all markers in one pass, so a "%" in the host
            // is not taken for one. The URL uses the camera's own port, not the server's port
            // suffix.
            option(QStringLiteral("wmv;%1;%2;http://%3:%4")
                       .arg(QString::number(width), QString::number(height), connection.Host(),
                           QString::number(wmPort)),
                camera->Name(), true);
        }
    }
    return text;
}

QString FirstCameraText(CWebConnection& connection, bool name)
{
    ILayoutWnd* layout = LiveLayout(connection);
    if (layout) {
        zk::SemaphoreGuard guard(layout->CameraListSemaphore());
        if (!layout->CameraList().empty()) {
            // The front of the layout's list as it stands, which need not be the camera with the
            // lowest display position.
            const CCameraWnd* camera = layout->CameraList().front();
            if (name)
                return UrlEscape(camera->ShortName(), false, kCamNameChars);
            return QStringLiteral(":%1").arg(CameraDword(
                camera->Engine()->KeyPath(), QStringLiteral("WebCam"), "wmportnumber", 0));
        }
    }
    return name ? QStringLiteral("Undefined") : QStringLiteral("8888");
}

void ServeCamRoute(CWebConnection& connection)
{
    // The commands read the path with its query ("pos=", "updown=").
    QString path = connection.Path();
    if (!connection.Request().queryText.isEmpty())
        path += u'?' + connection.Request().queryText;
    const CamRequest request = ParseCamPath(path);
    // Only a camera this user may watch; any other is not there.
    const std::optional<LiveCamera> camera = FindLiveCamera(connection, request.camera, false);
    if (!camera) {
        connection.SendStatusOnly(503);
        return;
    }
    // Mailslot commands identify the camera by this name, while snapshot spacing and the search on
    // the GUI thread use the short name.
    const QString name = camera->engine->Name();
    // Saving a snapshot and writing the camera's "user" text change what is
    // stored: with logins on, only an admin user may. PTZ keeps its own
    // right (the camera's PTZ "admin").
    const bool writes = !request.hasPos || request.pos == kCamSnapshotPos;
    // "pos=100" and a path without "pos=" both count as writes, while "pos=5" does not and meets
    // its own check further down.
    if (writes && connection.LoginsRequired() && !connection.Rights().admin) {
        connection.SendStatusOnly(403);
        return;
    }
    if (request.hasPos) {
        connection.SetStreamType(kStreamPtz);
        if (request.pos == kCamSnapshotPos) {
            // Asked before any of the three ways of saving, so the spacing applies to each of
            // them.
            if (!connection.Settings().snapshotSpacing->Admit(
                    camera->shortName, connection.GetClock().NowMs())) {
                connection.SendStatusOnly(429);
                return;
            }
            // A handler given in the settings takes precedence over console mode, and the GUI
            // thread is used only when neither applies.
            if (connection.Settings().saveSnapshot) {
                connection.Settings().saveSnapshot(camera->shortName);
            } else if (connection.Settings().consoleMode) {
                PostCommand(QStringLiteral("snap:%1").arg(name));
            } else {
                // Queued to the GUI thread, not awaited; the camera is found
                // again there.
                const auto layoutOf = connection.Settings().layout;
                // The lambda holds copies and no reference to the connection, because it may run
                // after this request has ended. The 200 therefore means that the save was queued,
                // not that it was done.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [layoutOf, shortName = camera->shortName] {
                        // The layout is looked up when the lambda runs, not when it is queued; if
                        // there is none by then, nothing is saved.
                        ILayoutWnd* layout = nullptr;
                        if (layoutOf)
                            layout = layoutOf();
                        else if (IMainFrame* frame = RemoteMainFrame())
                            layout = &frame->Layout();
                        if (!layout)
                            return;
                        for (CCameraWnd* each : layout->CameraList()) {
                            if (each->ShortName().compare(shortName, Qt::CaseInsensitive) == 0
                                && each->Engine()->live.load()) {
                                each->SaveSnapshot();
                                return;
                            }
                        }
                    },
                    Qt::QueuedConnection);
            }
        } else {
            // Checked before the PTZ right, so a position such as 24 is answered 400 whoever asks.
            const std::optional<int> id = PtzCommandId(request.pos);
            if (!id) {
                connection.SendStatusOnly(400);
                return;
            }
            if (!PtzOffered(camera->keyPath, connection.Rights())) {
                connection.SendStatusOnly(403);
                return;
            }
            // A command the full queue did not take is not done: say so.
            if (!PostCommand(PtzCommandText(name, *id, request.updown))) {
                connection.SendStatusOnly(503);
                return;
            }
        }
    } else {
        // Stores everything after the camera's slash, query included: "/cam/c1/hello?x=1" writes
        // "hello?x=1".
        SetRegString(kRegistryRoot, camera->keyPath, request.rest, QStringLiteral("user"));
    }
    const QByteArrayView body("<html><head><title>Ok</title></head><body>Ok</body></html>");
    connection.WriteStatus(200);
    // The bare line break ends the header section, so it has to stand between the status and the
    // body.
    connection.AppendText("\r\n");
    connection.AppendText(body);
}

} // namespace zk::web
