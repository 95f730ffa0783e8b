// The FTP servers page on the real options sheet in a data root of its own,
// and its server dialog: the base folder rule, the missing switches shown on,
// what OK stores and in which order, the cameras' and the clip backup's
// settings following a rename, and Test uploading to pyftpdlib on loopback:
// its log, the file it sends, the commands the server saw, its errors, a
// server that never greets, and the local test file. The page and the dialog
// are saved as PNG pictures.
#include "dialogs/COptsFTP.h"

#include "app/Base64.h"
#include "dialogs/COptions.h"
#include "tests/dialogs/OptsServersSupport.h"
#include "tests/peers/FtpServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zk::test::opts_ftp_cases {
namespace {

const QString kFtp = QStringLiteral("server\\ftp");
// The at sign, colon, slash and hash all have a meaning in a URL, so a login that put the password
// into one unescaped would go wrong.
const QString kPassword = QStringLiteral("p@:/w#rd");

QString EntryKey(const QString& name)
{
    return kFtp + u'\\' + name;
}

// A loopback listener whose connections the kernel accepts and nobody ever
// answers.
class SilentListener {
public:
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. If a step fails the port stays 0, which the test using this class checks first.
    SilentListener()
    {
        // Close-on-exec keeps the listening socket out of child processes, which could otherwise
        // hold the port open after the destructor.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        // The steps short-circuit in the order they depend on each other. There is no accept call:
        // once listen succeeds, the kernel completes up to about eight waiting handshakes by
        // itself, so a client sees a connection but gets no greeting.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), size) != 0
            || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Page tests call Open, Select and Edit in that order, because Select reads the list of the page
// Open creates and Edit works on the current row. Upload tests call StartServer before they ask
// m_server for its port.
class OptsFtpGui : public ::testing::Test {
protected:
    // Members die in reverse order, so m_cameras would go before m_sheet. Resetting the sheet here
    // destroys it while the cameras callback, which reads m_cameras through this, still has
    // something to read.
    ~OptsFtpGui() override { m_sheet.reset(); }

    void StartServer()
    {
        // The upload folder has to exist in the server's root beforehand, as the tests upload into
        // "up" and do not create it.
        QDir().mkpath(m_root.file(QStringLiteral("ftp/up")));
        // Among the permission letters, w lets the user store a file and f lets it rename one,
        // which the upload under a temporary name needs.
        m_server = std::make_unique<FtpServer>(m_root.file(QStringLiteral("ftp")),
            m_root.file(QStringLiteral("ftp.log")),
            std::vector<FtpServer::User> {
                {QStringLiteral("u"), kPassword, QStringLiteral("elradfmw")}});
        // A failed ASSERT in a void helper returns from the helper only, so the calling test still
        // goes on.
        ASSERT_TRUE(m_server->Start()) << m_server->Error().toStdString();
    }
    // Builds the dialog's services for one port. A message box would stall an unattended run, so a
    // message becomes a test failure with its text. Each limit is 10 seconds, well under the 60
    // seconds the tests wait.
    FtpServerServices Services(uint16_t port) const
    {
        FtpServerServices services;
        services.message
            = [](QWidget*, const QString& text) { ADD_FAILURE() << text.toStdString(); };
        services.limits.port = port;
        services.limits.connectMs = 10000;
        services.limits.replyMs = 10000;
        services.limits.stallMs = 10000;
        return services;
    }
    void Open(uint16_t port = 21)
    {
        EntryListHooks hooks;
        // Questions are answered yes, so no prompt waits for a user.
        hooks.ask = [](QWidget*, const QString&) { return true; };
        hooks.message = [](QWidget*, const QString& text) { ADD_FAILURE() << text.toStdString(); };
        const FtpServerServices services = Services(port);
        // The factory copies hooks and services, since both are locals of Open and the sheet keeps
        // the callback. It returns null for the other tabs, so only the FTP page is built, and it
        // notes the page in m_page.
        m_sheet = std::make_unique<COptions>(COptions::kFtpTab, nullptr,
            [=, this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kFtpTab)
                    return nullptr;
                // The list is returned by value at the time of the call, so the page gets
                // m_cameras as it stands then.
                m_page = new COptsFTP(hooks, services, [this] { return m_cameras; });
                return m_page;
            });
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_page && m_page->IsCreated());
    }
    QTreeWidget* List() { return Child<QTreeWidget>(m_page, COptsEntryList::kListId); }
    void Select(const QString& name)
    {
        const QList<QTreeWidgetItem*> found = List()->findItems(name, Qt::MatchExactly);
        // Exactly one row may match. None or a duplicate stops here, before first() is taken from
        // an empty list or the wrong row is edited.
        ASSERT_EQ(found.size(), 1) << name.toStdString();
        List()->setCurrentItem(found.first());
    }
    // Clicks Add or Edit on the page and runs act on the dialog that opens. The callers end act
    // with a click on OK, which closes the dialog.
    bool Edit(const std::function<void(CFtpServerDlg&)>& act, bool add = false)
    {
        return WithModal<CFtpServerDlg>(act, [&] {
            Child<QPushButton>(m_page, add ? COptsEntryList::kAddId : COptsEntryList::kEditId)
                ->click();
        });
    }
    // A dialog on the loopback server's values, not shown (the test runs on
    // its timer all the same).
    std::unique_ptr<CFtpServerDlg> TestDialog(uint16_t port, bool passive, bool tempFiles,
        const QString& password = kPassword, const QString& folder = QStringLiteral("/up"))
    {
        // The fields are set before OnInitDialog, which takes the controls' starting values from
        // them.
        auto d = std::make_unique<CFtpServerDlg>(Services(port));
        d->m_description = QStringLiteral("Loop");
        d->m_server = QStringLiteral("127.0.0.1");
        d->m_login = QStringLiteral("u");
        d->m_password = password;
        d->m_passive = passive;
        d->m_tempFiles = tempFiles;
        d->m_folder = folder;
        d->OnInitDialog();
        return d;
    }
    // Clicks Test and waits for the test to end.
    static bool RunTest(CFtpServerDlg& d)
    {
        d.TestButton()->click();
        return WaitUntil(
            [&] {
                // The test advances on a timer, so it makes progress only while events are
                // processed here.
                QApplication::processEvents(QEventLoop::AllEvents, 50);
                return d.TestState() == -1;
            },
            60000, 5);
    }

