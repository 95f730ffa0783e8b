// A camera's settings key and data folder: rename (timer 778), delete
// (DeleteCameraSettings, DeleteFolderTree, RegDeleteTree) and the commands a
// console sends to the owner for both.
#include "tests/camera/CameraFixture.h"

#include "app/CommandMailslot.h"
#include "camera/CameraSettings.h"
#include "platform/ipc/Mailslot.h"
#include "tests/support/ChildProcess.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>

namespace zk::test {
namespace {

using CameraSettings = CameraFixture;

const QString kDoor = QStringLiteral("door");

QString CamerasPath()
{
    return AppKeyPath(kRegistryRoot) + QStringLiteral("\\Cameras");
}

// The spellings of the keys under "Cameras".
QStringList CameraKeys()
{
    // Callers compare this list with exact strings, so a key renamed from "door" to "Door" counts
    // as a change. A missing "Cameras" key gives an empty list, not a failure.
    QStringList names;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CamerasPath(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    QString name;
    for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i)
        names << name;
    RegCloseKey(key);
    return names;
}

// Creates the missing parent folders first, so a caller can name a file several levels down. A
// failed ASSERT_TRUE ends only this helper; the calling test is marked as failed but goes on.
void WriteFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// Each case sends timer 778 through the worker and the completion step, then checks that the
// camera's name, the name it restarted under and the keys on disk agree. A refused rename must
// still restart the camera once, under its old name.
TEST_F(CameraSettings, RenameMovesTheKeyOrRefusesAndKeepsIt)
{
    struct Case {
        const char* name;
        const char* newName;
        bool oldKey; // "door" exists
        bool yardKey; // another camera's key "Yard"
        // The copy of the key reports an error after it has already written to the new key.
        bool failCopy;
        QStringList keysAfter;
        const char* nameAfter;
        bool refusalLogged;
    };
    const Case cases[] = {
        {"plain", "Gate", true, false, false, {"Gate"}, "Gate", false},
        {"change of case only", "Door", true, false, false, {"Door"}, "Door", false},
        {"onto an existing name", "yard", true, true, false, {"door", "Yard"}, "door", true},
        {"empty new name", "", true, false, false, {"door"}, "door", true},
        {"copy fails half-way", "Gate", true, false, true, {"door"}, "door", true},
        {"old key gone, new key there", "Yard", false, true, false, {"Yard"}, "Yard", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one registry and one log, so keys or records left by the previous case
        // would change the result of this one.
        RegDeleteTree(HKEY_LOCAL_MACHINE, CamerasPath());
        ClearLog();
        m_startNames.clear();
        if (c.oldKey) {
            // One value in the key itself and one in a subkey, so that the checks below notice a
            // rename that moves only the top level.
            SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door"), QStringLiteral("pos"), 3);
            SetRegDword(
                kRegistryRoot, QStringLiteral("Cameras\\door\\PTZ"), QStringLiteral("type"), 2);
        }
        if (c.yardKey)
            SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\Yard"), QStringLiteral("pos"), 9);
        CCameraWnd* camera = MakeCamera(kDoor);
        // Done after the camera is made, so that "door" is certainly absent when the rename runs,
        // whatever making the camera may have written there.
        if (!c.oldKey)
            RegDeleteTree(HKEY_LOCAL_MACHINE, CamerasPath() + QStringLiteral("\\door"));
        if (c.failCopy) {
            // The new key "Gate" already exists when the error is returned. As keysAfter holds
            // only "door", the refused rename also has to remove this partial copy.
            camera->Engine()->copyTree = [](HKEY source, HKEY dest, const QString& name) {
                // Part of the key is written before the failure.
                CopyRegTree(source, dest, name);
                return LONG(ERROR_ACCESS_DENIED);
            };
        }
        camera->SetNewName(QString::fromLatin1(c.newName));

        camera->OnTimer(CCameraWnd::kRenameTimerId);
        RunWorker(*camera);
        Complete(*camera);

        const QString after = QString::fromLatin1(c.nameAfter);
        EXPECT_EQ(camera->Name(), after);
        ASSERT_EQ(m_startNames.size(), 1u);
        EXPECT_EQ(m_startNames[0], after);
        EXPECT_EQ(CameraKeys(), c.keysAfter);
        // The moved key keeps its values and subkeys.
        if (c.oldKey) {
            // Refused renames are checked here too: `after` is then "door", so pos 3 and type 2
            // must still be readable under the old key.
            EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + after,
                          QStringLiteral("pos"), 0, KeyOpen::ExistingOnly),
                3u);
            EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\%1\\PTZ").arg(after),
                          QStringLiteral("type"), 0, KeyOpen::ExistingOnly),
                2u);
        }
        // "yard" has to be recognised as the existing "Yard" in spite of its case. If the rename
        // went ahead, the door's pos 3 could replace the 9 stored here.
        if (c.yardKey) {
            EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\Yard"),
                          QStringLiteral("pos"), 0, KeyOpen::ExistingOnly),
                9u);
        }
        const std::vector<LogRecord> log = CopyLogRecords();
        EXPECT_EQ(!log.empty(), c.refusalLogged);
        if (!log.empty()) {
            EXPECT_EQ(log.front().level, 2);
            EXPECT_EQ(QString::fromUtf16(log.front().source), camera->ShortName());
        }
        // The layout list holds plain pointers, so the camera is deleted by hand and the list
        // emptied as well; otherwise the next case would start with a dangling entry.
        delete camera;
        m_frame.layout.cameras.clear();
    }
}

