// The camera sheet's General page on the real sheet in its own data root:
// the names as typed, the name check, the buttons while adding, the group
// box, delete, reset, and the export and import of a camera's whole key with
// fake pickers and message boxes.
#include "dialogs/CCamGeneral.h"

#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/COptions.h"
#include "dialogs/SheetRunners.h"
#include "tests/app/FakeAppUi.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>

namespace zk::test {
namespace {

// Joins `name` on unchanged, so a backslash in it reaches a subkey: "Cam1\Alerts" gives
// "Cameras\Cam1\Alerts". KeyExists() and Dump() rely on this.
QString Key(const QString& name)
{
    return QStringLiteral("Cameras\\") + name;
}

// Every value (name, type, bytes) and subkey below `key`, in enumeration
// order.
void DumpKey(HKEY key, const QString& indent, QStringList& out)
{
    // Both loops run until the first call that does not succeed, so the end of the list and a read
    // error look the same here.
    for (DWORD i = 0;; ++i) {
        QString name;
        DWORD type = 0;
        DWORD size = 0;
        // With no data buffer the call reports the name, type and byte count, and the second call
        // then fetches exactly that many bytes.
        if (RegEnumValue(key, i, &name, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        QByteArray bytes(int(size), '\0');
        RegEnumValue(key, i, &name, &type, bytes.data(), &size);
        // The type number is part of the line, so two values with equal bytes but different
        // registry types still compare as different.
        out << indent + name + u' ' + QString::number(type) + u' '
                + QString::fromLatin1(bytes.left(int(size)).toHex());
    }
    for (DWORD i = 0;; ++i) {
        QString name;
        if (RegEnumKeyEx(key, i, &name) != ERROR_SUCCESS)
            break;
        // The subkey's name is written before it is opened, so an empty subkey also leaves a trace
        // in the dump.
        out << indent + u'[' + name + u']';
        HKEY sub = nullptr;
        if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            // One more space per level keeps a value of a subkey apart from a value of the same
            // name in its parent.
            DumpKey(sub, indent + u' ', out);
            RegCloseKey(sub);
        }
    }
}

// A missing key gives the single line "<no key>", while an existing key without content gives an
// empty list, so the two never compare equal.
QStringList Dump(const QString& camera)
{
    QStringList out;
    UniqueHKEY key(OpenAppSubKey(kRegistryRoot, Key(camera), KeyOpen::ExistingOnly));
    if (key)
        DumpKey(key.get(), QString(), out);
    else
        out << QStringLiteral("<no key>");
    return out;
}

bool KeyExists(const QString& camera)
{
    // ExistingOnly matters: the question must not create the key it asks about. The temporary
    // handle is closed when the statement ends.
    return UniqueHKEY(OpenAppSubKey(kRegistryRoot, Key(camera), KeyOpen::ExistingOnly)) != nullptr;
}

// A file that can't be opened reads as empty, so callers compare with non-empty contents when the
// file has to be there.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A failed ASSERT leaves just this helper. The test is marked as failed, but its caller runs
    // on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A page that writes one marker value under its own subkey on OK.
class MarkerPage : public CAppPropertyPage {
public:
    MarkerPage(const char* subKey, const CCameraProps::PageInfo& info)
        : CAppPropertyPage(0, QString::fromUtf8(info.caption), QString::fromUtf8(info.helpTopic))
        , m_subKey(QString::fromUtf8(subKey))
    {
    }
    void OnOK() override
    {
        auto* sheet = static_cast<CCameraProps*>(Sheet());
        // The marker goes under keyName, the key the sheet was opened on, and not under a newly
        // typed name. Its presence afterwards tells whether this page was committed.
        SetRegDword(kRegistryRoot, Key(sheet->Request().keyName) + u'\\' + m_subKey,
            QStringLiteral("marker"), 1);
    }

private:
    QString m_subKey;
};

// Seeds two cameras in a private data root and drives the sheet through fake services that record
// what they are asked. A test sets the answers and paths, calls Open(), then works on the controls
// directly or inside RunWith() when the sheet's result matters.
class CamGeneralGui : public ::testing::Test {
protected:
    CamGeneralGui()
    {
        for (const auto& [name, shortName] :
            {std::pair {"Cam1", "cam1"}, std::pair {"Cam2", "c2"}}) {
            const QString key = Key(QString::fromUtf8(name));
            // Mind the argument order: SetRegString takes the value before the value's name,
            // SetRegDword the name before the value.
            SetRegString(
                kRegistryRoot, key, QString::fromUtf8(shortName), QStringLiteral("shortname"));
            SetRegDword(kRegistryRoot, key, QStringLiteral("enabled"), 1);
            SetRegString(kRegistryRoot, key, QStringLiteral("Yard"), QStringLiteral("group"));
        }
        // A value that Cam1 lacks, so a dump of Cam1 can equal Cam2's only after a whole import.
        SetRegDword(kRegistryRoot, Key(QStringLiteral("Cam2")), QStringLiteral("marker2"), 22);
    }

    // Opens the real sheet on Cam1 (editing) or on a proposed new camera.
    void Open(bool editing)
    {
        // The sheet works on this very object and writes the names back into it, so tests read the
        // outcome from m_request. Each Open() starts from a fresh one.
        m_request = CameraSheetRequest();
        // A null camera is what puts the sheet into adding mode.
        m_request.camera = editing ? &m_camera : nullptr;
        m_request.keyName = editing ? QStringLiteral("Cam1") : QStringLiteral("My Camera 3");
        m_request.newName = m_request.keyName;
        m_request.shortName = editing ? QStringLiteral("cam1") : QStringLiteral("Cam3");
        m_request.otherCameras = {{QStringLiteral("Cam2"), QStringLiteral("c2")}};
        // While editing, Cam1 is left out so that it can't clash with itself. While adding it is
        // one of the others, so typing "cam1" has to be refused.
        if (!editing)
            m_request.otherCameras.push_back({QStringLiteral("Cam1"), QStringLiteral("cam1")});
        m_request.groups = {QStringLiteral("Outside"), QStringLiteral("yard")};

        CCameraProps::Services services;
        // The lambdas read the fixture's members when called, so m_answer and the paths may still
        // be changed after Open().
        services.askYesNo = [this](const QString& text) {
            m_questions << text;
            return m_answer;
        };
        services.message = [this](const QString& text) { m_messages << text; };
        services.pickSaveFile = [this](QWidget*, const QString& title, const QString& initial) {
            m_pickers << title + u' ' + initial;
            return m_savePath;
        };
        services.pickOpenFile = [this](QWidget*, const QString& title, const QString& initial) {
            m_pickers << title + u' ' + initial;
            return m_openPath;
        };
        // Unlike the answers and paths, m_saveError is looked at here, once. It has to be set
        // before Open() for the fake save to be installed.
        if (m_saveError) {
            services.saveKey = [this](HKEY, const QString& path) {
                // Leaves some bytes behind before failing, as a save that breaks off half way
                // would.
                WriteFile(path, "partial");
                return m_saveError;
            };
        }
        services.cameraCommand = [this](unsigned id) { m_commands.push_back(id); };
        // The old sheet goes before its successor is built on the same request.
        m_sheet.reset();
        m_sheet = std::make_unique<CCameraProps>(
            m_request,
            [](int index, const CCameraProps::PageInfo& info) -> CAppPropertyPage* {
                // Two marker pages stand in so that a test can see which pages an action commits:
                // export writes the Alerts marker but not the Watchdog one. Null leaves the page
                // to the sheet, which is how General stays the real CCamGeneral.
                if (index == CCameraProps::kAlertsPage)
                    return new MarkerPage("Alerts", info);
                if (index == CCameraProps::kWatchdogPage)
                    return new MarkerPage("Watchdog", info);
                return nullptr;
            },
            services);
        m_sheet->CreateSheet();
        m_page = static_cast<CCamGeneral*>(m_sheet->Page(CCameraProps::kGeneralPage));
    }

    // Controls are found by object name, which is the decimal control id. The search starts at the
    // General page, so OK and Cancel have to be reached through the sheet instead.
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    // Types into an edit as the user would (each key an edit).
    void Type(int id, const QString& text)
    {
        QLineEdit* edit = Control<QLineEdit>(id);
        edit->selectAll();
        // keyClicks() with an empty text sends no key at all, so clearing the selected text needs
        // a real Delete.
        if (text.isEmpty())
            QTest::keyClick(edit, Qt::Key_Delete);
        else
            QTest::keyClicks(edit, text);
    }
    bool Enabled(int id) { return Control<QPushButton>(id)->isEnabled(); }
    bool OkEnabled() const { return m_sheet->OkButton()->isEnabled(); }
    // Runs the sheet modally with `act` inside its loop.
    int RunWith(std::function<void()> act)
    {
        // The action must be queued first, because exec() does not return until the sheet has
        // ended. The action therefore has to end the sheet.
        WhenModal(std::move(act));
        return m_sheet->exec();
    }

    // Declared first, so the data root is set up before the other members and taken down after the
    // sheet, the camera and the request.
    TempDataRoot m_root;
    CCameraWnd m_camera {QStringLiteral("Cam1")};
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamGeneral* m_page = nullptr;
    QStringList m_questions;
    QStringList m_messages;
    QStringList m_pickers;
    bool m_answer = false;
    // An empty optional is a cancelled picker.
    std::optional<QString> m_savePath;
    std::optional<QString> m_openPath;
    LONG m_saveError = 0;
    std::vector<unsigned> m_commands;
};

TEST_F(CamGeneralGui, ShortNameStaysAsTypedAndIsStoredSanitised)
{
    Open(true);
    EXPECT_EQ(m_sheet->windowTitle(), QStringLiteral("Cam1"));
    EXPECT_EQ(Control<QLineEdit>(1002)->maxLength(), 20);
    Type(1002, QStringLiteral("Front door/1"));
    // The edit keeps what was typed while the request gets the cleaned form: the space and the
    // slash each become an underscore.
    EXPECT_EQ(Control<QLineEdit>(1002)->text(), QStringLiteral("Front door/1"));
    EXPECT_EQ(m_request.shortName, QStringLiteral("Front_door_1"));
    EXPECT_TRUE(OkEnabled());
    EXPECT_EQ(RunWith([this] { m_sheet->OkButton()->click(); }), CCameraProps::kIdOk);
    EXPECT_EQ(
        GetRegString(kRegistryRoot, Key(QStringLiteral("Cam1")), QStringLiteral("shortname"), {}),
        QStringLiteral("Front_door_1"));
    EXPECT_EQ(m_request.newName, QStringLiteral("Cam1"));
}

TEST_F(CamGeneralGui, NameCheckSetsOkExportAndTitle)
{
    Open(true);
    // The steps build on each other in one open sheet. After "  Porch " the name stays valid while
    // the short name changes, which shows that export depends on the name alone and OK on both.
    // "cAM2" fails because names are compared without regard to case.
    const struct {
        int edit;
        const char* text;
        bool ok;
        bool exportEnabled;
        const char* title;
    } steps[] = {
        {1001, "cAM2", false, false, "cAM2"},
        {1001, "", false, false, "(No name)"},
        {1001, "  Porch ", true, true, "Porch"},
        // Short names clash only with short names.
        {1002, "Cam2", true, true, "Porch"},
        {1002, "C2", false, true, "Porch"},
        {1002, "", false, true, "Porch"},
        {1002, "porch", true, true, "Porch"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        Type(step.edit, QString::fromUtf8(step.text));
        EXPECT_EQ(OkEnabled(), step.ok);
        EXPECT_EQ(Enabled(1133), step.exportEnabled);
        EXPECT_EQ(m_sheet->windowTitle(), QString::fromUtf8(step.title));
    }
    // The spaces typed around the name are gone from the stored one, as they are from the title.
    EXPECT_EQ(m_request.newName, QStringLiteral("Porch"));
}

TEST_F(CamGeneralGui, ShortNameOfAnotherCameraBlocksOkButNotItsName)
{
    Open(true);
    // Cam2's short name is "c2", so its full name is allowed here. " c2 " shows that outer spaces
    // are dropped before the comparison, and "c2x" that the whole text has to match.
    const struct {
        const char* shortName;
        bool ok;
    } cases[] = {{"Cam2", true}, {"c2", false}, {"C2", false}, {" c2 ", false}, {"c2x", true}};
    for (const auto& c : cases) {
        Type(1002, QString::fromUtf8(c.shortName));
        EXPECT_EQ(OkEnabled(), c.ok) << c.shortName;
    }
}

TEST_F(CamGeneralGui, AddingStartsWithResetDeleteExportDisabled)
{
    Open(false);
    EXPECT_EQ(m_sheet->windowTitle(), QStringLiteral("New camera"));
    EXPECT_FALSE(Enabled(1132));
    EXPECT_FALSE(Enabled(1021));
    EXPECT_FALSE(Enabled(1133));
    // Import stays available while adding, since a camera can be created from a file.
    EXPECT_TRUE(Enabled(1022));
    // The proposed name is already acceptable to OK, yet export waits until a valid name has been
    // typed.
    EXPECT_TRUE(OkEnabled());
    // The sheet has not been shown, so isVisible() would be false for any control. isVisibleTo()
    // asks whether the box itself was hidden on the page.
    EXPECT_FALSE(Control<QCheckBox>(1061)->isVisibleTo(m_page));
    Type(1001, QStringLiteral("cam1"));
    EXPECT_FALSE(Enabled(1133));
    Type(1001, QStringLiteral("Porch"));
    EXPECT_TRUE(Enabled(1133));
    EXPECT_FALSE(Enabled(1132));
    EXPECT_FALSE(Enabled(1021));
    // Reading a camera that is only proposed creates no key.
    EXPECT_FALSE(KeyExists(QStringLiteral("My Camera 3")));
}

TEST_F(CamGeneralGui, GroupBoxIsLowerCaseWithTheLayoutsGroups)
{
    Open(true);
    auto* combo = Control<QComboBox>(1226);
    // The key holds "Yard" and the layout offers "yard". A count of 2 shows that they were taken
    // as one group and no third entry was added.
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Outside"));
    EXPECT_EQ(combo->currentText(), QStringLiteral("yard"));
    combo->lineEdit()->selectAll();
    // Typed capitals turn to lower case at once, but the space becomes an underscore only in the
    // stored value.
    QTest::keyClicks(combo->lineEdit(), QStringLiteral("Back Yard"));
    EXPECT_EQ(combo->currentText(), QStringLiteral("back yard"));
    EXPECT_EQ(RunWith([this] { m_sheet->OkButton()->click(); }), CCameraProps::kIdOk);
    EXPECT_EQ(GetRegString(kRegistryRoot, Key(QStringLiteral("Cam1")), QStringLiteral("group"), {}),
        QStringLiteral("back_yard"));
}

TEST_F(CamGeneralGui, ExportOnTheTabHoldsTheOldEnabledAndOkThenWritesIt)
{
    m_savePath = m_root.file(QStringLiteral("out.reg"));
    Open(true);
    // The box is unticked but not committed when export runs, so the file must still carry the old
    // state.
    Control<QCheckBox>(1079)->setChecked(false);
    Control<QPushButton>(1133)->click();
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(u'|').toStdString();
    ASSERT_EQ(m_pickers.size(), 1);
    // The suggested file is the short name plus ".reg" in the data root.
    EXPECT_EQ(m_pickers[0],
        QStringLiteral("Export camera settings... ") + m_root.file(QStringLiteral("cam1.reg")));
    // The file restored elsewhere holds enabled 1.
    UniqueHKEY scratch(OpenAppSubKey(kRegistryRoot, Key(QStringLiteral("Scratch"))));
    // Restoring into a key of its own lets the file be read with the ordinary registry helpers,
    // without touching Cam1.
    ASSERT_EQ(RegRestoreKey(scratch.get(), *m_savePath), ERROR_SUCCESS);
    // The fallback 9 can't be mistaken for a stored 0 or 1, so a missing value fails as well.
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("Scratch")), QStringLiteral("enabled"), 9),
        1u);
    EXPECT_EQ(RunWith([this] { m_sheet->OkButton()->click(); }), CCameraProps::kIdOk);
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("Cam1")), QStringLiteral("enabled"), 9), 0u);
}