    // Declared first and so destroyed last: the server's root and log lie in this directory and
    // must outlive the server.
    TempDataRoot m_root;
    std::unique_ptr<FtpServer> m_server;
    std::unique_ptr<COptions> m_sheet;
    // Null until Open has run; List and Edit depend on it.
    COptsFTP* m_page = nullptr;
    QStringList m_cameras;
};

TEST(FtpBaseFolder, SlashAppendedThenDoubledSlashesMergedInOnePass)
{
    // The text is trimmed, gets a slash even if it ends in one, and then each pair of slashes
    // becomes one in a single pass. "a/" turns into "a//" and back into "a/". "x//" turns into
    // "x///", where the first pair merges and the third slash stays, giving "x//". Repeating the
    // merge until nothing changes would break that case.
    const struct {
        const char* typed;
        const char* stored;
    } cases[] = {{"", "/"}, {"a", "a/"}, {"a/", "a/"}, {"a//b", "a/b/"}, {"x//", "x//"},
        {"  /up ", "/up/"}, {"/", "/"}};
    for (const auto& c : cases)
        EXPECT_EQ(
            NormaliseFtpBaseFolder(QString::fromLatin1(c.typed)), QString::fromLatin1(c.stored))
            << c.typed;
}

TEST_F(OptsFtpGui, MissingSwitchesShowTickedAndOkStoresInOrder)
{
    // Only the server value is stored, so both switches are missing and have to come from their
    // defaults. The data comes before the value name in this call.
    SetRegString(kRegistryRoot, EntryKey(QStringLiteral("Old")), QStringLiteral("ftp.example.net"),
        QStringLiteral("server"));
    Open();
    Select(QStringLiteral("Old"));
    ASSERT_TRUE(Edit([&](CFtpServerDlg& d) {
        EXPECT_TRUE(Child<QCheckBox>(&d, CFtpServerDlg::kPassiveId)->isChecked());
        EXPECT_TRUE(Child<QCheckBox>(&d, CFtpServerDlg::kTempFilesId)->isChecked());
        EXPECT_EQ(Child<QLineEdit>(&d, CFtpServerDlg::kFolderId)->text(), QStringLiteral("/"));
        EXPECT_EQ(
            Child<QLineEdit>(&d, CFtpServerDlg::kPasswordId)->echoMode(), QLineEdit::Password);
        // The description becomes the name of a registry key, where a backslash would start a
        // subkey. So " a\b " is trimmed and stored as "a/b", a single level.
        Child<QLineEdit>(&d, CFtpServerDlg::kDescriptionId)->setText(QStringLiteral(" a\\b "));
        Child<QLineEdit>(&d, CFtpServerDlg::kFolderId)->setText(QStringLiteral(" web//cams "));
        Child<QLineEdit>(&d, CFtpServerDlg::kLoginId)->setText(QStringLiteral(" dom\\user "));
        Child<QLineEdit>(&d, CFtpServerDlg::kPasswordId)->setText(QStringLiteral(" s3cret "));
        // The box starts ticked, so this click clears it and 0 is expected below, while the
        // untouched temporary files switch is written as 1.
        Child<QCheckBox>(&d, CFtpServerDlg::kPassiveId)->click();
        SaveShot(&d, QStringLiteral("FtpServerDlg"));
        d.OkButton()->click();
    }));
    // The values are read right after the dialog closes, with no OK on the sheet, so the edit must
    // reach the registry at once.
    const QString key = EntryKey(QStringLiteral("a/b"));
    // Order and spelling are both compared here. The lookups below ask for "server" and still find
    // "Server", as value names match without regard to case.
    EXPECT_EQ(ValueOrder(key),
        Names({"passive", "tempfiles", "Server", "folder", "preset", "user", "password"}));
    EXPECT_EQ(StoredDword(key, "passive"), 0u);
    EXPECT_EQ(StoredDword(key, "tempfiles"), 1u);
    EXPECT_EQ(StoredString(key, "server"), QStringLiteral("ftp.example.net"));
    EXPECT_EQ(StoredString(key, "folder"), QStringLiteral("web/cams/"));
    EXPECT_EQ(StoredString(key, "preset"), QStringLiteral("User defined"));
    EXPECT_EQ(StoredString(key, "user"), QStringLiteral("dom/user"));
    // The blanks around the typed password are gone before it is encoded.
    EXPECT_EQ(StoredString(key, "password"), Base64Encode(u"s3cret"));
    // Changing the description moves the entry, so the old key must no longer hold a server.
    EXPECT_EQ(StoredString(EntryKey(QStringLiteral("Old")), "server"), QStringLiteral("<none>"));
    SaveShot(m_sheet.get(), QStringLiteral("OptsFTP"));
}

TEST_F(OptsFtpGui, OkAndTestNeedADescriptionAndAServer)
{
    CFtpServerDlg d(Services(21));
    d.OnInitDialog();
    // The valid pair comes first, so the two that follow show the buttons being switched off by
    // the text change. A server of one blank counts as empty.
    const struct {
        const char* description;
        const char* server;
        bool ok;
    } cases[]
        = {{"Up", "ftp.example.net", true}, {"", "ftp.example.net", false}, {"Up", " ", false}};
    for (const auto& c : cases) {
        Child<QLineEdit>(&d, CFtpServerDlg::kDescriptionId)
            ->setText(QString::fromLatin1(c.description));
        Child<QLineEdit>(&d, CFtpServerDlg::kServerId)->setText(QString::fromLatin1(c.server));
        EXPECT_EQ(d.OkButton()->isEnabled(), c.ok) << c.description << "|" << c.server;
        EXPECT_EQ(d.TestButton()->isEnabled(), c.ok);
    }
}

TEST_F(OptsFtpGui, RenameRewritesTheCamerasAndTheClipBackupExactMatchesOnly)
{
    SetRegString(kRegistryRoot, EntryKey(QStringLiteral("FTP A")),
        QStringLiteral("ftp.example.net"), QStringLiteral("Server"));
    // Both cameras are listed, so "back" keeps its setting because its text differs and not
    // because the page does not know of it.
    m_cameras = Names({"front", "back"});
    const auto webcam = [](const char* camera) {
        return QStringLiteral("Cameras\\") + QString::fromLatin1(camera)
            + QStringLiteral("\\WebCam");
    };
    SetRegString(
        kRegistryRoot, webcam("front"), QStringLiteral("FTP A"), QStringLiteral("ftpserver"));
    // Differs from the entry's name only in case, which must not count as a match.
    SetRegString(
        kRegistryRoot, webcam("back"), QStringLiteral("ftp a"), QStringLiteral("ftpserver"));
    SetRegString(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("FTP A"),
        QStringLiteral("ftpserver"));
    Open();
    Select(QStringLiteral("FTP A"));
    ASSERT_TRUE(Edit([&](CFtpServerDlg& d) {
        Child<QLineEdit>(&d, CFtpServerDlg::kDescriptionId)->setText(QStringLiteral("FTP B"));
        d.OkButton()->click();
    }));
    EXPECT_EQ(StoredString(webcam("front"), "ftpserver"), QStringLiteral("FTP B"));
    EXPECT_EQ(StoredString(webcam("back"), "ftpserver"), QStringLiteral("ftp a"));
    EXPECT_EQ(StoredString(QStringLiteral("clips"), "ftpserver"), QStringLiteral("FTP B"));
    EXPECT_EQ(StoredString(EntryKey(QStringLiteral("FTP B")), "server"),
        QStringLiteral("ftp.example.net"));
}

TEST_F(OptsFtpGui, TestUploadsTheTestFileAndLogsEachStep)
{
    StartServer();
    // A link planted where a shared temporary file would go.
    const QString tmp = m_root.file(QStringLiteral("shared-tmp"));
    QDir().mkpath(tmp);
    // Points the shared temporary directory into the test's own root until the end of the scope,
    // when the former value comes back.
    ScopedEnv tmpdir("TMPDIR", tmp.toLocal8Bit().constData());
    const QString victim = m_root.file(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    // Writing a test file through this link would replace the content of victim.txt, which the
    // last checks compare.
    ASSERT_TRUE(QFile::link(victim, tmp + QStringLiteral("/ftptest.txt")));

    auto d = TestDialog(m_server->Port(), true, false);
    // No events are processed from this click to the wait below, so the timer cannot end the test
    // before the disabled controls are checked.
    d->TestButton()->click();
    // While the test runs every input, OK and Cancel are off and the dialog
    // does not close.
    for (int id : {CFtpServerDlg::kDescriptionId, CFtpServerDlg::kPresetId,
             CFtpServerDlg::kServerId, CFtpServerDlg::kFolderId, CFtpServerDlg::kLoginId,
             CFtpServerDlg::kPasswordId, CFtpServerDlg::kPassiveId, CFtpServerDlg::kTempFilesId})
        EXPECT_FALSE(d->findChild<QWidget*>(QString::number(id))->isEnabled()) << id;
    EXPECT_FALSE(d->OkButton()->isEnabled() || d->TestButton()->isEnabled());
    EXPECT_FALSE(Child<QPushButton>(d.get(), 2)->isEnabled());
    int finished = 0;
    // QDialog emits finished when it closes, so a count of 0 after reject shows that the request
    // was ignored.
    QObject::connect(d.get(), &QDialog::finished, [&finished] { ++finished; });
    d->reject();
    EXPECT_EQ(finished, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            return d->TestState() == -1;
        },
        60000, 5));