// Calls DeleteCameraSettings directly, without a camera or worker. The key "door" must go in every
// case, while the folder goes only if the short name is not empty and no other camera uses it.
TEST_F(CameraSettings, DeleteRemovesTheKeyAndOnlyTheCamerasOwnFolder)
{
    struct Case {
        const char* name;
        // Names the data folder under "Cameras". When it is empty, the folder path would be
        // "Cameras" itself, with the data of all cameras, so nothing may be deleted; keep.txt
        // would show it.
        const char* shortName;
        bool otherCameraSameShortName;
        bool linkOutside;
        bool folderRemains;
    };
    const Case cases[] = {
        {"normal", "door", false, false, false},
        {"empty short name", "", false, false, true},
        {"another camera has the short name", "door", true, false, true},
        {"a link to a folder outside", "door", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteTree(HKEY_LOCAL_MACHINE, CamerasPath());
        QDir(m_root.file(QStringLiteral("Cameras"))).removeRecursively();
        SetRegDword(
            kRegistryRoot, QStringLiteral("Cameras\\door\\Overlay"), QStringLiteral("0"), 1);
        if (c.otherCameraSameShortName)
            SetRegString(kRegistryRoot, QStringLiteral("Cameras\\porch"), QStringLiteral("door"),
                QStringLiteral("shortname"));
        const QString cameras = m_root.file(QStringLiteral("Cameras"));
        const QString folder = cameras + QStringLiteral("/door");
        WriteFile(cameras + QStringLiteral("/keep.txt"));
        // A hidden file in a subfolder: a deletion that overlooked it would leave "sub" non-empty,
        // and the camera's folder could not be removed.
        WriteFile(folder + QStringLiteral("/sub/.hidden"));
        WriteFile(folder + QStringLiteral("/clip.zkd"));
        const QString outside = m_root.file(QStringLiteral("Storage/precious.zkd"));
        WriteFile(outside);
        if (c.linkOutside) {
            // One link leads to a folder and the other to a file. Both must be removed as links;
            // following either would destroy precious.zkd, which is checked at the end.
            ASSERT_TRUE(QFile::link(
                m_root.file(QStringLiteral("Storage")), folder + QStringLiteral("/storage")));
            ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/clip-link.zkd")));
        }

        DeleteCameraSettings(kDoor, QString::fromLatin1(c.shortName));

        EXPECT_FALSE(KeyExists(kDoor));
        EXPECT_EQ(KeyExists(QStringLiteral("porch")), c.otherCameraSameShortName);
        EXPECT_EQ(QFileInfo::exists(folder), c.folderRemains);
        EXPECT_TRUE(QFileInfo::exists(cameras + QStringLiteral("/keep.txt")));
        EXPECT_TRUE(QFileInfo::exists(outside));
    }
}

TEST_F(CameraSettings, DeleteFolderTreeWorksOnlyInsideTheCamerasFolder)
{
    const QString cameras = m_root.file(QStringLiteral("Cameras"));
    WriteFile(cameras + QStringLiteral("/keep.txt"));
    WriteFile(m_root.file(QStringLiteral("Storage/a.zkd")));
    ASSERT_TRUE(
        QFile::link(m_root.file(QStringLiteral("Storage")), cameras + QStringLiteral("/link")));
    // "Cameras/../Storage" begins with the path of the Cameras folder but leads out of it, so
    // comparing the start of the unresolved path would not be enough to refuse it.
    const struct {
        const char* folder;
        bool deleted;
    } cases[] = {
        {"Cameras", false},
        {"Storage", false},
        {"Cameras/../Storage", false},
        // A link as the folder itself: the link goes, its target stays.
        {"Cameras/link", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(DeleteFolderTree(m_root.file(QString::fromLatin1(c.folder))), c.deleted);
    }
    EXPECT_TRUE(QFileInfo::exists(cameras + QStringLiteral("/keep.txt")));
    EXPECT_TRUE(QFileInfo::exists(m_root.file(QStringLiteral("Storage/a.zkd"))));
    // Asks for the link itself, because exists() follows links and would also return false for a
    // link left behind with its target gone.
    EXPECT_FALSE(QFileInfo(cameras + QStringLiteral("/link")).isSymLink());
}

TEST_F(CameraSettings, RegDeleteTreeNeedsABackslashAndDeletesDepthFirst)
{
    const QString key = CamerasPath() + QStringLiteral("\\door");
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door\\a\\b\\c"), QStringLiteral("v"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door\\d"), QStringLiteral("v"), 1);
    EXPECT_TRUE(::RegDeleteTree(key));
    EXPECT_FALSE(KeyExists(kDoor));
    EXPECT_TRUE(KeyExists(QString()));
    // The key went with the first call, so deleting it again reports failure.
    EXPECT_FALSE(::RegDeleteTree(key));

    SetRegDword(kRegistryRoot, QString(), QStringLiteral("v"), 1);
    HKEY top = nullptr;
    // Creating "Top\x" also creates "Top", which gives the path without a backslash a subkey to
    // lose.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("Top\\x"), 0, KEY_ALL_ACCESS, &top),
        ERROR_SUCCESS);
    RegCloseKey(top);
    // A path without "\" loses its subkeys but is not deleted itself.
    EXPECT_FALSE(::RegDeleteTree(QStringLiteral("Top")));
    ASSERT_EQ(
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("Top"), 0, KEY_READ, &top), ERROR_SUCCESS);
    // Starts at 1 so that a query that fails without writing the count cannot pass for the
    // expected 0.
    DWORD subKeys = 1;
    RegQueryInfoKey(top, &subKeys, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(subKeys, 0u);
    RegCloseKey(top);
}

