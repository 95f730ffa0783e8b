// The Users page on the real options sheet in a data root of its own, its
// dialogs driven while they run modally: the list of the first 16 users,
// the free name Add proposes, Edit and its Cancel, renames that would
// overwrite another user refused, Remove with its question, the list keys,
// the stored password as a hash, and the camera-group chooser's text. The
// page and its dialogs are saved as PNG pictures.
#include "dialogs/COptsUsers.h"

#include "app/Base64.h"
#include "app/NeighbourServices.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "dialogs/CEditUserDlg.h"
#include "dialogs/COptions.h"
#include "dialogs/CSelectGroupsDlg.h"
#include "tests/app/FakeAppUi.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace zk::test::opts_users_cases {
namespace {

// The parent key under kRegistryRoot; each user is a subkey named after the user. Most tests write
// such subkeys first and open the sheet afterwards.
const QString kUsers = QStringLiteral("server\\users");

QString UserKey(const QString& name)
{
    return kUsers + u'\\' + name;
}

// The picture is only there to be looked at; no test compares it. mkpath() comes first because
// save() does not create folders.
void SaveShot(QWidget* widget, const QString& name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + u'/' + name + QStringLiteral(".png"));
}

// Finds a control by its number, which the dialogs set as the object name in decimal. A miss is
// recorded with the number, but the null pointer is still returned. It has to be EXPECT_NE, since
// the ASSERT_ macros only compile in functions returning void.
template <typename T> T* Child(QWidget* parent, int id)
{
    T* child = parent->findChild<T*>(QString::number(id));
    EXPECT_NE(child, nullptr) << id;
    return child;
}

// What a dialog step does with the running user dialog.
using DialogAct = std::function<void(CEditUserDlg& dialog)>;

// Runs the Users page against a store in m_root. A test fills the store, calls Open(), then clicks
// through Click() or drives the user dialog through WithDialog(). Questions and messages do not
// open boxes: the hooks collect them in m_questions and m_messages and answer with m_answer. Rows
// already in the list are not a live view of the store, so a test that writes a user later resets
// m_sheet and opens it again.
class OptsUsersGui : public ::testing::Test {
protected:
    // The hooks capture `this` and use members declared after m_sheet, which C++ destroys before
    // it. Resetting the sheet in the destructor's body makes it go while all of them still exist.
    ~OptsUsersGui() override { m_sheet.reset(); }

