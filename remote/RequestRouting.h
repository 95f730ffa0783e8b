#pragma once
// The pure parts of the request router: host and port of the request, the
// scaler's query values, the route of a path, Basic credentials, the rights
// of a user and the two access rules of the live routes, and the camera and
// group lookups. No sockets and no registry, so each is tested on its own.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <map>
#include <optional>

namespace zk::web {

// Step one of every request: an absolute URL ("http://x:8080/a") gives its
// host and loses it; otherwise the "Host" header (when not empty) is the
// host. When the client named no host, `host` and `portSuffix` keep the
// server's address and listening port. A named, non-empty host empties
// `portSuffix`; a port after ":" other than 80 sets it to ":<port>", and the
// host is cut at the ":".
void ApplyRequestHost(QString& url, const QString& hostHeader, QString& host, QString& portSuffix);

// Leading white space, an optional sign and decimal digits, like the C
// runtime's wtol, but saturating at the 32-bit limits instead of wrapping.
int32_t ParseLong(QStringView text);

// Whether the query holds `name` with a value other than 0 (any value that
// is not a number counts as set).
bool QueryFlagSet(const std::map<QString, QString>& query, const QString& name);

// The JPEG scaler's query values "w", "h", "s" and "q" (0 when absent).
struct ScaleQuery {
    int32_t width = 0;
    int32_t height = 0;
    int32_t scale = 0;
    int32_t quality = 0;
};
ScaleQuery ParseScaleQuery(const std::map<QString, QString>& query);

enum class Route {
    H264,
    Audio,
    Mjpg,
    File,
    Image,
    Video,
    Cam,
    Thumbs,
    Admin,
    Other, // a file or page from the web root or the clip folders
};
// The first matching prefix in route order, ignoring case.
Route RouteForPath(QStringView path);
// Whether a login is asked for when logins are on: every path except "/applet/".
bool PathNeedsLogin(QStringView path);

struct Credentials {
    QString user;
    QString password;
};
// "Basic <base64 of user:password>": decoded to bytes, split at the first
// ":", both halves read as UTF-8 (Latin-1 for invalid bytes). None for
// another scheme, bad Base64, no ":" or a user name that cannot name a key.
std::optional<Credentials> ParseBasicCredentials(const QString& header);
// A user name is one registry key component: not empty, no "\" and no
// control character.
bool IsAcceptableUserName(QStringView name);

// What a logged-in user may do; the initial values hold without a login.
struct UserRights {
    QString user;
    bool admin = false;
    // Set for a user limited to camera groups ("usegroups"): only the groups
    // of allowedGroups are open to them, none when it is empty.
    bool limitedToGroups = false;
    QString allowedGroups; // ";a;b;", lower case
    bool remoteAudio = true;
};
bool GroupNameListed(const QString& allowedGroups, QStringView groupName);
// Admin users and users not limited to groups watch every group.
bool GroupAccessAllowed(const UserRights& rights, QStringView groupName);
// A camera is allowed to a user not limited to groups, else when one of the
// groups it belongs to is listed. `groupsOfCamera` calls its argument for
// each group name the camera belongs to until it returns true.
template <class ForEachGroup>
bool CameraAccessAllowed(const UserRights& rights, ForEachGroup&& groupsOfCamera)
{
    if (!rights.limitedToGroups)
        return true;
    if (rights.allowedGroups.isEmpty())
        return false;
    bool listed = false;
    groupsOfCamera([&](QStringView groupName) {
        listed = GroupNameListed(rights.allowedGroups, groupName);
        return listed;
    });
    return listed;
}

// The camera lookup: from the last entry to the first, the first whose name
// equals `name` ignoring case and that is active; inactive ones are passed
// over. The group lookup is the same with "has an image and members" as
// the usable test. Returns the index or -1.
template <class List, class NameOf, class Usable>
int FindLastUsable(const List& list, QStringView name, NameOf&& nameOf, Usable&& usable)
{
    for (int i = int(list.size()) - 1; i >= 0; --i) {
        if (QStringView(nameOf(list[i])).compare(name, Qt::CaseInsensitive) == 0 && usable(list[i]))
            return i;
    }
    return -1;
}

// The "WWW-Authenticate" value and the body of a 401 answer.
inline constexpr const char* kAuthChallenge = "Basic realm=\"ZorvKelm\"";
inline constexpr const char* kAuthRequiredText = "Authorization required";

} // namespace zk::web