TEST_F(CamGeneralGui, ExportThenCancelLeavesTheCommittedPagesWritten)
{
    m_savePath = m_root.file(QStringLiteral("out.reg"));
    Open(true);
    Type(1002, QStringLiteral("porch"));
    // Export commits pages before it saves, and Cancel does not take that back. So the typed short
    // name and the Alerts marker remain, while the Watchdog page was not committed.
    EXPECT_EQ(RunWith([this] {
        Control<QPushButton>(1133)->click();
        m_sheet->CancelButton()->click();
    }),
        CCameraProps::kIdCancel);
    const QString cam1 = Key(QStringLiteral("Cam1"));
    EXPECT_EQ(GetRegString(kRegistryRoot, cam1, QStringLiteral("shortname"), {}),
        QStringLiteral("porch"));
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, cam1 + QStringLiteral("\\Alerts"), QStringLiteral("marker"), 0),
        1u);
    EXPECT_FALSE(KeyExists(QStringLiteral("Cam1\\Watchdog")));
    // The file holds the same.
    UniqueHKEY scratch(OpenAppSubKey(kRegistryRoot, Key(QStringLiteral("Scratch"))));
    ASSERT_EQ(RegRestoreKey(scratch.get(), *m_savePath), ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(QStringLiteral("Scratch\\Alerts")));
    EXPECT_FALSE(KeyExists(QStringLiteral("Scratch\\Watchdog")));
}