    // The folder was given as "/up", yet the path has one slash before the file name. With
    // temporary names off, the log shows the final name.
    EXPECT_EQ(d->LogText(),
        QStringLiteral("Connecting to 127.0.0.1\r\nConnected\r\nUploading to /up/ftptest.txt\r\n"
                       "Sending\r\nSuccessful\r\n"));
    EXPECT_TRUE(Child<QPlainTextEdit>(d.get(), CFtpServerDlg::kLogId)
                    ->toPlainText()
                    .contains(QStringLiteral("Successful")));
    QFile sent(m_server->Root() + QStringLiteral("/up/ftptest.txt"));
    ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
    // The hex form fixes both content and length: exactly 20 bytes, zero bytes included, so a cut
    // or converted transfer would show.
    EXPECT_EQ(sent.readAll().toHex(' ').toUpper(),
        QByteArray("54 00 65 00 73 00 74 00 20 00 66 00 69 00 6C 00 65 00 0D 00"));
    for (int id :
        {CFtpServerDlg::kDescriptionId, CFtpServerDlg::kFolderId, CFtpServerDlg::kLoginId})
        EXPECT_TRUE(d->findChild<QWidget*>(QString::number(id))->isEnabled()) << id;
    EXPECT_TRUE(d->OkButton()->isEnabled() && d->TestButton()->isEnabled());
    EXPECT_TRUE(Child<QPushButton>(d.get(), 2)->isEnabled());
    SaveShot(d.get(), QStringLiteral("FtpServerDlgTest"));