    // Builds a new sheet with just the Users page. Users have to be in the store before this call
    // to be listed. It may run more than once in a test; m_page then points to the page of the
    // newest sheet.
    void Open()
    {
        EntryListHooks hooks;
        hooks.ask = [this](QWidget*, const QString& text) {
            m_questions << text;
            return m_answer;
        };
        hooks.message = [this](QWidget*, const QString& text) { m_messages << text; };
        EditUserServices services;
        services.hashPassword
            = [](const QString& password) { return HashPassword(password, 1000); };
        services.message = [this](QWidget*, const QString& text) { m_messages << text; };
        // The chooser is built but never run modally. m_pickGroups changes its selection directly
        // and Groups() is returned as if OK had been pressed, so the step driving the user dialog
        // never has a second modal dialog on top of it. Without m_pickGroups the chooser's text
        // for the given groups comes back.
        services.selectGroups = [this](QWidget* parent, const QString& groups) {
            CSelectGroupsDlg dialog(groups, m_groups, parent);
            if (m_pickGroups)
                m_pickGroups(dialog);
            return std::optional<QString>(dialog.Groups());
        };
        // The sheet asks this factory for each page; null for the other tabs leaves the Users page
        // alone on it. hooks and services are captured by value because they are locals of Open(),
        // while m_page is set here as the fixture's only way to the page.
        m_sheet = std::make_unique<COptions>(COptions::kUsersTab, nullptr,
            [hooks, services, this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kUsersTab)
                    return nullptr;
                m_page = new COptsUsers(hooks, services);
                return m_page;
            });
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_page && m_page->IsCreated());
    }
    QTreeWidget* List() { return Child<QTreeWidget>(m_page, COptsEntryList::kListId); }
    QStringList Rows(int column = 0)
    {
        QStringList rows;
        for (int i = 0; i < List()->topLevelItemCount(); ++i)
            rows << List()->topLevelItem(i)->text(column);
        return rows;
    }
    // Exact matching respects case, so "Bob" does not find a row reading "BOB". Needing one single
    // hit also catches a user listed twice.
    void Select(const QString& name)
    {
        const QList<QTreeWidgetItem*> found = List()->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << name.toStdString();
        List()->setCurrentItem(found.first());
    }
    // Runs `act` on the user dialog once it runs, then `trigger` (which
    // opens it); false when no dialog ran.
    bool WithDialog(const DialogAct& act, const std::function<void()>& trigger)
    {
        // The step has to be set up before trigger(), because trigger() only returns once the
        // modal dialog has closed. Both lambdas and `ran` live on this stack frame for that whole
        // time, so capturing by reference is enough. If another kind of dialog is active, the cast
        // gives null, `act` is skipped and the result stays false.
        bool ran = false;
        WhenModal([&] {
            auto* dialog = dynamic_cast<CEditUserDlg*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            ran = true;
            act(*dialog);
            // A refused OK keeps the dialog: close it.
            if (dialog->isVisible())
                dialog->reject();
        });
        trigger();
        return ran;
    }
    // Presses a button of the page, not of a dialog. click() works synchronously: for Add and Edit
    // it returns after the user dialog has closed.
    void Click(int id) { Child<QPushButton>(m_page, id)->click(); }
    // setText() replaces the whole content and emits textChanged but not textEdited, so this
    // drives only what listens to the former.
    static void Type(CEditUserDlg& dialog, int id, const QString& text)
    {
        Child<QLineEdit>(&dialog, id)->setText(text);
    }
    // click() does nothing on a disabled button. The dialog then stays open, WithDialog() rejects
    // it, and the test sees an unchanged store.
    static void Ok(CEditUserDlg& dialog) { dialog.OkButton()->click(); }
    static void Cancel(CEditUserDlg& dialog) { dialog.reject(); }

    // Declared first, so the data root exists before anything is written and is removed after the
    // sheet and all other members.
    TempDataRoot m_root;
    std::unique_ptr<COptions> m_sheet;
    // Borrowed from the sheet: set by the page factory in Open() and not valid after
    // m_sheet.reset() until the next Open().
    COptsUsers* m_page = nullptr;
    QStringList m_questions;
    QStringList m_messages;
    // The reply to every question of the page; true means yes.
    bool m_answer = true;
    // Read through `this` when the chooser opens, so a test may set the names before or after
    // Open().
    QStringList m_groups;
    std::function<void(CSelectGroupsDlg&)> m_pickGroups;
};

