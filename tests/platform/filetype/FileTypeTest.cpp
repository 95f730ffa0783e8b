#include "platform/filetype/FileType.h"

#include "platform/process/RunProgram.h"

#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zk {
namespace file_type_cases {
namespace {

using namespace std::chrono_literals;

const QString kMimeType = QString::fromLatin1(FileType::kMimeType);

using zk::test::ScopedEnv;

// Creates missing parent folders and replaces existing content. A failed ASSERT here leaves this
// helper only; the calling test is marked as failed but goes on.
void WriteFile(const QString& path, const QByteArray& content, bool executable = false)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
    file.close();
    if (executable) {
        // The call replaces the whole set of permissions, so read and write have to be named again
        // beside execute.
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
}

// A missing file and an empty one both give an empty array, so callers compare with text that is
// not empty.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Modification time in nanoseconds; 0 when the file is missing.
long long MTimeNs(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // Whole seconds would hide a rewrite that happens within the same second.
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// Runs a tool the way a user would check the result.
QString RunTool(const QString& program, const QStringList& arguments)
{
    const ProgramResult result = RunProgram(program, arguments, 30s);
    // A failing tool marks the test as failed but does not end it, and the caller still gets the
    // output.
    EXPECT_TRUE(result.succeeded())
        << program.toStdString() << ": " << result.errorOutput.toStdString();
    // Both streams are joined, so a caller that expects an empty string also notices anything
    // written to standard error.
    return QString::fromUtf8(result.output + result.errorOutput).trimmed();
}

// A private set of XDG folders: the user's data and configuration folders, a
// home, and empty system folders, so nothing of this machine's own desktop
// set-up takes part. Desktop-detection variables are cleared so that xdg-mime
// takes its freedesktop path.
class XdgFolders {
public:
    XdgFolders()
    {
        const auto set = [this](const char* name, const QString& value) {
            m_env.push_back(
                std::make_unique<ScopedEnv>(name, QFile::encodeName(value).constData()));
        };
        set("XDG_DATA_HOME", path(u"data"));
        set("XDG_CONFIG_HOME", path(u"config"));
        set("HOME", path(u"home"));
        set("XDG_DATA_DIRS", path(u"system-data"));
        set("XDG_CONFIG_DIRS", path(u"system-config"));
        // A null value leaves the variable unset, which is not the same as empty.
        for (const char* name :
            {"XDG_CURRENT_DESKTOP", "XDG_MENU_PREFIX", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS"})
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        // The data and config folders are left out on purpose: tests take a missing data folder as
        // proof that nothing was written.
        for (const char* folder : {"home", "system-data", "system-config"})
            QDir().mkpath(path(QString::fromLatin1(folder)));
    }

    bool isValid() const { return m_dir.isValid(); }
    QString path(QStringView relative) const { return m_dir.path() + u'/' + relative.toString(); }
    QString dataHome() const { return path(u"data"); }

    // A stand-in program that writes its arguments, one a line, beside itself.
    QString program(QStringView relative) const
    {
        const QString file = path(relative);
        // The arguments go to a temporary name first and are then renamed. A test that polls for
        // the .args file therefore sees it complete, not half written.
        WriteFile(file,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n",
            true);
        return file;
    }

private:
    // Declared before the variables because the constructor builds their values from this path.
    // Members are destroyed in reverse order, so the variables go before the folder is removed.
    QTemporaryDir m_dir;
    // Held by pointer, so that growth of the vector moves no ScopedEnv object.
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// Stops at the first tool not found and names it in missing, which stays untouched when all four
// are there.
bool ToolsInstalled(QString* missing)
{
    for (const char* tool :
        {"update-mime-database", "update-desktop-database", "xdg-mime", "desktop-file-validate"}) {
        if (FindProgram(QString::fromLatin1(tool)).isEmpty()) {
            *missing = QString::fromLatin1(tool);
            return false;
        }
    }
    return true;
}

// A macro, not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave just the helper, and the caller would carry on without the tools.
#define SKIP_WITHOUT_TOOLS()                                                                       \
    do {                                                                                           \
        QString missing;                                                                           \
        if (!ToolsInstalled(&missing))                                                             \
            GTEST_SKIP() << missing.toStdString()                                                  \
                         << " is not installed; the file type tests need the Debian packages "     \
                            "shared-mime-info, desktop-file-utils and xdg-utils";                  \
    } while (false)

TEST(FileType, DesktopEntryNamesTheProgramAsOneArgument)
{
    // The Exec forms as desktop entry readers take them back: the
    // string escapes ("\\" for "\") undone first, then the quoting, then "%%".
    const struct {
        // In the last case the quoting puts a backslash before each of the quote, dollar,
        // backslash and backtick, and the string escape then doubles every backslash. The quote
        // ends up behind two backslashes, and the path's own single backslash becomes four.
        QString program;
        QByteArray exec;
    } cases[] = {
        {QStringLiteral("/opt/zorvkelm/bin/ZorvKelm"), "Exec=/opt/zorvkelm/bin/ZorvKelm %f\n"},
        {QStringLiteral("/opt/Zorv Kelm/ZorvKelm"), "Exec=\"/opt/Zorv Kelm/ZorvKelm\" %f\n"},
        {QStringLiteral("/opt/100%/ZorvKelm"), "Exec=/opt/100%%/ZorvKelm %f\n"},
        {QStringLiteral("/a/b\"c$d\\e`f/ZorvKelm"),
            "Exec=\"/a/b\\\\\"c\\\\$d\\\\\\\\e\\\\`f/ZorvKelm\" %f\n"},
    };
    for (const auto& c : cases) {
        const std::optional<QByteArray> entry = FileType::DesktopEntryText(c.program);
        ASSERT_TRUE(entry) << c.program.toStdString();
        EXPECT_TRUE(entry->contains(c.exec)) << entry->toStdString();
        // The line breaks on both sides make this match a whole line, not part of another key.
        EXPECT_TRUE(entry->contains("\nMimeType=application/x-zorvkelm-zkd;\n"));
    }
}

TEST(FileType, RefusesProgramsADesktopEntryCannotName)
{
    XdgFolders xdg;
    ASSERT_TRUE(xdg.isValid());
    // The program has to be an absolute path without line breaks or tabs. The rows try an empty
    // path, a bare name, a relative path and both control characters.
    const QString cases[] = {
        QString(),
        QStringLiteral("ZorvKelm"),
        QStringLiteral("bin/ZorvKelm"),
        // A line break would let the path add keys of its own to the entry.
        QStringLiteral("/opt/zk\nExec=/bin/evil"),
        QStringLiteral("/opt/zk\tZorvKelm"),
    };
    for (const QString& program : cases) {
        const FileTypeResult result = FileType().Register(program);
        EXPECT_EQ(result.error, ERROR_INVALID_NAME) << program.toStdString();
        EXPECT_FALSE(FileType().IsRegistered(program));
    }
    // Holds after all the rows together, since they share one tree and the data folder did not
    // exist at the start.
    EXPECT_FALSE(QFileInfo::exists(xdg.dataHome())) << "nothing is written for a refused program";
}

TEST(FileType, MissingToolIsAnErrorThatChangesNothing)
{
    XdgFolders xdg;
    ASSERT_TRUE(xdg.isValid());
    const QString program = xdg.program(u"bin/ZorvKelm");
    // It exists and exits with success without doing anything, so the absent path is the one thing
    // that can cause the error.
    const QString present = QStringLiteral("/bin/true");
    const QString absent = xdg.path(u"no-such-tool");
    // Each row takes away one tool and expects the message to name both its path and the Debian
    // package that brings it.
    const struct {
        FileTypeTools tools;
        const char* package;
    } cases[] = {
        {{absent, present, present}, "shared-mime-info"},
        {{present, absent, present}, "desktop-file-utils"},
        {{present, present, absent}, "xdg-utils"},
    };
    for (const auto& c : cases) {
        const FileTypeResult result = FileType(c.tools).Register(program);
        EXPECT_EQ(result.error, ERROR_FILE_NOT_FOUND) << c.package;
        EXPECT_TRUE(result.message.contains(absent)) << result.message.toStdString();
        EXPECT_TRUE(result.message.contains(QLatin1String(c.package)))
            << result.message.toStdString();
        EXPECT_FALSE(result.changed);
        EXPECT_FALSE(FileType(c.tools).IsRegistered(program));
    }
    // This covers the row where just the last tool is missing too, so all three have to be looked
    // up before the first file is written.
    EXPECT_FALSE(QFileInfo::exists(xdg.dataHome()));
}

TEST(FileType, DataHomeFollowsTheXdgRules)
{
    // A null entry leaves the variable unset; an empty XDG_DATA_HOME has to count as unset too.
    const struct {
        const char* xdgDataHome;
        const char* home;
        QString expected;
    } cases[] = {
        {"/srv/data", "/home/u", QStringLiteral("/srv/data")},
        {nullptr, "/home/u", QStringLiteral("/home/u/.local/share")},
        {"", "/home/u", QStringLiteral("/home/u/.local/share")},
        // XDG base directories must be absolute; a relative one is ignored.
        {"data", "/home/u", QStringLiteral("/home/u/.local/share")},
        {nullptr, nullptr, QString()},
    };
    for (const auto& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.xdgDataHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(FileType::DataHome(), c.expected);
        // With neither variable there is no folder to write to. The program path itself is well
        // formed, so the error has to come from the missing folder and not from the name.
        if (c.expected.isEmpty()) {
            EXPECT_EQ(FileType().Register(QStringLiteral("/opt/zk/ZorvKelm")).error,
                ERROR_PATH_NOT_FOUND);
        }
    }
}

class FileTypeIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_TOOLS();
        ASSERT_TRUE(m_xdg.isValid());
    }

    QString queryDefault() const
    {
        return RunTool(QStringLiteral("xdg-mime"),
            {QStringLiteral("query"), QStringLiteral("default"), kMimeType});
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // tree and no registration.
    XdgFolders m_xdg;
};

TEST_F(FileTypeIntegration, RegisterMakesTheProgramTheDefault)
{
    const QString program = m_xdg.program(u"bin/ZorvKelm");
    EXPECT_FALSE(FileType().IsRegistered(program));

    const FileTypeResult result = FileType().Register(program);
    ASSERT_TRUE(result.ok()) << result.message.toStdString();
    EXPECT_TRUE(result.changed);
    EXPECT_TRUE(FileType().IsRegistered(program));
    EXPECT_EQ(queryDefault(), QLatin1String(FileType::kDesktopFileName));

    const QString desktopFile = m_xdg.path(u"data/applications/ZorvKelm.desktop");
    EXPECT_EQ(FileType::DesktopFilePath(), desktopFile);
    // The validator prints nothing for a correct entry, so empty output means no errors and no
    // warnings.
    EXPECT_EQ(RunTool(QStringLiteral("desktop-file-validate"), {desktopFile}), QString());
    EXPECT_EQ(FileType::MimePackagePath(), m_xdg.path(u"data/mime/packages/zorvkelm-zkd.xml"));
    // update-mime-database read our package: the type is in the user's database.
    EXPECT_TRUE(
        ReadFile(m_xdg.path(u"data/mime/globs2")).contains(":application/x-zorvkelm-zkd:*.zkd"));
    EXPECT_TRUE(ReadFile(m_xdg.path(u"data/mime/application/x-zorvkelm-zkd.xml"))
                    .contains("Zorv Kelm Video"));

    // The registration follows the program: another path is not registered.
    const QString moved = m_xdg.program(u"elsewhere/ZorvKelm");
    // The desktop file has one fixed name, so two programs cannot be registered side by side.
    // Registering the moved one replaces the entry, and the first path stops counting as
    // registered.
    EXPECT_FALSE(FileType().IsRegistered(moved));
    ASSERT_TRUE(FileType().Register(moved).ok());
    EXPECT_TRUE(FileType().IsRegistered(moved));
    EXPECT_FALSE(FileType().IsRegistered(program));
}

TEST_F(FileTypeIntegration, SecondRegisterRewritesNothing)
{
    const QString program = m_xdg.program(u"bin/ZorvKelm");
    ASSERT_TRUE(FileType().Register(program).ok());

    // The first two are the files describing the type and the program. The others are the caches
    // rebuilt by the database tools and the list where xdg-mime keeps the default, so a needless
    // tool run would show as well.
    const QString watched[] = {
        FileType::MimePackagePath(),
        FileType::DesktopFilePath(),
        m_xdg.path(u"data/mime/mime.cache"),
        m_xdg.path(u"data/applications/mimeinfo.cache"),
        m_xdg.path(u"config/mimeapps.list"),
    };
    std::vector<long long> before;
    for (const QString& file : watched) {
        before.push_back(MTimeNs(file));
        // MTimeNs gives 0 for a missing file, and two zeros would compare as equal below. This
        // check keeps a wrong path from passing as an unchanged file.
        EXPECT_NE(before.back(), 0) << file.toStdString();
    }
    QThread::msleep(20); // so that a rewrite could not keep the same time stamp

    const FileTypeResult again = FileType().Register(program);
    EXPECT_TRUE(again.ok()) << again.message.toStdString();
    EXPECT_FALSE(again.changed);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(MTimeNs(watched[i]), before[i]) << watched[i].toStdString();
}

TEST_F(FileTypeIntegration, ReplacesAnotherDefaultApplication)
{
    // Another program that handles the type and is its default. Its name sorts
    // before ours, so it would also win any tie in the desktop database.
    WriteFile(m_xdg.path(u"data/applications/Aardvark.desktop"),
        "[Desktop Entry]\nType=Application\nName=Aardvark\nExec=/bin/true %f\n"
        "MimeType=application/x-zorvkelm-zkd;\n");
    // The hand-written entry has to be in the desktop database before it is made the default.
    RunTool(QStringLiteral("update-desktop-database"), {m_xdg.path(u"data/applications")});
    RunTool(QStringLiteral("xdg-mime"),
        {QStringLiteral("default"), QStringLiteral("Aardvark.desktop"), kMimeType});
    // Without this starting point the later checks would not show that a default was replaced.
    ASSERT_EQ(queryDefault(), QStringLiteral("Aardvark.desktop"));

    const QString program = m_xdg.program(u"bin/ZorvKelm");
    ASSERT_TRUE(FileType().Register(program).ok());
    EXPECT_EQ(queryDefault(), QLatin1String(FileType::kDesktopFileName));

    // Our files in place but another default chosen since: not registered.
    RunTool(QStringLiteral("xdg-mime"),
        {QStringLiteral("default"), QStringLiteral("Aardvark.desktop"), kMimeType});
    EXPECT_FALSE(FileType().IsRegistered(program));

    const FileTypeResult result = FileType().Register(program);
    ASSERT_TRUE(result.ok()) << result.message.toStdString();
    // The program is the same as in the first registration, but the default has to be set again,
    // and that alone counts as a change.
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(queryDefault(), QLatin1String(FileType::kDesktopFileName));
    EXPECT_TRUE(FileType().IsRegistered(program));
}

TEST_F(FileTypeIntegration, OpeningAClipStartsTheProgramWithIt)
{
    // gio is needed by this test alone, so it is not among the tools checked for the whole
    // fixture.
    if (FindProgram(QStringLiteral("gio")).isEmpty())
        GTEST_SKIP() << "gio is not installed (Debian package libglib2.0-bin)";
    // Program paths that need the Exec quoting, and one that does not. ("%"
    // is left out: GLib looks for the program before it turns "%%" into "%",
    // so it never finds one whose path holds "%".)
    const QString locations[] = {
        QStringLiteral("bin/ZorvKelm"),
        QStringLiteral("Program Files/Zorv Kelm/ZorvKelm"),
        QStringLiteral("odd \"quote\" $HOME `x` back\\slash 'it' (1) a;b|c&d<e>f~g*h?i#j/ZorvKelm"),
    };
    // Each round registers over the one before. Every program has its own folder, so an .args file
    // left by an earlier round cannot be mistaken for the current one.
    for (const QString& location : locations) {
        SCOPED_TRACE(location.toStdString());
        const QString program = m_xdg.program(location);
        const FileTypeResult result = FileType().Register(program);
        ASSERT_TRUE(result.ok()) << result.message.toStdString();
        EXPECT_EQ(RunTool(QStringLiteral("desktop-file-validate"), {FileType::DesktopFilePath()}),
            QString());

        const QString clip = m_xdg.path(u"clips/Camera 1 12-00.zkd");
        // The length is given because the content holds a zero byte at index 3, where a plain C
        // string would end.
        WriteFile(clip, QByteArray("ZKD\0\1\2\3", 7));
        RunTool(QStringLiteral("gio"), {QStringLiteral("open"), clip});
        const QString args = program + QStringLiteral(".args");
        QElapsedTimer timer;
        timer.start();
        // gio can return before the program it started has written its file, so the test polls for
        // up to 10 seconds. If the file never comes, ReadFile gives an empty array and the
        // comparison fails.
        while (!QFile::exists(args) && timer.elapsed() < 10000)
            QThread::msleep(10);
        // An exact match also shows that the program got the clip path and no further argument.
        EXPECT_EQ(ReadFile(args), QFile::encodeName(clip) + '\n');
    }
}

} // namespace
} // namespace file_type_cases
} // namespace zk
