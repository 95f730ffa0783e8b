// The Web server page on the real options sheet in a data root of its own,
// with fake interfaces and computer name: the first-start values, the LAN
// list and address, the clamps and enabling, the encoder dialog's values,
// "Find address now" against a loopback check-IP server (greyed without
// one), and the web server started after OK listening on the new port
// (curl). The page and the encoder dialog are saved as PNG pictures.
#include "dialogs/COptsServer.h"

#include "app/RegistryHelpers.h"
#include "dialogs/COptions.h"
#include "dialogs/COptsEncoder.h"
#include "remote/WebServer.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// Also serves as an identity: the first test compares addresses with this object to pick out the
// server rows.
const QString kServer = QStringLiteral("server");
const QString kEncoder = QStringLiteral("encoders\\streaming 0");

// Takes the name without its ending and saves a PNG in the build tree's test-output folder.
void SaveShot(QWidget* widget, const QString& name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + u'/' + name + QStringLiteral(".png"));
}

// Runs the page with replaced hooks for interfaces, computer name, connection state and address
// lookup. A test sets the members and registry values first, then calls Open, works the controls
// and finishes with Ok. Changing m_interfaces or m_connected later still reaches the hooks,
// because they read the members when called.
class OptsServerGui : public ::testing::Test {
protected:
    // The hooks refer to members of this fixture, so the sheet and the page holding them are ended
    // before those members go.
    ~OptsServerGui() override { m_sheet.reset(); }

    // The lookup hook is chosen here from m_checkIpUrl, so that member must be set before the
    // call. The greying of the controls follows the registry value "checkip" instead; a test that
    // wants real lookups sets both.
    void Open()
    {
        ServerPageHooks hooks;
        hooks.lanAddresses = [this] { return m_interfaces; };
        hooks.computerName = [] { return QStringLiteral("deskhost"); };
        hooks.connected = [this] { return m_connected; };
        if (!m_checkIpUrl.isEmpty()) {
            hooks.checkIpAnswer = [this] {
                ++m_lookups;
                return web::GetCheckIpAnswer(m_checkIpUrl);
            };
        } else {
            // Stands for a lookup without an answer. It still counts the call, so a test can prove
            // that none was made.
            hooks.checkIpAnswer = [this] {
                ++m_lookups;
                return std::optional<QByteArray>();
            };
        }
        // The factory keeps its own copy of the hooks, as the local variable ends with this
        // function.
        m_sheet = std::make_unique<COptions>(COptions::kServerTab, nullptr,
            [hooks, this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kServerTab)
                    return nullptr;
                m_page = new COptsServer(hooks);
                return m_page;
            });
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_page && m_page->IsCreated());
    }
    // Finds a control by its id, which is its object name as text. With T as QWidget it fits
    // controls of different kinds, which the loops over mixed ids use. A missing control is
    // reported but the null pointer is still returned.
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(id); }
    QCheckBox* Check(int id) { return Control<QCheckBox>(id); }
    // The sheet's OK: true when it went through.
    bool Ok()
    {
        // Asks the page's own check first, so the caller learns of a refusal; OnOK is then not
        // called and nothing is written.
        if (!m_page->OnKillActive())
            return false;
        m_sheet->OnOK();
        return true;
    }

    TempDataRoot m_root;
    std::unique_ptr<COptions> m_sheet;
    COptsServer* m_page = nullptr;
    // The order matters: the last address is the one selected when no stored address matches.
    QStringList m_interfaces {QStringLiteral("10.0.0.5"), QStringLiteral("192.168.1.7")};
    bool m_connected = true;
    // Empty by default, which gives Open the stub that finds nothing.
    QString m_checkIpUrl;
    // Counts lookups in both variants of the hook.
    int m_lookups = 0;
};

