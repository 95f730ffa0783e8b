/*
 * Checks the decisions made about a web request from its text alone, with no server running. They
 * follow a request's path: which host and port it names, what its query values mean, which route
 * its path takes and whether that needs a login, who is signing in, and which cameras and groups
 * that user may reach. Most tests run a table of inputs against expected results. The rights and
 * lookup tests pass in small functions that stand for the camera list, so the rules can be tried
 * on plain data.
 */
#include "remote/RequestRouting.h"

#include "app/Base64.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <map>
#include <vector>

namespace {

using namespace zk::web;

TEST(RequestRoutingTest, HostTable)
{
    struct Row {
        QString url;
        QString hostHeader;
        QString wantUrl;
        QString wantHost;
        QString wantSuffix;
    };
    const Row rows[] = {
        {"/index.html", "x:8080", "/index.html", "x", ":8080"},
        {"/index.html", "x:80", "/index.html", "x", ""},
        {"/index.html", ":80", "/index.html", "", ""},
        {"/index.html", "cam.example", "/index.html", "cam.example", ""},
        {"http://y:81/image/a", "x:8080", "/image/a", "y", ":81"},
        {"http://y", "", "", "y", ""},
        // No Host header: the server address and the listening port stay.
        {"/a", "", "/a", "10.0.0.5", ":8081"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url.toStdString() + " host " + row.hostHeader.toStdString());
        QString url = row.url;
        // Host and suffix are both input and output: they enter holding the server's own address
        // and port, so each row needs fresh ones.
        QString host = QStringLiteral("10.0.0.5");
        QString suffix = QStringLiteral(":8081");
        ApplyRequestHost(url, row.hostHeader, host, suffix);
        EXPECT_EQ(url, row.wantUrl);
        EXPECT_EQ(host, row.wantHost);
        EXPECT_EQ(suffix, row.wantSuffix);
    }
}

TEST(RequestRoutingTest, QueryValuesParseLikeWtolAndSaturate)
{
    // Parsing skips leading blanks, takes a sign and stops at the first character that is no
    // digit, so "  -7x" gives -7. Values out of range clamp: 2147483648 is one too many and gives
    // 2147483647. The lowest value is written as -2147483647 - 1 because 2147483648 does not fit
    // an int.
    const std::pair<QString, int32_t> rows[] = {
        {"320", 320}, {"  -7x", -7}, {"+12", 12}, {"abc", 0}, {"", 0},
        {"99999999999999999999", 2147483647}, {"-99999999999999999999", -2147483647 - 1},
        {"2147483648", 2147483647},
    };
    for (const auto& [text, want] : rows)
        EXPECT_EQ(ParseLong(text), want) << text.toStdString();
    // Keys are matched by exact case, so "W" does not replace the 640 from "w". A value that is
    // not given stays 0, as scale does.
    const ScaleQuery scale = ParseScaleQuery({{"w", "640"}, {"h", "480"}, {"q", "50"}, {"W", "1"}});
    EXPECT_EQ(scale.width, 640);
    EXPECT_EQ(scale.height, 480);
    EXPECT_EQ(scale.scale, 0);
    EXPECT_EQ(scale.quality, 50);
}

TEST(RequestRoutingTest, QueryFlagIsSetUnlessAbsentOrZero)
{
    // Only a number equal to zero clears the flag. "yes" and the empty text set it, although
    // ParseLong turns such texts into 0, so the flag cannot be read as ParseLong alone.
    const std::pair<QString, bool> rows[] = {
        {"1", true},
        {"", true},
        {"yes", true},
        {" 0 ", false},
        {"0", false},
        {"-0", false},
        {"00", false},
        {"2", true},
    };
    for (const auto& [value, set] : rows)
        EXPECT_EQ(QueryFlagSet({{"aduio", value}}, QStringLiteral("aduio")), set)
            << value.toStdString();
    // The key has to match letter for letter, including its case.
    EXPECT_FALSE(QueryFlagSet({{"audio", "1"}}, QStringLiteral("aduio")));
    EXPECT_FALSE(QueryFlagSet({{"Aduio", "1"}}, QStringLiteral("aduio")));
}

TEST(RequestRoutingTest, RouteTableInOrderIgnoringCase)
{
    // The slash after the name counts for most routes: "/image" alone is Other while "/image/c" is
    // Image. Admin matches by its bare beginning, so "/administrator.html" falls under it as well.
    const std::pair<QString, Route> rows[] = {
        {"/h264/cam1", Route::H264}, {"/AUDIO/cam1", Route::Audio}, {"/mjpg/g", Route::Mjpg},
        {"/File/x", Route::File}, {"/image/c", Route::Image}, {"/video/c", Route::Video},
        {"/cam/c/ptz", Route::Cam}, {"/thumbs/t.jpg", Route::Thumbs}, {"/admin", Route::Admin},
        {"/administrator.html", Route::Admin}, {"/image", Route::Other}, {"/applet/x", Route::Other},
        {"/index.html", Route::Other}, {"/", Route::Other},
    };
    for (const auto& [path, route] : rows)
        EXPECT_EQ(RouteForPath(path), route) << path.toStdString();
    // The login exemption is separate from the route: "/applet/x" routes to Other like
    // "/index.html" but needs no login. It depends on the closing slash, so "/applet" does need
    // one.
    EXPECT_FALSE(PathNeedsLogin(u"/applet/x"));
    EXPECT_FALSE(PathNeedsLogin(u"/APPLET/x"));
    for (const char16_t* path : {u"/applet", u"/video/c", u"/file/x", u"/image/c", u"/"})
        EXPECT_TRUE(PathNeedsLogin(path));
}

// Takes raw bytes rather than a QString so that a row can hold text that is not valid UTF-8.
QString BasicOf(const QByteArray& bytes)
{
    return QStringLiteral("Basic ") + QString::fromLatin1(Base64EncodeBytes(bytes));
}

TEST(RequestRoutingTest, CredentialsTable)
{
    struct Row {
        QString header;
        bool ok;
        QString user;
        QString password;
    };
    // The first colon splits user from password, so "anna:a:b" has the password "a:b". An empty
    // password is accepted, but an empty user, a backslash or a control character in the name is
    // refused. The literal "a\x01" "b:secret" is in two pieces because a hex escape would
    // otherwise swallow the b as another digit.
    const Row rows[] = {
        {BasicOf("anna:secret"), true, "anna", "secret"},
        {"basic " + QString::fromLatin1(Base64EncodeBytes("anna:a:b")), true, "anna", "a:b"},
        {BasicOf("anna:"), true, "anna", ""},
        {BasicOf(QString::fromUtf8("j\xc3\xb6rg:\xe4\xb8\xad").toUtf8()), true, QString::fromUtf8("j\xc3\xb6rg"),
            QString(QChar(0x4E2D))},
        // Not valid UTF-8: Latin-1.
        {BasicOf("anna:\xe9"), true, "anna", QString(QChar(0xE9))},
        {BasicOf(":secret"), false, "", ""},
        {BasicOf("a\\b:secret"), false, "", ""},
        {BasicOf("a\x01" "b:secret"), false, "", ""},
        {BasicOf("nocolon"), false, "", ""},
        {"Bearer abc", false, "", ""},
        {"Basic !!!!", false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header.toStdString());
        const auto credentials = ParseBasicCredentials(row.header);
        ASSERT_EQ(credentials.has_value(), row.ok);
        if (credentials) {
            EXPECT_EQ(credentials->user, row.user);
            EXPECT_EQ(credentials->password, row.password);
        }
    }
}

TEST(RequestRoutingTest, RightsTable)
{
    // The cameras and their groups: "Door" in "Front", "Yard" in "back",
    // "Attic" in none.
    const std::map<QString, QStringList> cameraGroups = {
        {"Door", {"Front"}}, {"Yard", {"other", "back"}}, {"Attic", {}}};
    struct Row {
        bool useGroups;
        bool admin;
        QString target;
        bool isGroup;
        bool allowed;
    };
    const Row rows[] = {
        {false, false, "Door", false, true},
        {false, false, "Attic", false, true},
        {false, false, "Garden", true, true},
        {false, true, "Attic", false, true},
        {false, true, "Garden", true, true},
        {true, false, "Door", false, true},
        {true, false, "Yard", false, true},
        {true, false, "Attic", false, false},
        {true, false, "FRONT", true, true},
        {true, false, "Garden", true, false},
        {true, true, "Garden", true, true},
        // Admin does not widen camera access.
        {true, true, "Attic", false, false},
        {true, true, "Door", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target.toStdString() + (row.useGroups ? " groups" : "") + (row.admin ? " admin" : ""));
        UserRights rights;
        rights.admin = row.admin;
        rights.limitedToGroups = row.useGroups;
        // Names are stored in lower case with a semicolon on both sides of each. The "FRONT" row
        // shows that the asked name may come in another case.
        if (row.useGroups)
            rights.allowedGroups = QStringLiteral(";Front;back;").toLower();
        bool allowed = false;
        if (row.isGroup) {
            allowed = GroupAccessAllowed(rights, row.target);
        } else {
            // The caller walks the camera's groups and hands each to visit, which returns true
            // when no more are needed. For "Yard", "other" gives false and the walk goes on to
            // "back". "Attic" calls visit not once, which refuses a limited user but not an
            // unlimited one.
            allowed = CameraAccessAllowed(rights, [&](const auto& visit) {
                for (const QString& group : cameraGroups.at(row.target)) {
                    if (visit(group))
                        return;
                }
            });
        }
        EXPECT_EQ(allowed, row.allowed);
    }
    // The admin example: one listed group and admin: every group by name, only
    // that group's cameras.
    UserRights admin;
    admin.admin = true;
    admin.limitedToGroups = true;
    admin.allowedGroups = QStringLiteral(";front;");
    EXPECT_TRUE(GroupAccessAllowed(admin, u"back"));
    EXPECT_TRUE(CameraAccessAllowed(admin, [](const auto& visit) { visit(QStringLiteral("front")); }));
    EXPECT_FALSE(CameraAccessAllowed(admin, [](const auto& visit) { visit(QStringLiteral("back")); }));
    EXPECT_FALSE(GroupNameListed(";front;", u""));
    // Limited to groups with none chosen: no camera and no group at all.
    UserRights none;
    none.limitedToGroups = true;
    EXPECT_FALSE(GroupAccessAllowed(none, u"front"));
    EXPECT_FALSE(CameraAccessAllowed(none, [](const auto& visit) { visit(QStringLiteral("front")); }));
    // An empty group name must not match an empty list of allowed groups.
    EXPECT_FALSE(CameraAccessAllowed(none, [](const auto& visit) { visit(QString()); }));
}

TEST(RequestRoutingTest, LookupTakesTheLastActiveOfThatName)
{
    struct Cam {
        QString name;
        bool active;
        int id;
    };
    // Asking for "door" matches the first three whatever their case; the last of them is inactive,
    // so the answer is id 1.
    const std::vector<Cam> cams = {{"door", true, 0}, {"Door", true, 1}, {"DOOR", false, 2}, {"yard", false, 3}};
    const auto find = [&](const char16_t* name) {
        const int i = FindLastUsable(cams, name, [](const Cam& c) { return c.name; },
            [](const Cam& c) { return c.active; });
        // A negative index means no match, so it has to be ruled out before the cast to size_t.
        return i < 0 ? -1 : cams[size_t(i)].id;
    };
    EXPECT_EQ(find(u"door"), 1);
    EXPECT_EQ(find(u"dOoR"), 1);
    EXPECT_EQ(find(u"yard"), -1);
    EXPECT_EQ(find(u"gate"), -1);
    EXPECT_EQ(find(u""), -1);
}

} // namespace
