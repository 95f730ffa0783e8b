#pragma once
// The pure parts of the file and page routes: the template expander, the
// default page names by client class, the folder listing's rows, the URL of
// a served file, the camera list's option values and flags, and the
// "/cam/" command parse. No sockets and no files, so each is tested (and
// fuzzed) on its own.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

namespace zk::web {

// A template larger than this is not expanded (503).
inline constexpr int64_t kMaxTemplateBytes = 4 << 20;

// The replacement of one token (the text between two "%%" marks, the marks
// included); none drops the token.
using TokenLookup = std::function<std::optional<QByteArray>(QByteArrayView token)>;
// Copies `text` with each token replaced. Bytes outside tokens pass
// unchanged; from a "%%" without a closing mark on, the rest is dropped.
QByteArray ExpandTemplate(QByteArrayView text, const TokenLookup& lookup);

// The default page names of a folder, tried in order, for the client's
// class: iPhone "iphone.htm", else mobile "cell.htm", else MSIE the
// ordinary index names, else "jpegpush.htm".
QStringList DefaultPageNames(bool iphone, bool mobile, bool msie);
// The ordinary index names ("default.html", "default.htm", "index.html",
// "index.htm"), tried when none of the class's names exists.
QStringList IndexPageNames();

// HTML-escapes & < > " in a name or URL written into a page.
QString HtmlEscapeText(const QString& text);
// The size column of a listing row.
QString ListingSizeText(bool folder, int64_t size);
// The time column: "%m/%d/%y %H:%M" in local time.
QString ListingTimeText(std::time_t modified);
// The link of an entry: the folder's URL with a trailing "/", then the
// entry's name percent-encoded as clip links are.
QString ListingLink(const QString& folderUrl, const QString& name);
// One row: " %-15s %s <a href="%s">%s%-1s</a>\n" (the table's text 57651)
// with the link and name HTML-escaped.
QString ListingRow(
    const QString& timeText, const QString& sizeText, const QString& link, const QString& name);

// The link of a listing's "Parent Folder": the folder above the listed one
// (whose URL may end in "/"), with its trailing "/", percent-encoded as
// listing links are.
QString ListingParentLink(const QString& folderUrl);

// The URL of `filePath`, which lies in `rootFolder` (no trailing "/"),
// served under `urlPrefix` ("" for the web root, "/clips" or "/stored"):
// "http://" + host + port suffix + prefix + the path's rest.
QString PathToUrl(const QString& filePath, const QString& rootFolder, const QString& urlPrefix,
    const QString& host, const QString& portSuffix);

// The host as it may stand in a URL written into an answer: letters, digits
// and "-._~:[]" stay, every other byte of its UTF-8 is percent-encoded ("%"
// too, so the text comes back as it was sent).
QString UrlHostText(const QString& host);

// The flags of a camera's "%%CAMLIST%%" value: 1 for an admin user, plus 2
// when the camera's PTZ is enabled and the user is admin or the camera does
// not keep PTZ to admins.
int CamListFlags(bool admin, bool ptzEnabled, bool ptzAdminOnly);
// One option line: "<option [selected] value="...">...</option>\n"; the
// value and text are HTML-escaped, spaces of the text become "&nbsp;" when
// `spacesAsNbsp`.
QString CamListOption(bool selected, const QString& value, const QString& text, bool spacesAsNbsp);
// The same line appended to `out`.
void AppendCamListOption(
    QString& out, bool selected, QStringView value, QStringView text, bool spacesAsNbsp);

// Fills a string table text's conversions in order with `args`: "%s",
// "%-Ns", "%Ns" and "%Nd" (a number given as text) take the next argument,
// padded to N; "%%" is "%". A conversion without an argument is empty. Never
// reads past `args`, whatever the text holds.
QString FormatTableText(const QString& format, const QStringList& args);

// A parsed "/cam/" path: the camera name, the rest after it, and the
// command values.
struct CamRequest {
    QString camera;
    QString rest;
    bool hasPos = false;
    int32_t pos = 0;
    bool updown = false;
};
CamRequest ParseCamPath(const QString& path);
// Snapshot position.
inline constexpr int32_t kCamSnapshotPos = 100;
// The PTZ command id of a position 0-23 (58686 + p below 8, 58717 + p for
// the presets); none outside.
std::optional<int> PtzCommandId(int32_t pos);
// "ptz:<camera>:<id>:<argument>", the argument "(null)" with "updown".
QString PtzCommandText(const QString& camera, int id, bool updown);

} // namespace zk::web