TEST_F(CamGeneralGui, DeleteAsksAndEndsWithAnEmptyNameWithoutOk)
{
    Open(true);
    Type(1002, QStringLiteral("changed"));
    // The first click is answered with no, so the question is asked but the name in the request is
    // kept.
    Control<QPushButton>(1021)->click();
    EXPECT_EQ(m_questions,
        QStringList {QStringLiteral("Are you sure that you want to delete the camera Cam1?")});
    EXPECT_EQ(m_request.newName, QStringLiteral("Cam1"));

    m_answer = true;
    // Deleting ends the sheet with the OK result, and the empty name is what tells the caller to
    // delete. The pages are not committed on the way: "changed" is not stored and no Alerts marker
    // appears. The key itself is still there.
    EXPECT_EQ(RunWith([this] { Control<QPushButton>(1021)->click(); }), CCameraProps::kIdOk);
    EXPECT_TRUE(m_request.newName.isEmpty());
    EXPECT_EQ(
        GetRegString(kRegistryRoot, Key(QStringLiteral("Cam1")), QStringLiteral("shortname"), {}),
        QStringLiteral("cam1"));
    EXPECT_FALSE(KeyExists(QStringLiteral("Cam1\\Alerts")));
}

TEST_F(CamGeneralGui, ResetSendsTheResetCommandToTheCamera)
{
    Open(true);
    // The click goes to the cameraCommand service, which just records the id. The sheet's result
    // stays 0 because nothing has ended it.
    Control<QPushButton>(1132)->click();
    EXPECT_EQ(m_commands, std::vector<unsigned> {58491});
    EXPECT_TRUE(m_sheet->isHidden() || !m_sheet->isVisible());
    EXPECT_EQ(m_sheet->result(), 0);
}