// The test holds the command mailslot and so plays the owner, while the camera runs in console
// mode. A message too long to send is left out, but the rename itself still takes effect.
TEST_F(CameraSettings, AConsoleTellsTheOwnerOfRenamesAndDeletesThatFit)
{
    MailslotCreateResult created = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(created.status, MailslotCreateStatus::Created);
    m_app.consoleMode = true;

    // "rename:cam~" and the new name: 509 characters are sent, 510 are not
    // (1022 bytes with the terminator).
    struct Case {
        int newNameChars;
        bool sent;
    };
    // "rename:cam~" has 11 characters, so the new names are 498 and 499 long. With the terminator
    // that makes 510 and 511 characters, or 1020 and 1022 bytes.
    for (const Case& c : {Case {509 - 11, true}, Case {510 - 11, false}}) {
        SCOPED_TRACE(c.newNameChars);
        RegDeleteTree(HKEY_LOCAL_MACHINE, CamerasPath());
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("pos"), 1);
        CCameraWnd* camera = MakeCamera(QStringLiteral("cam"));
        const QString newName(c.newNameChars, u'n');
        camera->SetNewName(newName);
        camera->OnTimer(CCameraWnd::kRenameTimerId);
        RunWorker(*camera);
        Complete(*camera);
        EXPECT_EQ(camera->Name(), newName);
        if (c.sent) {
            ASSERT_TRUE(created.mailslot.HasMessage());
            const MailslotCommand command = ParseMailslotCommand(*created.mailslot.Read());
            EXPECT_EQ(command.verb, u"rename");
            EXPECT_EQ(command.argument, QStringLiteral("cam~") + newName);
        }
        // Covers both cases: after a sent rename exactly one message was queued, and after one
        // that was too long there was none.
        EXPECT_FALSE(created.mailslot.HasMessage());

        // Completion takes the camera out of the list and destroys it, so the pointer must not be
        // used afterwards and this loop has no delete of its own.
        camera->OnTimer(CCameraWnd::kDeleteTimerId);
        RunWorker(*camera);
        Complete(*camera);
        EXPECT_TRUE(m_frame.layout.cameras.empty());
        // "delcam:" and the name fit in both cases.
        ASSERT_TRUE(created.mailslot.HasMessage());
        const MailslotCommand command = ParseMailslotCommand(*created.mailslot.Read());
        EXPECT_EQ(command.verb, u"delcam");
        // The delete names the camera by its name after the rename, even if the owner was never
        // told of it. The longer message has 7 + 499 = 506 characters, within the limit of 509.
        EXPECT_EQ(command.argument, newName);
    }
    m_app.consoleMode = false;
}