TEST_F(OptsServerGui, FirstStartDefaultsShownAndWrittenInOrder)
{
    Open();
    SaveShot(m_sheet.get(), QStringLiteral("OptsServer"));
    for (int id : {COptsServer::kEnableId, COptsServer::kListId, COptsServer::kAutoIpId,
             COptsServer::kSoundId, COptsServer::kLimitClipsId})
        EXPECT_TRUE(Check(id)->isChecked()) << id;
    EXPECT_FALSE(Check(COptsServer::kAuthenticateId)->isChecked());
    EXPECT_EQ(Edit(COptsServer::kPortId)->text(), QStringLiteral("80"));
    EXPECT_EQ(Edit(COptsServer::kRenewId)->text(), QStringLiteral("10"));
    EXPECT_EQ(Edit(COptsServer::kIpId)->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(Edit(COptsServer::kRootId)->text(), m_root.file(QStringLiteral("www")));
    // Port 80 is the default for http and is left out of the shown address.
    EXPECT_EQ(
        Control<QLabel>(COptsServer::kLanAddressId)->text(), QStringLiteral("http://deskhost"));

    ASSERT_TRUE(Ok());
    // Lists the expected values of a first OK. The "server" rows stand in the order in which they
    // must be written, with "ip" last, after the encoder values. The key is held by reference so
    // that the address comparison in the loop below can recognise kServer.
    const struct {
        const QString& key;
        const char* name;
        QVariant value;
    } stored[] = {
        {kServer, "enable", 1},
        {kServer, "root", m_root.file(QStringLiteral("www"))},
        {kServer, "renewip", 10},
        {kServer, "port", 80},
        {kServer, "autoip", 1},
        {kServer, "lanip", QStringLiteral("192.168.1.7")},
        {kServer, "list", 1},
        {kServer, "limitclips", 1},
        {kServer, "authenticate", 0},
        {kServer, "soundonconnect", 1},
        {kServer, "connectpath", m_root.file(QStringLiteral("Sounds/pop.wav"))},
        {kEncoder, "objective", 1},
        {kEncoder, "quality", 50},
        {kEncoder, "bitrate", 512},
        {kEncoder, "gop", 300},
        {kEncoder, "bframes", 0},
        {kEncoder, "codec", QStringLiteral("H.264")},
        {kServer, "ip", QStringLiteral("127.0.0.1")},
    };
    QStringList serverOrder;
    for (const auto& s : stored) {
        // The type of the expected value picks the reader: texts go through StoredString, numbers
        // through StoredDword.
        if (s.value.typeId() == QMetaType::QString)
            EXPECT_EQ(StoredString(s.key, s.name), s.value.toString()) << s.name;
        else
            EXPECT_EQ(StoredDword(s.key, s.name), DWORD(s.value.toInt())) << s.name;
        if (&s.key == &kServer)
            serverOrder << QString::fromLatin1(s.name);
    }
    UniqueHKEY handle(OpenAppSubKey(kRegistryRoot, kServer, KeyOpen::ExistingOnly));
    QStringList order;
    QString name;
    // Goes through the values by index until the call no longer succeeds, which marks the end of
    // the key.
    for (DWORD i = 0;
         RegEnumValue(handle.get(), i, &name, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i)
        order << name;
    // Compares complete lists, so an additional "server" value fails the test just as a changed
    // order does.
    EXPECT_EQ(order, serverOrder);
}

TEST_F(OptsServerGui, LanListSelectsTheStoredAddressElseTheLast)
{
    const struct {
        const char* lanip;
        const char* selected;
    } cases[] = {{"1.2.3.4", "192.168.1.7"}, {"10.0.0.5", "10.0.0.5"}, {"", "192.168.1.7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lanip);
        // The previous sheet has to be gone before the stored address is changed for the next
        // round.
        m_sheet.reset();
        SetRegString(kRegistryRoot, kServer, QLatin1String(c.lanip), QStringLiteral("lanip"));
        Open();
        EXPECT_EQ(
            Control<QComboBox>(COptsServer::kLanIpsId)->currentText(), QLatin1String(c.selected));
        ASSERT_TRUE(Ok());
        // OK stores the address shown, so a stored address that no longer exists is replaced for
        // good.
        EXPECT_EQ(StoredString(kServer, "lanip"), QLatin1String(c.selected));
    }
    // No interface: an empty list and an empty value.
    m_sheet.reset();
    m_interfaces.clear();
    Open();
    ASSERT_TRUE(Ok());
    EXPECT_EQ(StoredString(kServer, "lanip"), QString());
}

// The two numbers are treated differently: minutes outside 1 to 120 are moved to the nearer end,
// so 0 becomes 1 and 500 becomes 120, while a port outside 1 to 65535 refuses OK.
TEST_F(OptsServerGui, PortAndMinutesAreHeldToTheirRanges)
{
    Open();
    QLabel* lan = Control<QLabel>(COptsServer::kLanAddressId);
    const struct {
        const char* port;
        const char* minutes;
        const char* shown;
        DWORD storedPort;
        DWORD storedMinutes;
    } cases[] = {
        {"80", "10", "http://deskhost", 80, 10},
        {"8081", "0", "http://deskhost:8081", 8081, 1},
        {"65535", "500", "http://deskhost:65535", 65535, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        Edit(COptsServer::kPortId)->setText(QLatin1String(c.port));
        Edit(COptsServer::kRenewId)->setText(QLatin1String(c.minutes));
        // The address label follows the port while it is typed, before OK.
        EXPECT_EQ(lan->text(), QLatin1String(c.shown));
        ASSERT_TRUE(Ok());
        EXPECT_EQ(StoredDword(kServer, "port"), c.storedPort);
        EXPECT_EQ(StoredDword(kServer, "renewip"), c.storedMinutes);
    }
    // A port the server cannot listen on, an empty number or an incomplete
    // router address refuses OK, saying why where the port is wrong; the
    // stored port stays.
    for (const char* port : {"70000", "0", "99999"}) {
        SCOPED_TRACE(port);
        Edit(COptsServer::kPortId)->setText(QLatin1String(port));
        // The refusal text arrives on stderr. The capture encloses only the Ok call and is ended
        // before the text is searched.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Ok());
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(COptsServer::kPortRangeText.toStdString()), std::string::npos) << said;
    }
    Edit(COptsServer::kPortId)->setText(QString());
    EXPECT_FALSE(Ok());
    // Puts a valid port back, so the incomplete address alone is the reason for the next refusal.
    Edit(COptsServer::kPortId)->setText(QStringLiteral("81"));
    Edit(COptsServer::kIpId)->setText(QStringLiteral("1.2.3"));
    EXPECT_FALSE(Ok());
    // 65535 comes from the last accepted round; neither a refused port nor the 81 typed afterwards
    // was stored.
    EXPECT_EQ(StoredDword(kServer, "port"), 65535u);
}

TEST_F(OptsServerGui, TheServerCheckGovernsTheOthers)
{
    // The value only has to be filled so that the lookup controls are not greyed for want of a
    // service. Nothing is contacted, because m_checkIpUrl stays empty and the stub answers.
    SetRegString(kRegistryRoot, kServer, QStringLiteral("http://127.0.0.1:9/ip"),
        QStringLiteral("checkip"));
    Open();
    QCheckBox* enable = Check(COptsServer::kEnableId);
    QLineEdit* minutes = Edit(COptsServer::kRenewId);
    EXPECT_TRUE(minutes->isEnabled());
    Check(COptsServer::kAutoIpId)->click();
    EXPECT_FALSE(minutes->isEnabled());
    Check(COptsServer::kAutoIpId)->click();
    enable->click();
    // Turning the server off greys the check box but keeps its tick, so the choice is still there
    // when the server comes back on.
    EXPECT_TRUE(Check(COptsServer::kAutoIpId)->isChecked());
    // The minutes need both the server and the automatic lookup to be on; here only the first is
    // missing.
    EXPECT_FALSE(minutes->isEnabled()) << "minutes with the server off";
    for (int id : {COptsServer::kPortId, COptsServer::kIpId, COptsServer::kAuthenticateId,
             COptsServer::kListId, COptsServer::kFindAddressId, COptsServer::kEncoderId,
             COptsServer::kLanIpsId, COptsServer::kRootBrowseId})
        EXPECT_FALSE(Control<QWidget>(id)->isEnabled()) << id;
    // The clip limit and the sound choice do not depend on the server check; the sound's browse
    // button follows the sound check alone.
    EXPECT_TRUE(Check(COptsServer::kLimitClipsId)->isEnabled());
    EXPECT_TRUE(Control<QWidget>(COptsServer::kSoundBrowseId)->isEnabled());
    Check(COptsServer::kSoundId)->click();
    EXPECT_FALSE(Control<QWidget>(COptsServer::kSoundBrowseId)->isEnabled());
    enable->click();
    EXPECT_TRUE(minutes->isEnabled());
    EXPECT_TRUE(Control<QWidget>(COptsServer::kFindAddressId)->toolTip().isEmpty());
}

// No check-IP service: "Find address now" and the lookup at start are greyed,
// say which value to fill, look nothing up, and OK keeps their values.
TEST_F(OptsServerGui, WithoutACheckIpServiceTheLookupsAreGreyedAndSayWhy)
{
    // 25 differs from the default of 10, so finding it again after OK shows that the greyed value
    // was kept and not reset.
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("renewip"), 25);
    Open();
    for (int id : {COptsServer::kFindAddressId, COptsServer::kAutoIpId, COptsServer::kRenewId,
             COptsServer::kRenewSpinId}) {
        QWidget* control = Control<QWidget>(id);
        EXPECT_FALSE(control->isEnabled()) << id;
        EXPECT_TRUE(control->toolTip().contains(QStringLiteral("\"server\" value \"checkip\"")))
            << id << " " << control->toolTip().toStdString();
    }
    // Greyed but still ticked, which is why OK stores "autoip" as 1 further down.
    EXPECT_TRUE(Check(COptsServer::kAutoIpId)->isChecked());
    EXPECT_TRUE(Edit(COptsServer::kIpId)->isEnabled());
    Control<QPushButton>(COptsServer::kFindAddressId)->click();
    // click() does nothing on a disabled button. The count of 0 also shows that opening the page
    // started no lookup, although the automatic one is ticked.
    EXPECT_EQ(m_lookups, 0);
    // Turning the server off and on again leaves them greyed.
    Check(COptsServer::kEnableId)->click();
    Check(COptsServer::kEnableId)->click();
    EXPECT_FALSE(Control<QWidget>(COptsServer::kFindAddressId)->isEnabled());
    EXPECT_FALSE(Check(COptsServer::kAutoIpId)->isEnabled());
    SaveShot(m_sheet.get(), QStringLiteral("OptsServerNoCheckIp"));
    ASSERT_TRUE(Ok());
    EXPECT_EQ(StoredDword(kServer, "autoip"), 1u);
    EXPECT_EQ(StoredDword(kServer, "renewip"), 25u);

    // Blanks alone are no service either; an address is.
    for (const auto& [url, set] : {std::pair {"  ", false}, std::pair {"http://127.0.0.1:9/ip", true}}) {
        SetRegString(kRegistryRoot, kServer, QString::fromLatin1(url), QStringLiteral("checkip"));
        m_sheet.reset();
        Open();
        EXPECT_EQ(Control<QWidget>(COptsServer::kFindAddressId)->isEnabled(), set) << url;
        EXPECT_EQ(Check(COptsServer::kAutoIpId)->isEnabled(), set) << url;
        EXPECT_EQ(Edit(COptsServer::kRenewId)->isEnabled(), set) << url;
    }
}

// The dialog's values go to the page first and reach the registry only with the sheet's OK, so
// each of the two steps can be cancelled on its own.
TEST_F(OptsServerGui, EncoderValuesClampedAndStoredOnlyWithThePagesOk)
{
    Open();
    QPushButton* encoder = Control<QPushButton>(COptsServer::kEncoderId);
    // Cancel keeps the page's values.
    WhenModal([] {
        auto* dialog = dynamic_cast<COptsEncoder*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QLineEdit*>(QString::number(COptsEncoder::kGopId))
            ->setText(QStringLiteral("5"));
        dialog->reject();
    });
    encoder->click();
    // The 5 typed in the cancelled dialog is dropped and the default of 300 stays.
    EXPECT_EQ(m_page->m_gop, 300);

    // Starts as true so that the later check fails if the callback never ran.
    bool qualityEnabled = true;
    WhenModal([&] {
        auto* dialog = dynamic_cast<COptsEncoder*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // Average bit rate: the quality edit is off.
        qualityEnabled
            = dialog->findChild<QLineEdit*>(QString::number(COptsEncoder::kQualityId))->isEnabled();
        SaveShot(dialog, QStringLiteral("OptsEncoder"));
        // The three entries are out of range on purpose: 0 is raised to 1, a bit rate of 5000 is
        // cut to 2048, and 31 is cut to 30.
        dialog->findChild<QLineEdit*>(QString::number(COptsEncoder::kGopId))
            ->setText(QStringLiteral("0"));
        dialog->findChild<QLineEdit*>(QString::number(COptsEncoder::kBitrateId))
            ->setText(QStringLiteral("5000"));
        dialog->findChild<QLineEdit*>(QString::number(COptsEncoder::kBFramesId))
            ->setText(QStringLiteral("31"));
        dialog->OkButton()->click();
    });
    encoder->click();
    EXPECT_FALSE(qualityEnabled);
    EXPECT_EQ(m_page->m_gop, 1);
    EXPECT_EQ(m_page->m_bitrate, 2048);
    EXPECT_EQ(m_page->m_bframes, 30);
    // 0xDEAD is what StoredDword gives for a missing value, so the dialog's OK alone has written
    // nothing.
    EXPECT_EQ(StoredDword(kEncoder, "gop"), 0xDEADu) << "stored before the page's OK";
    ASSERT_TRUE(Ok());
    EXPECT_EQ(StoredDword(kEncoder, "gop"), 1u);
    EXPECT_EQ(StoredDword(kEncoder, "bitrate"), 2048u);
    EXPECT_EQ(StoredDword(kEncoder, "bframes"), 30u);

    // Cancel of the sheet writes nothing.
    SetRegDword(kRegistryRoot, kEncoder, QStringLiteral("gop"), 77);
    m_sheet.reset();
    Open();
    Edit(COptsServer::kPortId)->setText(QStringLiteral("9999"));
    m_sheet->OnCancel();
    EXPECT_EQ(StoredDword(kEncoder, "gop"), 77u);
    // 80 is left from the earlier OK; the 9999 was typed but never stored.
    EXPECT_EQ(StoredDword(kServer, "port"), 80u);
}

TEST_F(OptsServerGui, FindAddressNowTakesOnlyACompleteAddress)
{
    const QString folder = m_root.file(QStringLiteral("checkip"));
    QDir().mkpath(folder);
    // A small web server hands out the test folder. The file named "ip" in it is the answer of the
    // service, so rewriting that file changes the next lookup.
    PeerProcess checkIp(QStringLiteral("python3"),
        {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("{port}"),
            QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"),
            folder});
    ASSERT_TRUE(checkIp.start()) << checkIp.error().toStdString();
    m_checkIpUrl = QStringLiteral("http://127.0.0.1:%1/ip").arg(checkIp.port());
    // The registry value enables the controls, while m_checkIpUrl makes Open use the real lookup;
    // both are needed here.
    SetRegString(kRegistryRoot, kServer, m_checkIpUrl, QStringLiteral("checkip"));
    Open();
    QLineEdit* ip = Edit(COptsServer::kIpId);
    QPushButton* find = Control<QPushButton>(COptsServer::kFindAddressId);
    // The rounds build on each other: an answer without a complete address leaves the one found
    // before. "1.2.3" is too short and 300 is too large for an address part, while an address
    // inside a sentence is picked out.
    const struct {
        const char* answer;
        const char* shown;
    } cases[] = {
        {"203.0.113.7\n", "203.0.113.7"},
        {"<b>x</b>", "203.0.113.7"},
        {"1.2.3", "203.0.113.7"},
        {"Current IP Address: 198.51.100.23", "198.51.100.23"},
        {"300.1.1.1", "198.51.100.23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        QFile file(folder + QStringLiteral("/ip"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.answer);
        // Closing flushes the text to disk before the lookup asks the server for it.
        file.close();
        find->click();
        EXPECT_EQ(ip->text(), QLatin1String(c.shown));
    }
    // Not connected: no lookup.
    m_connected = false;
    const int lookups = m_lookups;
    find->click();
    EXPECT_EQ(m_lookups, lookups);
    // Having no connection stops the lookup but not OK, which stores the last address found.
    ASSERT_TRUE(Ok());
    EXPECT_EQ(StoredString(kServer, "ip"), QStringLiteral("198.51.100.23"));
}

// Links page and server through the registry: the page stores the port, and the server, given only
// the registry root and data root, has to find it there.
TEST_F(OptsServerGui, TheServerStartedAfterOkListensOnTheNewPort)
{
    const uint16_t port = FreeLoopbackPort();
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
    Open();
    Edit(COptsServer::kPortId)->setText(QString::number(port));
    ASSERT_TRUE(Ok());

    // What the main window does after the sheet's OK.
    std::atomic<bool> running {true};
    std::atomic<int> appPort {0};
    web::WebServerEnvironment environment;
    environment.registryRoot = kRegistryRoot;
    environment.dataRoot = m_root.path();
    environment.running = &running;
    environment.port = &appPort;
    environment.log = [](const QString&, int) {};
    web::CWebServerControl server(environment);
    server.Start();
    // Listening is waited for, up to 10 seconds, and not taken for granted when Start returns.
    ASSERT_TRUE(WaitUntil([&] { return server.IsListening(); }, 10000));
    EXPECT_EQ(server.ListeningPort(), port);
    QProcess curl;
    // curl gives up after 20 seconds by itself, before the 30 seconds allowed for the process run
    // out. The -i option puts the status line into the output, where the check below looks for it.
    curl.start(QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
            QStringLiteral("20"), QStringLiteral("http://127.0.0.1:%1/").arg(port)});
    ASSERT_TRUE(curl.waitForFinished(30000));
    const QByteArray answer = curl.readAllStandardOutput();
    // Any HTTP/1.1 status will do; the test asks whether the server answers on this port, not what
    // the page contains.
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 ")) << answer.left(200).constData();
    server.Stop();
}

} // namespace
} // namespace zk::test