// Adds a saved copy of Cam2 from which good and damaged import files are made. The file's name
// matters as much as its bytes, since import derives the camera's new name from it.
class CamImportGui : public CamGeneralGui {
protected:
    CamImportGui()
    {
        // A valid camera file of Cam2.
        UniqueHKEY cam2(
            OpenAppSubKey(kRegistryRoot, Key(QStringLiteral("Cam2")), KeyOpen::ExistingOnly));
        m_valid = m_root.file(QStringLiteral("valid.tmp"));
        // EXPECT is used because a constructor can't contain gtest's ASSERT macros.
        EXPECT_EQ(RegSaveKey(cam2.get(), m_valid), ERROR_SUCCESS);
    }
    // A file of `name` made from the valid one by `make`.
    QString Make(const QString& name, const std::function<QByteArray(QByteArray)>& make)
    {
        const QString path = m_root.file(name);
        WriteFile(path, make(ReadFile(m_valid)));
        return path;
    }
    // Opens the sheet on Cam1 and imports `path`; the sheet's result (0 when
    // it stayed open).
    int Import(const QString& path)
    {
        m_openPath = path;
        Open(true);
        return RunWith([this] {
            Control<QPushButton>(1022)->click();
            // A successful import ends the sheet by itself. After a refused one the sheet is still
            // open and has to be closed here, or exec() would not return. That is where the result
            // 0 comes from.
            if (m_sheet->isVisible())
                m_sheet->done(0);
        });
    }