    // No local test file is left; the planted link and its target are as
    // they were.
    EXPECT_TRUE(
        QDir(PrivateTempDir()).entryList({QStringLiteral("ftptest*")}, QDir::Files).isEmpty());
    EXPECT_TRUE(QFileInfo(tmp + QStringLiteral("/ftptest.txt")).isSymLink());
    QFile kept(victim);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep me"));
    EXPECT_FALSE(d->LogText().contains(kPassword));
}

TEST_F(OptsFtpGui, TestUsesTheTransferModeAndTemporaryNamesAsTicked)
{
    StartServer();
    const struct {
        bool passive;
        bool tempFiles;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.passive << c.tempFiles);
        // Both rounds share one server and its command list, so each round looks only at the
        // commands added after this count.
        const size_t before = m_server->Commands().size();
        auto d
            = TestDialog(m_server->Port(), c.passive, c.tempFiles, kPassword, QStringLiteral("up"));
        ASSERT_TRUE(RunTest(*d));
        EXPECT_TRUE(d->LogText().endsWith(QStringLiteral("Successful\r\n")))
            << d->LogText().toStdString();
        QStringList wire;
        const std::vector<FtpCommand> commands = m_server->Commands();
        // A command without an argument is added bare, so it carries no trailing blank.
        for (size_t i = before; i < commands.size(); ++i)
            wire << (commands[i].arg.isEmpty() ? commands[i].cmd
                                               : commands[i].cmd + u' ' + commands[i].arg);
        // With PASV or EPSV the client opens the data connection, with PORT or EPRT the server
        // does. At least one must appear, or the loop below would check nothing.
        const QStringList modes
            = wire.filter(QRegularExpression(QStringLiteral("^(PASV|EPSV|PORT|EPRT)")));
        ASSERT_FALSE(modes.isEmpty()) << wire.join(u',').toStdString();
        for (const QString& mode : modes) {
            // Compares two booleans: with passive on, each mode command must be PASV or EPSV, and
            // with it off none may be.
            EXPECT_EQ(
                mode.startsWith(QLatin1String("PASV")) || mode.startsWith(QLatin1String("EPSV")),
                c.passive)
                << mode.toStdString();
        }
        const QStringList stores
            = wire.filter(QRegularExpression(QStringLiteral("^(STOR|RNFR|RNTO)")));
        if (c.tempFiles) {
            // The list must match in order: the file is stored under the prefixed name first and
            // renamed only afterwards, so a partial upload does not carry the final name.
            EXPECT_EQ(stores,
                Names({"STOR temp_ftptest.txt", "RNFR temp_ftptest.txt", "RNTO ftptest.txt"}));
        } else {
            EXPECT_EQ(stores, Names({"STOR ftptest.txt"}));
        }
        EXPECT_TRUE(QFile::exists(m_server->Root() + QStringLiteral("/up/ftptest.txt")));
    }
}

