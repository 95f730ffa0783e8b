/*
 * Checks how paths are joined, resolved and confined to a folder, how Windows paths are mapped
 * below the data root, and how private folders and temporary files are made. The pure path rules
 * are tables of input and expected result, while the rest works on real folders, links and modes
 * in a temporary data root. Environment variables and the umask belong to the whole process, so
 * scoped objects set them and put them back. Failure cases clear errno just before the call and
 * read it straight after, because the reason for a refusal is part of what is checked.
 */
#include "platform/paths/Paths.h"

#include "tests/support/TempDataRoot.h"

#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zk {
namespace {

using namespace Qt::Literals::StringLiterals;

using zk::test::ScopedEnv;

QByteArray Native(const QString& path)
{
    return QFile::encodeName(path);
}

mode_t ModeOf(const QString& path)
{
    // lstat describes a link itself and not its target. The mask drops the file type but keeps the
    // setuid, setgid and sticky bits, so a match with 0700 also proves those are clear.
    struct stat st { };
    EXPECT_EQ(::lstat(Native(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

void MakeDir(const QString& path)
{
    // A fatal assertion leaves only this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString();
}

void MakeFile(const QString& path, const QByteArray& content = "x")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

void MakeLink(const QString& target, const QString& link)
{
    // The target is stored as given, without being checked. A relative one is read from the folder
    // that holds the link, so "sub" at box/inlink means box/sub.
    ASSERT_EQ(::symlink(Native(target).constData(), Native(link).constData()), 0)
        << link.toStdString();
}

QByteArray ReadAll(const QString& path)
{
    // A file that cannot be opened reads as empty, so compare the result only with content that is
    // not empty.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(PathsDataRoot, EnvironmentPrecedence)
{
    struct Case {
        const char* zorvkelmHome;
        const char* xdgDataHome;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/z/home", "/x/data", "/h", "/z/home"},
        {"", "/x/data", "/h", "/x/data/ZorvKelm"}, // Empty counts as unset.
        {nullptr, "/x/data/", "/h", "/x/data/ZorvKelm"},
        {nullptr, "", "/h", "/h/.local/share/ZorvKelm"},
        {nullptr, nullptr, "/h/", "/h/.local/share/ZorvKelm"},
    };
    for (const Case& c : cases) {
        // Each case changes the environment under the same process: DataRoot
        // must read it again at every call.
        ScopedEnv home("ZORVKELM_HOME", c.zorvkelmHome);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
        ScopedEnv user("HOME", c.home);
        EXPECT_EQ(DataRoot(), QString::fromUtf8(c.expected))
            << (c.zorvkelmHome ? c.zorvkelmHome : "(unset)") << " / "
            << (c.xdgDataHome ? c.xdgDataHome : "(unset)") << " / " << c.home;
    }
}

TEST(PathsJoin, OneSeparatorBetweenSegments)
{
    struct Case {
        QString a, b, c;
        QString expected;
    };
    // Separators are trimmed where segments meet and at the end, so "a//" with "//b/" gives "a/b",
    // while a leading "/" survives. An empty segment adds no separator.
    const Case cases[] = {
        {"a", "b", "", "a/b"},
        {"a/", "/b", "c", "a/b/c"},
        {"a//", "//b/", "", "a/b"},
        {"/", "a", "", "/a"},
        {"", "a", "b", "a/b"},
        {"a", "", "b", "a/b"},
        {"/a", "..", "b", "/a/../b"}, // Nothing is resolved.
        {"", "", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JoinPath(c.a, c.b, c.c), c.expected)
            << c.a.toStdString() << " + " << c.b.toStdString() << " + " << c.c.toStdString();
}

// A folder "box" with links that stay inside and links that lead out, a
// sibling whose name starts with "box", and a folder outside it.
class PathsTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected values are built on this base. If the temporary folder were itself reached
        // through a link, results resolved by CanonicalPath would not match an unresolved base.
        m_base = CanonicalPath(m_root.path());
        ASSERT_FALSE(m_base.isEmpty());
        MakeDir(At("box/sub"));
        MakeFile(At("box/sub/file"));
        MakeDir(At("boxer"));
        MakeFile(At("boxer/file"));
        MakeDir(At("outside"));
        MakeFile(At("outside/secret"));
        MakeLink("sub", At("box/inlink"));
        MakeLink("../outside", At("box/outlink"));
        MakeLink(At("outside"), At("box/abslink"));
        // A link to itself can never be resolved, which gives the cases where CanonicalPath has no
        // result.
        MakeLink("loop", At("box/loop"));
        MakeLink("box", At("boxlink"));
    }

    // Relative names are taken from the canonical root of the tree.
    QString At(const QString& relative) const
    {
        return relative.startsWith(u'/') ? relative : m_base + u'/' + relative;
    }

    test::TempDataRoot m_root;
    QString m_base;
};

TEST_F(PathsTree, CanonicalPathFollowsLinksThenAppliesDotDot)
{
    struct Case {
        QString path;
        QString expected; // Relative to the tree; empty: no result.
    };
    // In "box/outlink/../box" the link leads to outside, ".." climbs to the base, and "box" is
    // then found there. Removing "outlink/.." as text would give box/box instead. Parts that do
    // not exist have no link to follow, so they are kept as written and a later ".." simply drops
    // them.
    const Case cases[] = {
        {"box/./sub//file", "box/sub/file"},
        {"box/inlink/file", "box/sub/file"},
        {"box/inlink/../sub", "box/sub"},
        // ".." after a link climbs from the link's target, as the kernel does.
        {"box/outlink/../box", "box"},
        {"box/outlink/secret", "outside/secret"},
        {"box/abslink/secret", "outside/secret"},
        {"box/missing/new.txt", "box/missing/new.txt"},
        {"box/missing/../sub", "box/sub"},
        {"boxlink/sub/", "box/sub"},
        {"box/loop", ""},
        {"box/loop/x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CanonicalPath(At(c.path)), c.expected.isEmpty() ? QString() : At(c.expected))
            << c.path.toStdString();

    EXPECT_EQ(CanonicalPath(u"/"), u"/");
    // The parent of the root is the root, so climbing further changes nothing.
    EXPECT_EQ(CanonicalPath(u"/.."), u"/");
    EXPECT_TRUE(CanonicalPath(u"").isEmpty());
}

TEST_F(PathsTree, CanonicalPathOfRelativePathStartsAtCurrentFolder)
{
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(At("box")));
    const QString resolved = CanonicalPath(u"inlink/../../outside");
    // Restored before the check, because the current folder is shared by the whole process and
    // this one is deleted with the tree. The path goes from box/sub up to box, then to the base,
    // then to outside.
    QDir::setCurrent(previous);
    EXPECT_EQ(resolved, At("outside"));
}

TEST_F(PathsTree, IsInsideFolder)
{
    struct Case {
        QString path;
        QString folder;
        bool inside;
    };
    // Both arguments are resolved before they are compared. "box/outlink/../secret" ends at secret
    // beside box and is refused, though dropping ".." as text would leave box/secret. "boxer"
    // shows that the match must end at a separator, since a bare prefix test on "box" would accept
    // it.
    const Case cases[] = {
        {"box/sub/file", "box", true},
        {"box/sub", "box", true},
        {"box/./sub", "box", true},
        {"box//sub/", "box", true},
        {"box/../box/sub", "box", true},
        {"box/missing/new.txt", "box", true},
        {"box/inlink/file", "box", true},
        {"box/sub", "boxlink", true}, // The folder is canonicalised as well.
        {"boxlink/sub", "box/", true},
        // The folder itself is not inside itself.
        {"box", "box", false},
        {"box/", "box", false},
        {"box/.", "box", false},
        {"box/sub/..", "box", false},
        {"boxlink", "box", false},
        // Escapes by "..".
        {"box/..", "box", false},
        {"box/sub/../../outside/secret", "box", false},
        {"box/missing/../../outside", "box", false},
        // Escapes by links, including one where the lexical answer is "inside".
        {"box/outlink", "box", false},
        {"box/outlink/secret", "box", false},
        {"box/abslink/secret", "box", false},
        {"box/outlink/../secret", "box", false},
        {"box/loop/x", "box", false},
        // A sibling whose name extends the folder's name.
        {"boxer/file", "box", false},
        {"boxer", "box", false},
        // The root folder.
        {"/etc", "/", true},
        {"/", "/", false},
        // Empty arguments.
        {"", "box", false},
        {"box/sub", "", false},
    };
    for (const Case& c : cases) {
        // At would turn an empty string into the base folder with a slash, so empty arguments are
        // passed on as they are.
        const QString path = c.path.isEmpty() ? QString() : At(c.path);
        const QString folder = c.folder.isEmpty() ? QString() : At(c.folder);
        EXPECT_EQ(IsInsideFolder(path, folder), c.inside)
            << c.path.toStdString() << " in " << c.folder.toStdString();
    }
}

TEST_F(PathsTree, PathInsideFolderRefusesEscapingNames)
{
    struct Case {
        QString name;
        QString expected; // Relative to the tree; empty: refused.
    };
    // Backslashes count as separators, and names that are absolute or start with a drive are
    // refused. What counts is where the name ends up: "outlink/../box/sub" leaves the folder and
    // comes back, so it is accepted, while "sub/.." ends at the folder itself and is refused.
    const Case cases[] = {
        {"sub/file", "box/sub/file"},
        {"sub\\file", "box/sub/file"},
        {"./sub/./file", "box/sub/file"},
        {"new/clip.zkd", "box/new/clip.zkd"},
        {"inlink/file", "box/sub/file"},
        {"sub/../sub/file", "box/sub/file"},
        {"", ""},
        {".", ""},
        {"sub/..", ""},
        {"..", ""},
        {"../outside/secret", ""},
        {"..\\outside\\secret", ""},
        {"sub/../../boxer/file", ""},
        {"outlink/secret", ""},
        {"outlink/../box/sub", "box/sub"},
        {"abslink", ""},
        {"loop", ""},
        {"/etc/passwd", ""},
        {"\\etc\\passwd", ""},
        {"\\\\server\\share", ""},
        {"C:\\Windows", ""},
        {"c:sub", ""},
        {QStringLiteral("sub/file") + QChar(0) + QStringLiteral("x"), ""},
    };
    // The same answers from a folder canonicalised once beforehand.
    const QString canonicalBox = CanonicalPath(At("box"));
    for (const Case& c : cases) {
        for (const std::optional<QString>& path :
            {PathInsideFolder(At("box"), c.name), PathInsideCanonicalFolder(canonicalBox, c.name)}) {
            // The message is built only when the check fails, which means path holds a value, so
            // an empty optional is not dereferenced.
            if (c.expected.isEmpty())
                EXPECT_FALSE(path) << c.name.toStdString() << " gave " << path->toStdString();
            else
                EXPECT_EQ(path, At(c.expected)) << c.name.toStdString();
        }
    }
    EXPECT_FALSE(PathInsideFolder(u"", u"sub"));
    EXPECT_FALSE(PathInsideCanonicalFolder(QString(), u"sub"));
    // With the root as the folder the result must have a single leading slash, not "//b".
    EXPECT_EQ(PathInsideCanonicalFolder(QStringLiteral("/"), u"a/../b"), QStringLiteral("/b"));
}

TEST(PathsMapWindows, DefaultFoldersAndDrives)
{
    ScopedEnv home("ZORVKELM_HOME", "/data");
    struct Case {
        QString windows;
        QString expected;
    };
    // The program folder is matched without regard to case and on either drive, but the rest keeps
    // its case: "C:\ZORVKELM\storage\" gives /data/storage. ".." is applied before the match, so
    // the route through Program Files still finds it. Climbing stops at the drive's root, so
    // "c:\ZorvKelm\..\..\etc\passwd" becomes etc/passwd below drive_c and cannot leave the data
    // root.
    const Case cases[] = {
        {"c:\\ZorvKelm\\New", "/data/New"},
        {"c:\\ZorvKelm\\Storage", "/data/Storage"},
        {"C:\\ZORVKELM\\storage\\", "/data/storage"},
        {"c:/zorvkelm/Storage/Cam 1", "/data/Storage/Cam 1"},
        {"c:\\ZorvKelm", "/data"},
        {"C:\\ZorvKelm\\", "/data"},
        {"D:\\ZorvKelm\\www", "/data/www"},
        {"c:\\Program Files\\..\\ZorvKelm\\New", "/data/New"},
        // Not the program folder: kept inside the data root, per drive.
        {"c:\\ZorvKelmOld\\New", "/data/drive_c/ZorvKelmOld/New"},
        {"D:\\Recordings\\Cam 1", "/data/drive_d/Recordings/Cam 1"},
        {"e:", "/data/drive_e"},
        {"c:\\ZorvKelm\\..\\..\\etc\\passwd", "/data/drive_c/etc/passwd"},
        {"\\\\server\\share\\clips", "/data/unc/server/share/clips"},
        {"\\\\server\\..\\..\\x", "/data/unc/x"},
        // No drive: separators only.
        {"/var/lib/zk/Storage", "/var/lib/zk/Storage"},
        {"Cameras\\Cam1", "Cameras/Cam1"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MapWindowsPath(c.windows), c.expected) << c.windows.toStdString();
}

// Sets the umask for one scope, so modes prove they do not depend on it.
class ScopedUmask {
public:
    // umask returns the mask it replaces, which is the only way the old value is obtained here.
    explicit ScopedUmask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~ScopedUmask() { ::umask(m_old); }
    // A copy would restore the old mask a second time, possibly in the middle of another scope.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_old;
};

TEST(PathsEnsureDirectory, CreatesMissingFoldersWithTheMode)
{
    test::TempDataRoot root;
    // Under this mask a plain mkdir with 0750 would yield 0700, so finding 0750 below shows that
    // the mode does not depend on the umask.
    ScopedUmask mask(077);
    MakeDir(root.file("existing"));
    ASSERT_EQ(::chmod(Native(root.file("existing")).constData(), 0755), 0);

    // Three levels are missing, and each of them has to get the mode, not just the last.
    ASSERT_TRUE(EnsureDirectory(root.file("existing/a/b/c"), 0750));
    EXPECT_EQ(ModeOf(root.file("existing")), 0755u); // Left as it was.
    for (const char* created : {"existing/a", "existing/a/b", "existing/a/b/c"})
        EXPECT_EQ(ModeOf(root.file(created)), 0750u) << created;

    EXPECT_TRUE(EnsureDirectory(root.file("existing/a/b/c/"), 0700)); // Exists: true, unchanged.
    EXPECT_EQ(ModeOf(root.file("existing/a/b/c")), 0750u);
}

TEST(PathsEnsureDirectory, FailsWhenAFileIsInTheWay)
{
    test::TempDataRoot root;
    MakeFile(root.file("file"));
    struct Case {
        QString path;
        int error;
    };
    const Case cases[] = {
        {root.file("file"), ENOTDIR},
        {root.file("file/sub"), ENOTDIR},
        {QString(), ENOENT},
    };
    for (const Case& c : cases) {
        // Cleared so that a value left by an earlier case cannot pass for this one's reason.
        errno = 0;
        EXPECT_FALSE(EnsureDirectory(c.path, 0700)) << c.path.toStdString();
        EXPECT_EQ(errno, c.error) << c.path.toStdString();
    }
}

TEST(PathsPrivateTempDir, CreatedOwnerOnlyTogetherWithTheDataRoot)
{
    test::TempDataRoot root;
    // With no mask to remove bits, the owner-only modes below can come only from the function
    // itself.
    ScopedUmask mask(0);
    const QString home = root.file("new/home");
    ScopedEnv env("ZORVKELM_HOME", Native(home).constData());

    // Neither "new" nor "home" exists yet, so this one call has to create the data root as well as
    // the folder in it.
    EXPECT_EQ(PrivateTempDir(), home + u"/tmp"_s);
    EXPECT_EQ(ModeOf(home), 0700u);
    EXPECT_EQ(ModeOf(home + u"/tmp"_s), 0700u);
}

TEST(PathsPrivateTempDir, ExistingFolderIsCheckedFirst)
{
    struct Case {
        const char* name;
        std::function<void(const QString& tmp)> prepare;
        int error; // 0: usable.
    };
    // A folder with the wrong mode is repaired, whether too wide or too narrow. A link is refused
    // even though its target has the right owner and mode, because the link itself could be
    // pointed elsewhere later.
    const std::vector<Case> cases = {
        {"wide mode is narrowed",
            [](const QString& tmp) {
                MakeDir(tmp);
                ASSERT_EQ(::chmod(Native(tmp).constData(), 0777), 0);
            },
            0},
        {"narrow mode is set to 0700",
            [](const QString& tmp) {
                MakeDir(tmp);
                ASSERT_EQ(::chmod(Native(tmp).constData(), 0500), 0);
            },
            0},
        {"link to an owner-only folder",
            [](const QString& tmp) {
                MakeDir(tmp + u"-real"_s);
                ASSERT_EQ(::chmod(Native(tmp + u"-real"_s).constData(), 0700), 0);
                MakeLink(tmp + u"-real"_s, tmp);
            },
            ELOOP},
        {"file", [](const QString& tmp) { MakeFile(tmp); }, ENOTDIR},
    };
    // A new root for each case keeps the folder, link or file of one case out of the next.
    for (const Case& c : cases) {
        test::TempDataRoot root;
        const QString tmp = root.file("tmp");
        c.prepare(tmp);
        errno = 0;
        const QString dir = PrivateTempDir();
        if (c.error == 0) {
            EXPECT_EQ(dir, tmp) << c.name;
            EXPECT_EQ(ModeOf(tmp), 0700u) << c.name;
        } else {
            EXPECT_TRUE(dir.isEmpty()) << c.name;
            EXPECT_EQ(errno, c.error) << c.name;
        }
    }
}

TEST(PathsPrivateTempDir, RefusesAFolderOfAnotherOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    test::TempDataRoot root;
    const QString tmp = root.file("tmp");
    MakeDir(tmp);
    // The mode is already right, so the owner is the only thing left to refuse. It is set before
    // chown, while the folder still belongs to the caller.
    ASSERT_EQ(::chmod(Native(tmp).constData(), 0700), 0);
    ASSERT_EQ(::chown(Native(tmp).constData(), 65534, 65534), 0);

    errno = 0;
    EXPECT_TRUE(PrivateTempDir().isEmpty());
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(CreateTempFile(u"x"));
}

TEST(PathsCreateTempFile, ExclusiveOwnerOnlyFileRemovedUnlessKept)
{
    test::TempDataRoot root;
    ScopedUmask mask(0);
    std::optional<TempFile> a = CreateTempFile(u"clip-", u".jpg");
    std::optional<TempFile> b = CreateTempFile(u"clip-", u".jpg");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());

    const QString dir = root.file("tmp");
    const QString name = a->path().section(u'/', -1);
    EXPECT_EQ(a->path(), dir + u'/' + name);
    EXPECT_TRUE(name.startsWith(u"clip-") && name.endsWith(u".jpg")) << name.toStdString();
    // Five characters of "clip-", twelve that the function picks, and four of ".jpg".
    EXPECT_EQ(name.size(), 5 + 12 + 4);
    EXPECT_EQ(ModeOf(a->path()), 0600u);
    EXPECT_EQ(ModeOf(dir), 0700u);
    // The descriptor must carry close-on-exec, so a program started by this process does not
    // inherit it.
    EXPECT_TRUE(::fcntl(a->fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::write(a->fd(), "data", 4), 4);
    EXPECT_EQ(ReadAll(a->path()), "data");

    // Moving hands over the file: only the final owner removes it.
    const QString removedPath = a->path();
    std::optional<TempFile> moved(std::move(*a));
    // The optional still holds the object that was moved from. Destroying it must leave the file
    // alone, since ownership has passed on.
    a.reset();
    EXPECT_TRUE(QFile::exists(removedPath));
    // Close gives up the descriptor but not the file, which stays until the owner is destroyed.
    EXPECT_TRUE(moved->Close());
    EXPECT_EQ(moved->fd(), -1);
    EXPECT_TRUE(QFile::exists(removedPath));
    moved.reset();
    EXPECT_FALSE(QFile::exists(removedPath));

    const QString keptPath = b->path();
    // Keep ends the duty to remove, so the file outlives its object. The temporary data root
    // clears it up.
    b->Keep();
    b.reset();
    EXPECT_TRUE(QFile::exists(keptPath));
}

TEST(PathsCreateTempFile, TakenNamesAreSkippedNeverReused)
{
    test::TempDataRoot root;
    const QString dir = PrivateTempDir();
    ASSERT_FALSE(dir.isEmpty());
    MakeFile(dir + u"/p-taken.s"_s, "original");
    // A link planted at a predicted name must not be followed.
    MakeLink(root.file("victim"), dir + u"/p-planted.s"_s);

    const QStringList names = {"taken", "planted", "free"};
    int calls = 0;
    // The names come from the test, so collisions can be staged: "taken" is a file, "planted" is a
    // link to a missing target, and "free" is the third and last call.
    std::optional<TempFile> file
        = detail::CreateTempFile(u"p-", u".s", [&] { return names.at(calls++); });
    ASSERT_TRUE(file);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(file->path(), dir + u"/p-free.s"_s);
    EXPECT_EQ(ReadAll(dir + u"/p-taken.s"_s), "original");
    // The link dangles, so opening through it would have created this file. Its absence proves
    // that the link was not followed.
    EXPECT_FALSE(QFile::exists(root.file("victim")));

    // A name that is always taken: a bounded number of tries, then EEXIST.
    calls = 0;
    errno = 0;
    EXPECT_FALSE(detail::CreateTempFile(u"p-", u".s", [&] {
        ++calls;
        return QStringLiteral("taken");
    }));
    EXPECT_EQ(errno, EEXIST);
    // More than one try and fewer than a thousand: the exact bound stays free to change.
    EXPECT_GT(calls, 1);
    EXPECT_LT(calls, 1000);
}

TEST(PathsCreateTempFile, RefusesBadNamePartsAndAnUnusableFolder)
{
    test::TempDataRoot root;
    // A slash would lead into another folder, and a null character would cut the name short in
    // system calls. Both are refused in the prefix and in the suffix.
    for (const QString& prefix : {QStringLiteral("a/b"), QStringLiteral("a") + QChar(0)}) {
        errno = 0;
        EXPECT_FALSE(CreateTempFile(prefix, u""));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(CreateTempFile(u"", prefix));
    }
    MakeDir(root.file("elsewhere"));
    MakeLink(root.file("elsewhere"), root.file("tmp"));
    EXPECT_FALSE(CreateTempFile(u"x"));
    // Being refused is not enough: nothing may have been created through the link either.
    EXPECT_TRUE(QDir(root.file("elsewhere")).isEmpty());
}

} // namespace
} // namespace zk