    QString m_valid;
};

TEST_F(CamImportGui, ImportTable)
{
    const auto same = [](QByteArray bytes) { return bytes; };
    // The file name decides where the values go. "Cam2" belongs to another camera, so Cam1 keeps
    // its name and key. "Nova" is free and gets a key of its own. The backslash is turned into a
    // slash, as it would otherwise split the key path. "cam1" differs from the edited camera just
    // in case, so the name changes but the key is the same.
    const struct {
        const char* file;
        std::function<QByteArray(QByteArray)> make;
        int result;
        const char* newName;
        const char* into; // the key that now holds Cam2's values
    } cases[] = {
        {"Cam2.reg", same, 58910, "Cam1", "Cam1"},
        {"Nova.reg", same, 58910, "Nova", "Nova"},
        {"a\\b.reg", same, 58910, "a/b", "a/b"},
        {"cam1.reg", same, 58910, "cam1", "Cam1"},
    };
    // The rows share one data root, so whatever an earlier row imported is still there for the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = Make(QString::fromUtf8(c.file), c.make);
        EXPECT_EQ(Import(path), c.result);
        EXPECT_EQ(m_request.newName, QString::fromUtf8(c.newName));
        EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(u'|').toStdString();
        // Compares the whole key, so the short name and marker2 must have come over from Cam2 too.
        EXPECT_EQ(Dump(QString::fromUtf8(c.into)), Dump(QStringLiteral("Cam2")));
        // The picker starts in the data root on the sheet's short name.
        EXPECT_EQ(m_pickers.last(),
            QStringLiteral("Import camera settings... ") + m_root.file(m_request.shortName));
    }
    // The backslash never made a subkey.
    EXPECT_FALSE(KeyExists(QStringLiteral("a")));
}