// The read-only half; executed in a child as "nobody".
TEST(CameraSettingsReadOnlyChild, RegDeleteTreeFailsAtOnce)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs only as the child of CameraSettingsIntegration";
    RegUseStore(qEnvironmentVariable("ZK_TEST_STORE"));
    // Without this check a writable store would make the failure expected below meaningless.
    ASSERT_FALSE(RegStoreWritable());
    EXPECT_FALSE(::RegDeleteTree(CamerasPath() + QStringLiteral("\\door")));
    EXPECT_EQ(CameraKeys(), QStringList {QStringLiteral("door")});
    // Subkeys are deleted before their parent, so a deletion that noticed the read-only store too
    // late would already have lost PTZ. Its value shows that nothing was touched.
    EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door\\PTZ"),
                  QStringLiteral("type"), 0, KeyOpen::ExistingOnly),
        2u);
}

TEST(CameraSettingsIntegration, RegDeleteTreeOnAReadOnlyStoreDeletesNothing)
{
    // Root is not bound by file permissions, so the read-only store can only be tried out from a
    // child that runs as another user.
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run a child as nobody";
    TempDataRoot root;
    ASSERT_TRUE(SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\door\\PTZ"), QStringLiteral("type"), 2));
    ASSERT_TRUE(root.ShareReadOnly());
    QString output;
    const int rc = RunSelfAsChild(QStringLiteral("CameraSettingsReadOnlyChild.*"),
        {QStringLiteral("ZK_TEST_STORE=") + root.registryPath()}, RunAs::Nobody, &output);
    EXPECT_EQ(rc, 0) << output.toStdString();
    // A skipped test also ends with exit code 0, so the output is searched to make sure the child
    // really ran its checks.
    EXPECT_FALSE(output.contains(QLatin1String("[  SKIPPED ]"))) << output.toStdString();
}

} // namespace
} // namespace zk::test