TEST_F(OptsFtpGui, TestFailuresEndWithTheirLineAndGiveTheControlsBack)
{
    StartServer();
    {
        auto d = TestDialog(m_server->Port(), true, true, QStringLiteral("wrong"));
        ASSERT_TRUE(RunTest(*d));
        // The log ends with a line break, so without skipping empty parts the split would give a
        // third, empty line.
        const QStringList lines = d->LogText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << d->LogText().toStdString();
        EXPECT_EQ(lines[0], QStringLiteral("Connecting to 127.0.0.1"));
        // 530 is the FTP reply for a refused login. The server's own wording follows the comma, so
        // only the start is compared.
        EXPECT_TRUE(lines[1].startsWith(QLatin1String("FTP 12003: 530, ")))
            << lines[1].toStdString();
        EXPECT_TRUE(d->OkButton()->isEnabled());
        EXPECT_FALSE(d->LogText().contains(QStringLiteral("wrong")));
    }
    {
        // Nothing listens on this port, so the connection is refused at once and not timed out.
        auto d = TestDialog(FreeLoopbackPort(), true, true);
        ASSERT_TRUE(RunTest(*d));
        EXPECT_EQ(
            d->LogText(), QStringLiteral("Connecting to 127.0.0.1\r\nFTP send error: 12029\r\n"));
        EXPECT_TRUE(Child<QPushButton>(d.get(), 2)->isEnabled());
    }
}