TEST_F(CamImportGui, BadFilesLeaveTheCameraAsItWasAndCreateNoKey)
{
    const struct {
        const char* what;
        std::function<QByteArray(QByteArray)> make;
    } damage[] = {
        {"truncated", [](QByteArray b) { return b.left(b.size() / 2); }},
        {"foreign",
            [](QByteArray) {
                return QByteArray(
                    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\x]\r\n");
            }},
        {"corrupt",
            [](QByteArray b) {
                // Changes the bytes at 100, 107, 114 and so on. The first 100 bytes stay intact,
                // so the start of the file still looks right.
                for (int i = 100; i < b.size(); i += 7)
                    b[i] = char(b[i] ^ 0x5A);
                return b;
            }},
        {"empty", [](QByteArray) { return QByteArray(); }},
    };
    // Gives Cam1 a subkey, so that the comparison also notices nested content lost by a failed
    // import.
    SetRegString(kRegistryRoot, Key(QStringLiteral("Cam1")) + QStringLiteral("\\Motion"),
        QStringLiteral("x"), QStringLiteral("v"));
    const QStringList before = Dump(QStringLiteral("Cam1"));
    for (const auto& d : damage) {
        SCOPED_TRACE(d.what);
        // Into the camera being edited (its own name), and into a new name.
        for (const char* name : {"Cam1.reg", "Fresh.reg"}) {
            // Messages pile up in the fixture across sheets, and the next check expects exactly
            // one.
            m_messages.clear();
            EXPECT_EQ(Import(Make(QString::fromUtf8(name), d.make)), 0) << name;
            ASSERT_EQ(m_messages.size(), 1) << name;
            EXPECT_TRUE(m_messages[0].startsWith(
                QStringLiteral("Error importing the camera's settings: ")));
            // A code of 0 would mean success, so the message must carry a real error number.
            EXPECT_NE(m_messages[0], QStringLiteral("Error importing the camera's settings: 0"));
            EXPECT_EQ(Dump(QStringLiteral("Cam1")), before);
            EXPECT_FALSE(KeyExists(QStringLiteral("Fresh")));
            EXPECT_EQ(m_request.newName, QStringLiteral("Cam1"));
        }
    }
}

TEST_F(CamImportGui, CancelledPickerDoesNothing)
{
    // With no path the picker counts as cancelled: it is opened once, and then neither a message
    // nor an import follows.
    m_openPath.reset();
    Open(true);
    Control<QPushButton>(1022)->click();
    EXPECT_EQ(m_pickers.size(), 1);
    EXPECT_TRUE(m_messages.isEmpty());
    EXPECT_EQ(m_sheet->result(), 0);
}