TEST_F(OptsUsersGui, ListsTheFirstSixteenSortedWithTheirType)
{
    // Padding to two digits makes text order equal number order. Even numbers start with "user",
    // odd ones with "User"; a sort that respects case would put all capitals first and begin with
    // "User01" instead of "user00".
    for (int i = 0; i < 20; ++i) {
        // Mixed case: the list sorts ignoring it.
        const QString name = (i % 2 ? QStringLiteral("User%1") : QStringLiteral("user%1"))
                                 .arg(i, 2, 10, QLatin1Char('0'));
        SetRegDword(kRegistryRoot, UserKey(name), QStringLiteral("admin"), i == 3 ? 1 : 0);
    }
    Open();
    SaveShot(m_sheet.get(), QStringLiteral("OptsUsers"));
    const QStringList rows = Rows();
    ASSERT_EQ(rows.size(), 16);
    QStringList sorted = rows;
    std::sort(sorted.begin(), sorted.end(),
        [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    EXPECT_EQ(rows, sorted);
    EXPECT_EQ(rows.first(), QStringLiteral("user00"));
    EXPECT_EQ(rows.last(), QStringLiteral("User15"));
    // Only i == 3 was written with admin 1. It is "User03" and so stands in row 3; row 2,
    // "user02", shows the plain type.
    EXPECT_EQ(Rows(1).at(3), QStringLiteral("Admin"));
    EXPECT_EQ(Rows(1).at(2), QStringLiteral("User"));
    // The others stay in the store.
    EXPECT_EQ(StoredDword(UserKey(QStringLiteral("user18")), "admin"), 0u);
    // No row is current right after opening, so there is nothing Edit or Remove could act on.
    EXPECT_FALSE(Child<QPushButton>(m_page, COptsEntryList::kEditId)->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(m_page, COptsEntryList::kRemoveId)->isEnabled());
    Select(QStringLiteral("user00"));
    EXPECT_TRUE(Child<QPushButton>(m_page, COptsEntryList::kEditId)->isEnabled());
    EXPECT_TRUE(Child<QPushButton>(m_page, COptsEntryList::kRemoveId)->isEnabled());
}

TEST_F(OptsUsersGui, AddProposesAFreeNameAndItsCancelLeavesNothing)
{
    // Names already taken and the proposal expected: with "User 1" and "User 2" present the first
    // free number is 3.
    const struct {
        const char* what;
        QStringList existing;
        bool withConnectPath;
        const char* proposed;
    } cases[] = {
        {"none", {}, true, "User 1"},
        {"two with a sound", {QStringLiteral("User 1"), QStringLiteral("User 2")}, true, "User 3"},
        // An older user written without "connectpath" still takes its name.
        {"migrated", {QStringLiteral("User 1")}, false, "User 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old sheet has to go before the store is switched, so that it cannot work on the next
        // case's store. Each case has a database file of its own, named after `what`, and so
        // starts without the users of the case before.
        m_sheet.reset();
        RegUseStore(m_root.file(QStringLiteral("store-%1.db").arg(QLatin1String(c.what))));
        for (const QString& name : c.existing) {
            SetRegString(kRegistryRoot, UserKey(name), QStringLiteral("cGFzcw=="),
                QStringLiteral("password"));
            if (c.withConnectPath)
                SetRegString(kRegistryRoot, UserKey(name), QStringLiteral("/x.wav"),
                    QStringLiteral("connectpath"));
        }
        Open();
        QString proposed;
        ASSERT_TRUE(WithDialog(
            [&](CEditUserDlg& dialog) {
                // Taken while the dialog is still open; the checks after WithDialog() need the
                // name to look for a leftover key.
                proposed = Child<QLineEdit>(&dialog, CEditUserDlg::kNameId)->text();
                EXPECT_FALSE(dialog.OkButton()->isEnabled()) << "OK without a password";
                Cancel(dialog);
            },
            [&] { Click(COptsEntryList::kAddId); }));
        EXPECT_EQ(proposed, QLatin1String(c.proposed));
        EXPECT_EQ(Rows(), c.existing);
        EXPECT_EQ(StoredString(UserKey(proposed), "password"), QStringLiteral("<none>"));
        for (const QString& name : c.existing)
            EXPECT_EQ(StoredString(UserKey(name), "password"), QStringLiteral("cGFzcw=="));
    }
}

TEST_F(OptsUsersGui, AddWritesTheUserAsAHashWithItsValues)
{
    m_groups = {QStringLiteral("front"), QStringLiteral("back")};
    // Selects every row, so the result depends only on the order in which the chooser collects the
    // names.
    m_pickGroups = [](CSelectGroupsDlg& dialog) {
        for (int row = 0; row < dialog.List()->count(); ++row)
            dialog.List()->item(row)->setSelected(true);
    };
    Open();
    ASSERT_TRUE(WithDialog(
        [&](CEditUserDlg& dialog) {
            // The blanks around the name are dropped and the backslash becomes a slash, giving
            // "a/b". A backslash separates keys in a path: left in, it would make "b" a subkey of
            // "a".
            Type(dialog, CEditUserDlg::kNameId, QStringLiteral("  a\\b "));
            Type(dialog, CEditUserDlg::kPasswordId, QStringLiteral("s3cret"));
            Child<QCheckBox>(&dialog, CEditUserDlg::kAdminId)->click();
            EXPECT_FALSE(Child<QPushButton>(&dialog, CEditUserDlg::kSelectGroupsId)->isEnabled());
            // Order matters here: the group button is disabled until this box is ticked, and a
            // click on a disabled button does nothing.
            Child<QCheckBox>(&dialog, CEditUserDlg::kUseGroupsId)->click();
            Child<QPushButton>(&dialog, CEditUserDlg::kSelectGroupsId)->click();
            SaveShot(&dialog, QStringLiteral("EditUserDlg"));
            Ok(dialog);
        },
        [&] { Click(COptsEntryList::kAddId); }));
    EXPECT_EQ(Rows(), QStringList {QStringLiteral("a/b")});
    EXPECT_EQ(Rows(1), QStringList {QStringLiteral("Admin")});
    const QString key = UserKey(QStringLiteral("a/b"));
    const QString stored = StoredString(key, "password");
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_FALSE(stored.contains(Base64Encode(u"s3cret")));
    // The check takes the user name as well, and it has to be the name as stored, "a/b", not the
    // text typed.
    EXPECT_EQ(VerifyPassword(QStringLiteral("a/b"), QStringLiteral("s3cret"), stored),
        PasswordMatch::Yes);
    EXPECT_EQ(StoredDword(key, "admin"), 1u);
    EXPECT_EQ(StoredDword(key, "usegroups"), 1u);
    // The list shows back above front; the text takes them bottom up.
    EXPECT_EQ(StoredString(key, "selgroups"), QStringLiteral(";front;back;"));
    // The dialog's defaults for what the step left alone. The sound is off, yet its path is
    // written all the same.
    EXPECT_EQ(StoredDword(key, "soundonconnect"), 0u);
    EXPECT_EQ(StoredDword(key, "remoteaudio"), 1u);
    EXPECT_EQ(StoredString(key, "connectpath"), m_root.file(QStringLiteral("Sounds/pop.wav")));

    // The values in the order they are written.
    UniqueHKEY handle(OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly));
    ASSERT_TRUE(handle);
    QStringList order;
    QString name;
    // The index runs up until RegEnumValue() reports anything but success, which is how the end of
    // the values shows.
    for (DWORD i = 0;
         RegEnumValue(handle.get(), i, &name, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i)
        order << name;
    EXPECT_EQ(order,
        (QStringList {QStringLiteral("password"), QStringLiteral("admin"),
            QStringLiteral("usegroups"), QStringLiteral("selgroups"),
            QStringLiteral("soundonconnect"), QStringLiteral("connectpath"),
            QStringLiteral("remoteaudio")}));
}

TEST_F(OptsUsersGui, EditKeepsOrTurnsTheStoredPasswordIntoAHash)
{
    // "old" in Base64, as older releases stored it.
    SetRegString(kRegistryRoot, UserKey(QStringLiteral("ann")), QStringLiteral("b2xk"),
        QStringLiteral("password"));
    SetRegString(kRegistryRoot, UserKey(QStringLiteral("ann")), QStringLiteral("/a.wav"),
        QStringLiteral("connectpath"));
    Open();
    Select(QStringLiteral("ann"));
    // Cancel changes nothing.
    ASSERT_TRUE(WithDialog(
        [&](CEditUserDlg& dialog) {
            // The stored password is not put into the field; the dialog only knows that there is
            // one, and that is why OK is enabled with nothing typed.
            EXPECT_TRUE(Child<QLineEdit>(&dialog, CEditUserDlg::kPasswordId)->text().isEmpty());
            EXPECT_TRUE(dialog.OkButton()->isEnabled()) << "a stored password is enough";
            // Changes something, so that Cancel has an edit to drop.
            Child<QCheckBox>(&dialog, CEditUserDlg::kAdminId)->click();
            Cancel(dialog);
        },
        [&] { Click(COptsEntryList::kEditId); }));
    EXPECT_EQ(StoredString(UserKey(QStringLiteral("ann")), "password"), QStringLiteral("b2xk"));
    // 0xDEAD is what StoredDword() gives for a missing value: "admin" was never written for ann
    // and the cancelled tick has not added it.
    EXPECT_EQ(StoredDword(UserKey(QStringLiteral("ann")), "admin"), 0xDEADu);

    // Saved with the field empty: a hash of the old password.
    Select(QStringLiteral("ann"));
    ASSERT_TRUE(WithDialog(
        [&](CEditUserDlg& dialog) { Ok(dialog); }, [&] { Click(COptsEntryList::kEditId); }));
    // Kept for the last step, which compares the whole text. Hashing the hash again would change
    // it and lock out the password "old".
    const QString hashed = StoredString(UserKey(QStringLiteral("ann")), "password");
    EXPECT_TRUE(IsPasswordHash(hashed)) << "not a hash";
    EXPECT_EQ(
        VerifyPassword(QStringLiteral("ann"), QStringLiteral("old"), hashed), PasswordMatch::Yes);
    EXPECT_EQ(
        StoredString(UserKey(QStringLiteral("ann")), "connectpath"), QStringLiteral("/a.wav"));

    // Saved again with the field empty: the hash stays as it is.
    Select(QStringLiteral("ann"));
    ASSERT_TRUE(WithDialog(
        [&](CEditUserDlg& dialog) { Ok(dialog); }, [&] { Click(COptsEntryList::kEditId); }));
    EXPECT_EQ(StoredString(UserKey(QStringLiteral("ann")), "password"), hashed);
}

TEST_F(OptsUsersGui, ARenameNeverOverwritesAnotherUser)
{
    for (const char* name : {"Bob", "carl"})
        SetRegString(kRegistryRoot, UserKey(QLatin1String(name)),
            HashPassword(QStringLiteral("pw"), 1000), QStringLiteral("password"));
    // Marks Bob's record. carl has no "admin" value, so a record overwritten by carl would not
    // read 1 any more.
    SetRegDword(kRegistryRoot, UserKey(QStringLiteral("Bob")), QStringLiteral("admin"), 1);
    Open();

    // "carl" onto "bob": refused with a message naming "Bob", the dialog stays.
    Select(QStringLiteral("carl"));
    bool stayed = false;
    ASSERT_TRUE(WithDialog(
        [&](CEditUserDlg& dialog) {
            Type(dialog, CEditUserDlg::kNameId, QStringLiteral("bob"));
            Ok(dialog);
            // Read inside the step, because WithDialog() closes a dialog that is still open as
            // soon as the step returns.
            stayed = dialog.isVisible();
        },
        [&] { Click(COptsEntryList::kEditId); }));
    EXPECT_TRUE(stayed);
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_TRUE(m_messages.first().contains(QStringLiteral("\"Bob\"")))
        << m_messages.first().toStdString();
    EXPECT_EQ(Rows(), (QStringList {QStringLiteral("Bob"), QStringLiteral("carl")}));
    EXPECT_EQ(StoredDword(UserKey(QStringLiteral("Bob")), "admin"), 1u);

    // "Bob" to "BOB", its own name in other letters: allowed.
    Select(QStringLiteral("Bob"));
    ASSERT_TRUE(WithDialog(
        [&](CEditUserDlg& dialog) {
            Type(dialog, CEditUserDlg::kNameId, QStringLiteral("BOB"));
            Ok(dialog);
        },
        [&] { Click(COptsEntryList::kEditId); }));
    EXPECT_EQ(Rows(), (QStringList {QStringLiteral("BOB"), QStringLiteral("carl")}));
    EXPECT_EQ(StoredDword(UserKey(QStringLiteral("BOB")), "admin"), 1u);
    // Enumerating gives the key's name as it is stored, which shows that the letters themselves
    // have changed and not only the text in the list.
    UniqueHKEY users(OpenAppSubKey(kRegistryRoot, kUsers, KeyOpen::ExistingOnly));
    QString first;
    ASSERT_EQ(RegEnumKeyEx(users.get(), 0, &first), ERROR_SUCCESS);
    EXPECT_EQ(first, QStringLiteral("BOB"));

    // A rename to a free name moves the user.
    Select(QStringLiteral("carl"));
    ASSERT_TRUE(WithDialog(
        [&](CEditUserDlg& dialog) {
            Type(dialog, CEditUserDlg::kNameId, QStringLiteral("dora"));
            Ok(dialog);
        },
        [&] { Click(COptsEntryList::kEditId); }));
    EXPECT_EQ(Rows(), (QStringList {QStringLiteral("BOB"), QStringLiteral("dora")}));
    // The old key is gone and the hash is under the new name, although no password was typed for
    // the rename.
    EXPECT_EQ(StoredString(UserKey(QStringLiteral("carl")), "password"), QStringLiteral("<none>"));
    EXPECT_TRUE(IsPasswordHash(StoredString(UserKey(QStringLiteral("dora")), "password")));

    // A stored name over the limit is shown whole and refused, never cut short.
    const QString longName(25, u'n');
    SetRegString(kRegistryRoot, UserKey(longName), QStringLiteral("x"), QStringLiteral("password"));
    // The name was written behind the open page, so the sheet is built again to list it.
    m_sheet.reset();
    Open();
    Select(longName);
    bool refused = false;
    ASSERT_TRUE(WithDialog(
        [&](CEditUserDlg& dialog) {
            EXPECT_EQ(Child<QLineEdit>(&dialog, CEditUserDlg::kNameId)->text(), longName);
            Ok(dialog);
            refused = dialog.isVisible();
        },
        [&] { Click(COptsEntryList::kEditId); }));
    EXPECT_TRUE(refused);
    // A save would have turned the stored text into a hash, as it does for ann in the Edit test;
    // "x" shows that nothing was written.
    EXPECT_EQ(StoredString(UserKey(longName), "password"), QStringLiteral("x"));
}

TEST_F(OptsUsersGui, RemoveAsksAndSurvivesTheSheetsCancel)
{
    for (const char* name : {"ann", "ben"})
        SetRegString(kRegistryRoot, UserKey(QLatin1String(name)), QStringLiteral("x"),
            QStringLiteral("password"));
    Open();
    Select(QStringLiteral("ann"));
    // First the answer no, which must leave both rows, then yes. ann is not selected again in
    // between: the refused removal keeps the selection.
    m_answer = false;
    Click(COptsEntryList::kRemoveId);
    EXPECT_EQ(m_questions, QStringList {QStringLiteral("Delete \"ann\" ... are you sure?")});
    EXPECT_EQ(Rows(), (QStringList {QStringLiteral("ann"), QStringLiteral("ben")}));
    m_answer = true;
    Click(COptsEntryList::kRemoveId);
    EXPECT_EQ(Rows(), QStringList {QStringLiteral("ben")});
    // Remove writes to the store at once, so cancelling the sheet afterwards does not bring ann
    // back, and ben is left as he was.
    m_sheet->OnCancel();
    EXPECT_EQ(StoredString(UserKey(QStringLiteral("ann")), "password"), QStringLiteral("<none>"));
    EXPECT_EQ(StoredString(UserKey(QStringLiteral("ben")), "password"), QStringLiteral("x"));
}

TEST_F(OptsUsersGui, ListKeysAndDoubleClick)
{
    SetRegString(kRegistryRoot, UserKey(QStringLiteral("ann")), QStringLiteral("x"),
        QStringLiteral("password"));
    Open();
    // The mouse cases aim at visualItemRect(), so the list needs its real layout; the sheet is
    // shown and waited for before any event is sent.
    m_sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_sheet.get()));
    QTreeWidget* list = List();
    Select(QStringLiteral("ann"));
    // Enter, double-click and right-click all open Edit on the selected user. Insert acts as Add:
    // it ignores the selection and shows the proposed name "User 1".
    const struct {
        const char* what;
        std::function<void()> act;
        const char* dialogName; // the name field shown; "" for no dialog
    } cases[] = {
        {"Enter", [&] { QTest::keyClick(list, Qt::Key_Return); }, "ann"},
        {"double-click",
            [&] {
                // visualItemRect() is in the viewport's coordinates, so the events go to the
                // viewport and not to the list itself.
                const QRect rect = list->visualItemRect(list->topLevelItem(0));
                // The view opens an item only when the press was on it too.
                QTest::mousePress(list->viewport(), Qt::LeftButton, {}, rect.center());
                QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, rect.center());
                QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
            },
            "ann"},
        {"right-click",
            [&] {
                const QRect rect = list->visualItemRect(list->topLevelItem(0));
                // The context menu event is sent directly instead of relying on a simulated right
                // click to produce one. sendEvent() returns after the event is handled, so the
                // event may live on the stack.
                QContextMenuEvent menu(QContextMenuEvent::Mouse, rect.center(),
                    list->viewport()->mapToGlobal(rect.center()));
                QApplication::sendEvent(list->viewport(), &menu);
            },
            "ann"},
        {"Insert", [&] { QTest::keyClick(list, Qt::Key_Insert); }, "User 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Select(QStringLiteral("ann"));
        QString shown;
        EXPECT_TRUE(WithDialog(
            [&](CEditUserDlg& dialog) {
                shown = Child<QLineEdit>(&dialog, CEditUserDlg::kNameId)->text();
                // Cancel leaves ann as she is, so that each case starts from the same single row.
                Cancel(dialog);
            },
            c.act));
        EXPECT_EQ(shown, QLatin1String(c.dialogName));
    }
    Select(QStringLiteral("ann"));
    QTest::keyClick(list, Qt::Key_Delete);
    // Exactly one question also shows that none of the cases above asked to delete anything.
    EXPECT_EQ(m_questions, QStringList {QStringLiteral("Delete \"ann\" ... are you sure?")});
    EXPECT_TRUE(Rows().isEmpty());
}

TEST(SelectGroupsDlgGui, TextInReverseListOrderFromTheLowerCasedInput)
{
    const QStringList names {
        QStringLiteral("yard"), QStringLiteral("front"), QStringLiteral("back")};
    // The input is lower-cased and its groups shown selected.
    CSelectGroupsDlg dialog(QStringLiteral(";FRONT;Gone;"), names, nullptr);
    // Until the selection changes, the text keeps "gone", although no such group is in the list.
    EXPECT_EQ(dialog.Groups(), QStringLiteral(";front;gone;"));
    QListWidget* list = dialog.List();
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("back"));
    EXPECT_TRUE(list->item(1)->isSelected());
    EXPECT_FALSE(list->item(0)->isSelected());
    SaveShot(&dialog, QStringLiteral("SelectGroupsDlg"));

    // A change of selection builds the text anew from the selected rows, bottom row first: front
    // in row 1, then back in row 0. "gone" has no row and drops out.
    list->item(0)->setSelected(true);
    EXPECT_EQ(dialog.Groups(), QStringLiteral(";front;back;"));
    list->item(0)->setSelected(false);
    list->item(1)->setSelected(false);
    // With nothing selected the text is empty, not a lone semicolon.
    EXPECT_EQ(dialog.Groups(), QString());
}

TEST(SelectGroupsDlgGui, TheLayoutsGroupsWithoutGroupZero)
{
    FakeLayout layout;
    CCameraGroup all(QStringLiteral("index"));
    CCameraGroup front(QStringLiteral("front"));
    CCameraGroup back(QStringLiteral("back"));
    // The layout only holds pointers to the three local groups. "index" is in place 0 and is left
    // out of the names.
    layout.groups = {&all, &front, &back};
    EXPECT_EQ(GroupNamesOf(layout, 1000),
        (QStringList {QStringLiteral("front"), QStringLiteral("back")}));
    // A layout whose list is held elsewhere gives none.
    SemaphoreGuard held(layout.semaphore);
    EXPECT_TRUE(GroupNamesOf(layout, 10).isEmpty());
    // The groups are destroyed before the layout, which was declared first; clearing the list
    // keeps it from holding pointers to dead objects.
    layout.groups.clear();
}

} // namespace
} // namespace zk::test::opts_users_cases