// A server that never greets: the timer goes on while the connection waits,
// and the session's bound ends the test with an error line.
TEST_F(OptsFtpGui, ASilentServerEndsTheTestAtTheSessionsBound)
{
    // Declared before the dialog, so the socket stays open until the dialog is gone.
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    FtpServerServices services = Services(silent.Port());
    // Two seconds in place of ten keep the wait short; the stall limit is left as it was.
    services.limits.connectMs = 2000;
    services.limits.replyMs = 2000;
    CFtpServerDlg d(services);
    d.m_description = QStringLiteral("Silent");
    d.m_server = QStringLiteral("127.0.0.1");
    d.OnInitDialog();
    d.TestButton()->click();
    const int ticksAtStart = d.TimerTicks();
    bool ticking = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
            // State 0 is the wait for the connection. With 2 ticks at the start, 5 must be reached
            // while still in that state, which a connect that blocked the event loop would
            // prevent.
            if (d.TestState() == 0 && d.TimerTicks() >= ticksAtStart + 3)
                ticking = true;
            return d.TestState() == -1;
        },
        60000, 5));
    EXPECT_TRUE(ticking) << "the timer did not go on while connecting";
    const QStringList lines = d.LogText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << d.LogText().toStdString();
    // Only the start is compared, which leaves the error number open.
    EXPECT_TRUE(lines[1].startsWith(QLatin1String("FTP send error: "))) << lines[1].toStdString();
    EXPECT_TRUE(d.OkButton()->isEnabled());
    EXPECT_TRUE(Child<QPushButton>(&d, 2)->isEnabled());
}

} // namespace
} // namespace zk::test::opts_ftp_cases