TEST_F(CamGeneralGui, FailedExportKeepsTheEarlierFile)
{
    const QString target = m_root.file(QStringLiteral("keep.reg"));
    WriteFile(target, "earlier export");
    m_savePath = target;
    // Must come before Open(), which decides there whether to install the failing save.
    m_saveError = ERROR_ACCESS_DENIED;
    Open(true);
    Control<QPushButton>(1133)->click();
    EXPECT_EQ(m_messages, QStringList {QStringLiteral("Error exporting the camera's settings: 5")});
    // The fake save did write "partial" to the path it was given, so an untouched target shows
    // that export saves to another file first.
    EXPECT_EQ(ReadFile(target), QByteArray("earlier export"));
    // Nothing else was left beside it.
    const QStringList left = QDir(m_root.path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_FALSE(left.join(u' ').contains(QStringLiteral(".part")))
        << left.join(u' ').toStdString();
}

TEST_F(CamGeneralGui, ExportReplacesAnEarlierFileAndImportsBackEqual)
{
    const QString cam1 = Key(QStringLiteral("Cam1"));
    const QByteArray overlay = QByteArray::fromHex("0100000020000000ff00ff0000000000");
    UniqueHKEY overlayKey(OpenAppSubKey(kRegistryRoot, cam1 + QStringLiteral("\\Overlay")));
    ASSERT_EQ(RegSetValueEx(overlayKey.get(), QStringLiteral("0"), REG_BINARY, overlay.data(),
                  DWORD(overlay.size())),
        ERROR_SUCCESS);
    overlayKey.reset();
    // 300 bytes, so the length of this value does not fit into a single byte.
    const QByteArray mask(300, '\x0f');
    UniqueHKEY cam(OpenAppSubKey(kRegistryRoot, cam1));
    ASSERT_EQ(RegSetValueEx(cam.get(), QStringLiteral("maskbits"), REG_BINARY, mask.data(),
                  DWORD(mask.size())),
        ERROR_SUCCESS);
    cam.reset();
    // Characters from several scripts check that text survives the trip through the file.
    SetRegString(
        kRegistryRoot, cam1, QStringLiteral("Dachböden — 東京 ✓"), QStringLiteral("title"));
    // Created from 6 down to 1, so creation order differs from sorted order. The dumps are
    // compared in enumeration order.
    for (int n = 6; n >= 1; --n) {
        SetRegDword(kRegistryRoot, cam1 + QStringLiteral("\\Motion\\%1").arg(n),
            QStringLiteral("sense"), DWORD(n));
        SetRegString(kRegistryRoot, cam1 + QStringLiteral("\\Motion\\%1").arg(n),
            QStringLiteral("zone"), QStringLiteral("name"));
    }
    SetRegMultiString(
        kRegistryRoot, cam1, QStringLiteral("list"), {QStringLiteral("a"), QStringLiteral("ü")});

    const QString target = m_root.file(QStringLiteral("Copy.reg"));
    WriteFile(target, "earlier export");
    m_savePath = target;
    Open(true);
    Control<QPushButton>(1133)->click();
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(u'|').toStdString();
    EXPECT_NE(ReadFile(target), QByteArray("earlier export"));

    m_openPath = target;
    Open(true);
    // Relies on the import to end the sheet, as nothing else closes it here.
    EXPECT_EQ(RunWith([this] { Control<QPushButton>(1022)->click(); }), CCameraProps::kImported);
    EXPECT_EQ(m_request.newName, QStringLiteral("Copy"));
    const QStringList copy = Dump(QStringLiteral("Copy"));
    EXPECT_EQ(copy, Dump(QStringLiteral("Cam1")));
    EXPECT_TRUE(copy.join(u'\n').contains(QStringLiteral("[Overlay]")));
    // Guards against two dumps that are equal because both are nearly empty. Motion alone gives 19
    // lines: its own, and three for each of its six subkeys (the name, "sense" and "name").
    EXPECT_GT(copy.size(), 20);
}

// The camera window's properties command: the request carries the camera,
// its names and a snapshot of the others' names and of the groups.
TEST(CameraPropertiesCommandGui, OpensTheSheetOnTheCameraWithTheOthersNames)
{
    TempDataRoot root;
    FakeAppUi ui;
    CZorvKelmApp app(ui);
    FakeMainFrame frame;
    app.m_pMainWnd = &frame;
    CCameraWnd cam1(QStringLiteral("Cam1"));
    CCameraWnd cam2(QStringLiteral("Cam2"));
    CCameraGroup all(QStringLiteral("index"));
    CCameraGroup yard(QStringLiteral("yard"));
    frame.layout.cameras = {&cam2, &cam1};
    frame.layout.groups = {&all, &yard};

    std::vector<CameraSheetRequest> seen;
    // The request is copied before it is changed, so `seen` holds what the command filled in and
    // not the runner's answer.
    SetCameraSheetRunner([&](CameraSheetRequest& request) {
        seen.push_back(request);
        request.newName = QStringLiteral("Renamed");
        return kSheetIdOk;
    });
    CameraSheetRequest request;
    EXPECT_EQ(cam1.OnCameraProperties(request), kSheetIdOk);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].camera, &cam1);
    EXPECT_EQ(seen[0].keyName, QStringLiteral("Cam1"));
    EXPECT_EQ(seen[0].newName, QStringLiteral("Cam1"));
    ASSERT_EQ(seen[0].otherCameras.size(), 1u);
    EXPECT_EQ(seen[0].otherCameras[0].name, QStringLiteral("Cam2"));
    // The layout also has the group "index", which must not be offered as a choice.
    EXPECT_EQ(seen[0].groups, QStringList {QStringLiteral("yard")});
    EXPECT_EQ(request.newName, QStringLiteral("Renamed"));

    // The real sheet once installed; Cancel answers.
    InstallSheetRunners();
    // Queued before the command, which blocks in the modal sheet. The title is "Cam1" although the
    // reused request still said "Renamed", so the command fills the names in afresh.
    WhenModal([] {
        auto* sheet = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Cam1"));
        sheet->reject();
    });
    EXPECT_EQ(cam1.OnCameraProperties(request), kSheetIdCancel);
    // The runners are not tied to this test's objects, so both are taken out again for the tests
    // that follow.
    SetCameraSheetRunner({});
    SetOptionsSheetRunner({});
    // The frame is destroyed before the app, so the app must let go of its pointer first.
    app.m_pMainWnd = nullptr;
}

// Runs as nobody on a store it may only read.
TEST(CamGeneralReadOnlyChild, ExportAndImportNeedAWritableStore)
{
    // In an ordinary run of all tests this one has no prepared store and steps aside.
    if (!IsChildRun())
        GTEST_SKIP() << "runs only as the child of CamGeneralReadOnly";
    RegUseStore(qEnvironmentVariable("ZK_TEST_STORE"));
    // With a writable store the checks below would prove nothing, so the test stops here.
    ASSERT_FALSE(RegStoreWritable());
    CameraSheetRequest request;
    CCameraWnd camera(QStringLiteral("Cam1"));
    request.camera = &camera;
    request.keyName = request.newName = QStringLiteral("Cam1");
    request.shortName = QStringLiteral("cam1");
    QStringList messages;
    int pickers = 0;
    CCameraProps::Services services;
    services.message = [&](const QString& text) { messages << text; };
    // Both pickers share one counter and would return a usable file, so a picker opened by mistake
    // shows up in the count.
    services.pickSaveFile = services.pickOpenFile = [&](QWidget*, const QString&, const QString&) {
        ++pickers;
        return std::optional<QString>(qEnvironmentVariable("ZK_TEST_FILE"));
    };
    CCameraProps sheet(request, {}, services);
    sheet.CreateSheet();
    // Export first, then import. Each must stop at the privilege message before its picker opens,
    // hence two messages and a count of 0.
    for (int id : {1133, 1022})
        sheet.findChild<QPushButton*>(QString::number(id))->click();
    EXPECT_EQ(messages,
        (QStringList {QStringLiteral("You must have administrator privileges."),
            QStringLiteral("You must have administrator privileges.")}));
    EXPECT_EQ(pickers, 0);
    EXPECT_EQ(sheet.result(), 0);
}

TEST(CamGeneralReadOnly, ExportAndImportShowThePrivilegeMessage)
{
    // Starting a child under another user needs root, so elsewhere the test is skipped.
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run a child as nobody";
    TempDataRoot root;
    SetRegString(kRegistryRoot, Key(QStringLiteral("Cam1")), QStringLiteral("cam1"),
        QStringLiteral("shortname"));
    UniqueHKEY cam1(OpenAppSubKey(kRegistryRoot, Key(QStringLiteral("Cam1"))));
    const QString file = root.file(QStringLiteral("Nova.reg"));
    ASSERT_EQ(RegSaveKey(cam1.get(), file), ERROR_SUCCESS);
    cam1.reset();
    const QStringList before = Dump(QStringLiteral("Cam1"));
    ASSERT_TRUE(root.ShareReadOnly());
    // The child must be able to read the import file, so that a refusal can come only from the
    // store and not from the file.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    QString output;
    const int rc = RunSelfAsChild(QStringLiteral("CamGeneralReadOnlyChild.*"),
        {QStringLiteral("ZK_TEST_STORE=") + root.registryPath(),
            QStringLiteral("ZK_TEST_FILE=") + file},
        RunAs::Nobody, &output);
    EXPECT_EQ(rc, 0) << output.toStdString();
    // A skipped test also exits with 0, so the return code alone would not show that the child did
    // its checks.
    EXPECT_FALSE(output.contains(QLatin1String("[  SKIPPED ]"))) << output.toStdString();
    EXPECT_EQ(Dump(QStringLiteral("Cam1")), before);
    // An import of Nova.reg would have created this key.
    EXPECT_FALSE(KeyExists(QStringLiteral("Nova")));
}

// Every page of both sheets as a picture in the build's test-output folder.
TEST(SheetScreenshotsGui, EveryPageOfBothSheets)
{
    TempDataRoot root;
    const QString folder = BuildPath(QStringLiteral("test-output"));
    ASSERT_TRUE(QDir().mkpath(folder));
    CameraSheetRequest request;
    request.keyName = request.newName = QStringLiteral("Front door");
    request.shortName = QStringLiteral("front");
    request.groups = {QStringLiteral("outside")};
    CCameraProps camera(request);
    COptions options(0, nullptr);
    const std::pair<CAppPropertySheet*, const char*> sheets[]
        = {{&camera, "camera-sheet"}, {&options, "options-sheet"}};
    for (const auto& [sheet, prefix] : sheets) {
        sheet->CreateSheet();
        sheet->resize(520, 420);
        sheet->show();
        for (int i = 0; i < sheet->GetPageCount(); ++i) {
            ASSERT_TRUE(sheet->SetActivePage(i));
            // Lets the page just activated lay itself out and paint before it is grabbed.
            QApplication::processEvents();
            // Pages are numbered from 0, so the first picture is "camera-sheet-0.png".
            const QString path
                = QStringLiteral("%1/%2-%3.png").arg(folder, QString::fromUtf8(prefix)).arg(i);
            EXPECT_TRUE(sheet->grab().save(path)) << path.toStdString();
        }
        sheet->hide();
    }
}

} // namespace
} // namespace zk::test
