// The camera sheet's Video page on the real sheet in its own data root: a
// new camera's network source and size, the switch to "Network IP", the
// hyperlink and "Configure..." with OK and Cancel, and what OK writes (every
// value read, in order, with its type).
#include "dialogs/CCamHardware.h"

#include "app/RegistryHelpers.h"
#include "dialogs/CCameraProps.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "ui/controls/HyperLink.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace zk::test {
namespace {

// Matches the key name "Gate" that Open() puts in the request. Values seeded here before Open()
// are what the page reads, so the two names have to change together.
const QString kKey = QStringLiteral("Cameras\\Gate");

// The names, types and texts of the values of `key`, in creation order.
QStringList DumpValues(const QString& key)
{
    QStringList out;
    // Opened as existing only, so that looking at the key cannot create it. A missing key gives an
    // empty list.
    UniqueHKEY handle(OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly));
    if (!handle)
        return out;
    // No data buffer is passed, as only name and type are wanted. Any result other than success
    // ends the list, the end of the values included.
    for (DWORD i = 0;; ++i) {
        QString name;
        DWORD type = 0;
        DWORD size = 0;
        if (RegEnumValue(handle.get(), i, &name, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        // An entry reads "xres 4" or "ip 1", where 4 is REG_DWORD and 1 is REG_SZ. The name comes
        // first and holds no space, so the OK test can cut it off again at the first one.
        out << name + u' ' + QString::number(type);
    }
    return out;
}

// No capture devices, whatever this machine has.
class NoDevices final : public ICaptureDeviceProvider {
public:
    std::vector<CaptureDeviceInfo> Enumerate() override { return {}; }
    std::unique_ptr<ICaptureDevice> Open(const CaptureDeviceInfo&) override { return nullptr; }
};

// A test seeds values under kKey, calls Open(), works the controls by id and, where saving
// matters, ends with RunOk() and reads the registry back. Without RunOk() only the page's
// in-memory Record() shows the effect of a click.
class CamHardwareGui : public ::testing::Test {
protected:
    // Each call builds a new sheet in place of the last one, so a test can open twice with
    // different requests. Seed the registry first. The ASSERT at the end leaves only this helper,
    // not the calling test.
    void Open(bool sdkOpen = false)
    {
        m_request = CameraSheetRequest();
        m_request.keyName = QStringLiteral("Gate");
        m_request.newName = m_request.keyName;
        m_request.shortName = QStringLiteral("gate");
        m_request.captureCardSdkOpen = sdkOpen;
        m_sheet = std::make_unique<CCameraProps>(
            m_request, [](int index, const CCameraProps::PageInfo&) -> CAppPropertyPage* {
                // Only the Video page is built here, so that it can be given its device provider
                // before the sheet receives it. For the other indexes null is returned and the
                // page is left to the sheet.
                if (index != CCameraProps::kVideoPage)
                    return nullptr;
                auto* page = new CCamHardware();
                VideoPageServices services;
                services.providers = {std::make_shared<NoDevices>()};
                page->SetServices(services);
                return page;
            });
        m_sheet->CreateSheet();
        // The cast is unchecked and relies on the factory above having made this page a
        // CCamHardware.
        m_page = static_cast<CCamHardware*>(m_sheet->Page(CCameraProps::kVideoPage));
        ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kVideoPage));
    }
    // Controls are found by object name, which is the control id in decimal. A missing control, or
    // one of another type, is reported with its id, and the null still goes back to the caller.
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QString SizeText() { return Control<QComboBox>(CCamHardware::kSizeId)->currentText(); }
    CHyperLink* Link() { return Control<CHyperLink>(CCamHardware::kLinkId); }
    // Presses "Configure..." and runs `act` on the dialog inside its loop.
    void Configure(std::function<void(CIpCamConfigDlg&)> act)
    {
        // The hook has to be in place before the click, because the dialog runs its own loop
        // inside click(). For the same reason `act` must close the dialog, by OK or reject(), for
        // the test to go on.
        WhenModal([act = std::move(act)] {
            auto* dialog = dynamic_cast<CIpCamConfigDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            act(*dialog);
        });
        Control<QPushButton>(CCamHardware::kConfigureId)->click();
    }
    int RunOk()
    {
        // Same order as in Configure(): the OK click is queued first, then exec() blocks until
        // that click ends the sheet and its result code is returned.
        WhenModal([this] { m_sheet->OkButton()->click(); });
        return m_sheet->exec();
    }
    // Static, because the lambdas handed to Configure() capture nothing and so have no fixture
    // object to call it on.
    static QLineEdit* Edit(CIpCamConfigDlg& dialog, int id)
    {
        return dialog.findChild<QLineEdit*>(QString::number(id));
    }

    // Declared before the sheet, so it is destroyed after it and the data root outlasts the sheet.
    TempDataRoot m_root;
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    // Not deleted here. It is set by Open() and goes stale when the next Open() replaces the
    // sheet.
    CCamHardware* m_page = nullptr;
};

TEST_F(CamHardwareGui, NewCameraOpensOnNetworkIpAt640x480)
{
    Open();
    EXPECT_TRUE(Control<QRadioButton>(CCamHardware::kNetworkRadioId)->isChecked());
    EXPECT_EQ(SizeText(), QStringLiteral("640 x 480"));
    auto* sizes = Control<QComboBox>(CCamHardware::kSizeId);
    ASSERT_EQ(sizes->count(), 8);
    EXPECT_EQ(sizes->itemText(7), QStringLiteral("1280 x 1024"));
    // The item data packs the width into the high 16 bits and the height into the low 16: 1280 x
    // 1024 gives 83887104.
    EXPECT_EQ(sizes->itemData(7).toUInt(), (1280u << 16) | 1024u);
    // The rate in brackets is 10000000 divided by the interval: 10000000 / 2000000 = 5.00.
    EXPECT_EQ(Control<QComboBox>(CCamHardware::kFrameRateId)->currentText(),
        QStringLiteral("2000000 [5.00 fps]"));
    EXPECT_EQ(Link()->text(), QStringLiteral("Select Network IP then Configure..."));
    EXPECT_TRUE(Link()->Link().isEmpty());
    // The enabled states of a network camera.
    EXPECT_TRUE(Control<QPushButton>(CCamHardware::kConfigureId)->isEnabled());
    EXPECT_FALSE(Control<QComboBox>(CCamHardware::kInputListId)->isEnabled());
    EXPECT_FALSE(Control<QComboBox>(CCamHardware::kDeviceListId)->isEnabled());
    EXPECT_FALSE(Control<QComboBox>(CCamHardware::kScreenMethodId)->isEnabled());
    EXPECT_TRUE(Control<QComboBox>(CCamHardware::kDeinterlaceId)->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(CCamHardware::kAdvancedId)->isEnabled());
    // isVisibleTo() asks whether the button would show if the page did. The sheet is never shown
    // in this test, so isVisible() would be false for hidden and offered buttons alike.
    EXPECT_FALSE(Control<QRadioButton>(CCamHardware::kHiddenScreenRadioId)->isVisibleTo(m_page));
    EXPECT_FALSE(Control<QRadioButton>(CCamHardware::kCardRadioId)->isVisibleTo(m_page));
    // Reading a camera being added creates no key.
    EXPECT_FALSE(UniqueHKEY(OpenAppSubKey(kRegistryRoot, kKey, KeyOpen::ExistingOnly)));

    // The same new camera with the capture card SDK reported open: now the card button is offered.
    Open(true);
    EXPECT_TRUE(Control<QRadioButton>(CCamHardware::kCardRadioId)->isVisibleTo(m_page));
}

TEST_F(CamHardwareGui, SwitchingToNetworkIpTakesTheFirstSizeWhenNoneIsEqual)
{
    // Type 2 opens on the device button; the network button, clicked below, turns the record's
    // type into 4.
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("type"), 2);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 800);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 600);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("interval"), 666667);
    Open();
    EXPECT_TRUE(Control<QRadioButton>(CCamHardware::kDeviceRadioId)->isChecked());
    EXPECT_EQ(SizeText(), QStringLiteral("800 x 600"));
    EXPECT_EQ(Control<QComboBox>(CCamHardware::kFrameRateId)->currentText(),
        QStringLiteral("666667 [15.00 fps]"));
    EXPECT_FALSE(Control<QPushButton>(CCamHardware::kConfigureId)->isEnabled());
    EXPECT_TRUE(Control<QComboBox>(CCamHardware::kDeviceListId)->isEnabled());

    // 800 x 600 is not among the network sizes, so the selection falls back to the first entry,
    // 320 x 240. The record follows at once, without an OK.
    Control<QRadioButton>(CCamHardware::kNetworkRadioId)->click();
    EXPECT_EQ(SizeText(), QStringLiteral("320 x 240"));
    EXPECT_EQ(m_page->Record().xres, 320);
    EXPECT_EQ(m_page->Record().yres, 240);
    EXPECT_EQ(m_page->Record().type, 4);
    EXPECT_TRUE(Control<QPushButton>(CCamHardware::kConfigureId)->isEnabled());
    // Back and forth keeps a size the list has.
    Control<QRadioButton>(CCamHardware::kScreenRadioId)->click();
    Control<QRadioButton>(CCamHardware::kNetworkRadioId)->click();
    EXPECT_EQ(m_page->Record().type, 4);
}

TEST_F(CamHardwareGui, ConfigureHandsTheCopiesOverAndTakesThemBackOnOk)
{
    // SetRegString takes the text before the value name, so this stores "a" under "ip".
    // SetRegDword on the next line takes the name first.
    SetRegString(kRegistryRoot, kKey, QStringLiteral("a"), QStringLiteral("ip"));
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_port"), 81);
    SetRegString(kRegistryRoot, kKey, QStringLiteral("old pw"), QStringLiteral("ippw"));
    Open();
    EXPECT_EQ(Link()->text(), QStringLiteral("a:81"));
    EXPECT_EQ(Link()->Link(), QStringLiteral("http://a:81"));

    // Cancel changes nothing.
    Configure([](CIpCamConfigDlg& dialog) {
        EXPECT_EQ(Edit(dialog, CIpCamConfigDlg::kAddressId)->text(), QStringLiteral("a"));
        EXPECT_EQ(Edit(dialog, CIpCamConfigDlg::kHttpPortId)->text(), QStringLiteral("81"));
        EXPECT_EQ(Edit(dialog, CIpCamConfigDlg::kPasswordId)->text(), QStringLiteral("old pw"));
        // An edit made before reject(), so that the checks after it prove the dialog worked on a
        // copy: "b" must not reach the record or the link.
        Edit(dialog, CIpCamConfigDlg::kAddressId)->setText(QStringLiteral("b"));
        dialog.reject();
    });
    EXPECT_EQ(m_page->Record().ip, QStringLiteral("a"));
    EXPECT_EQ(Link()->Link(), QStringLiteral("http://a:81"));

    Configure([](CIpCamConfigDlg& dialog) {
        auto* models = dialog.findChild<QComboBox*>(QString::number(CIpCamConfigDlg::kModelId));
        // 76 is the model's item data, not its place in the list, hence the lookup through
        // findData().
        models->setCurrentIndex(models->findData(76));
        // A whole URL is typed into the address field. OK takes it apart: the scheme is dropped,
        // "cam.local" becomes the address and 8081 replaces the stored port 81.
        Edit(dialog, CIpCamConfigDlg::kAddressId)->setText(QStringLiteral("http://cam.local:8081"));
        Edit(dialog, CIpCamConfigDlg::kUserId)->setText(QStringLiteral("view"));
        Edit(dialog, CIpCamConfigDlg::kPasswordId)->setText(QStringLiteral("p&ss #1"));
        dialog.OkButton()->click();
    });
    const CameraVideoSettings& r = m_page->Record();
    EXPECT_EQ(r.ip, QStringLiteral("cam.local"));
    EXPECT_EQ(r.ipPort, 8081);
    // No second port is typed. 6002 comes with model 76, whereas a new camera left on its default
    // model stores 554.
    EXPECT_EQ(r.ipPort2, 6002);
    EXPECT_EQ(r.ipDevice, 76);
    EXPECT_EQ(r.ipid, QStringLiteral("view"));
    // The password is held as typed, with its ampersand, space and hash sign unescaped.
    EXPECT_EQ(r.ippw, QStringLiteral("p&ss #1"));
    EXPECT_EQ(r.ipParams, QString());
    EXPECT_EQ(Link()->text(), QStringLiteral("cam.local:8081"));
    EXPECT_EQ(Link()->Link(), QStringLiteral("http://cam.local:8081"));
    // The password goes nowhere but the record.
    for (const QString& shown : {Link()->text(), Link()->Link(), Link()->toolTip(),
             Link()->accessibleName(), m_sheet->windowTitle()})
        EXPECT_FALSE(shown.contains(QStringLiteral("p&ss"))) << shown.toStdString();
}

TEST_F(CamHardwareGui, OkWritesEveryValueInOrderWithItsType)
{
    Open();
    Configure([](CIpCamConfigDlg& dialog) {
        // The address is the only thing typed, so every other value checked below is a default.
        Edit(dialog, CIpCamConfigDlg::kAddressId)->setText(QStringLiteral("10.0.0.9"));
        dialog.OkButton()->click();
    });
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    // The sequence of this array is the expected write sequence. Values not named here are
    // filtered out further down, so a value newly written by the page is only checked once it is
    // added at its place.
    const char* const order[] = {"screencap", "YUV", "deint", "preview", "VidStd", "xres", "yres",
        "type", "format", "interval", "input_port", "dsname", "devpath", "ip", "ip_port",
        "ip_port2", "ipid", "ippw", "fliph", "flipv", "ip_device", "ip_path", "ip_params",
        "ip_apath", "ip_aformat"};
    // The values stored as strings; the remaining names in `order` are expected as numbers.
    const QStringList texts {QStringLiteral("dsname"), QStringLiteral("devpath"),
        QStringLiteral("ip"), QStringLiteral("ipid"), QStringLiteral("ippw"),
        QStringLiteral("ip_path"), QStringLiteral("ip_params"), QStringLiteral("ip_apath")};
    QStringList expected;
    QStringList names;
    for (const char* name : order) {
        names << QString::fromLatin1(name);
        expected << names.last()
                + (texts.contains(names.last()) ? QStringLiteral(" 1") : QStringLiteral(" 4"));
    }
    // The General page writes its own values first.
    QStringList written;
    for (const QString& entry : DumpValues(kKey)) {
        if (names.contains(entry.section(u' ', 0, 0)))
            written << entry;
    }
    EXPECT_EQ(written, expected);
    // Defaults of a new network camera, apart from the address typed above.
    const struct {
        const char* name;
        DWORD value;
    } numbers[] = {{"type", 4}, {"xres", 640}, {"yres", 480}, {"interval", 2000000},
        {"ip_port", 80}, {"ip_port2", 554}, {"ip_device", 0}, {"ip_aformat", 1}};
    // The fallback 0xDEAD equals none of the expected numbers, so a value that was not written
    // fails instead of passing by chance.
    for (const auto& n : numbers)
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QString::fromLatin1(n.name), 0xDEAD), n.value)
            << n.name;
    EXPECT_EQ(
        GetRegString(kRegistryRoot, kKey, QStringLiteral("ipid"), {}), QStringLiteral("admin"));
    EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QStringLiteral("ip_path"), {}),
        QStringLiteral("/jpg/image.jpg"));
}

TEST_F(CamHardwareGui, DeviceValuesAndAMissingPasswordSurviveAnOk)
{
    const struct {
        const char* name;
        const char* text;
    } texts[] = {{"dsname", "USB Camera"}, {"devpath", "/dev/video3"}};
    // The pairs hold name then text, and are swapped here because SetRegString wants the text
    // first.
    for (const auto& t : texts)
        SetRegString(kRegistryRoot, kKey, QString::fromLatin1(t.text), QString::fromLatin1(t.name));
    // Type, size and interval differ from the new-camera values (4, 640 x 480, 2000000), so a page
    // that wrote its defaults over the stored ones would fail.
    const struct {
        const char* name;
        DWORD value;
    } numbers[]
        = {{"type", 2}, {"input_port", 2}, {"xres", 1280}, {"yres", 720}, {"interval", 333333},
            {"format", 7}, {"YUV", 1}, {"VidStd", 4}, {"preview", 1}, {"fliph", 1}, {"deint", 2}};
    for (const auto& n : numbers)
        SetRegDword(kRegistryRoot, kKey, QString::fromLatin1(n.name), n.value);
    Open();
    // No "ippw": the dialog shows it empty.
    m_sheet->SetActivePage(CCameraProps::kGeneralPage);
    // OK is pressed with the General page in front, and the Video page's values must still be
    // written.
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    // NoDevices lists nothing, so "USB Camera" cannot come from a selection. The stored name and
    // path have to be carried through.
    for (const auto& t : texts)
        EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QString::fromLatin1(t.name), {}),
            QString::fromLatin1(t.text));
    for (const auto& n : numbers)
        EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QString::fromLatin1(n.name), 0xDEAD), n.value)
            << n.name;
    EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QStringLiteral("ippw"), QStringLiteral("<none>")),
        QString());
}

TEST_F(CamHardwareGui, MissingPasswordIsShownEmpty)
{
    Open();
    Configure([](CIpCamConfigDlg& dialog) {
        // With nothing stored the user name falls back to "admin", while the password has no
        // default.
        EXPECT_EQ(Edit(dialog, CIpCamConfigDlg::kPasswordId)->text(), QString());
        EXPECT_EQ(Edit(dialog, CIpCamConfigDlg::kUserId)->text(), QStringLiteral("admin"));
        dialog.reject();
    });
}

// The page of a configured network camera as a picture in the build's
// test-output folder.
TEST_F(CamHardwareGui, Screenshot)
{
    SetRegString(kRegistryRoot, kKey, QStringLiteral("192.168.1.20"), QStringLiteral("ip"));
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_port"), 8080);
    Open();
    const QString folder = BuildPath(QStringLiteral("test-output"));
    ASSERT_TRUE(QDir().mkpath(folder));
    m_sheet->resize(560, 460);
    m_sheet->show();
    // Lets the pending layout and paint events run before the picture is taken. Only the saving is
    // checked, not the pixels.
    QApplication::processEvents();
    const QString path = folder + QStringLiteral("/ipcam-video-page.png");
    EXPECT_TRUE(m_sheet->grab().save(path)) << path.toStdString();
}

} // namespace
} // namespace zk::test
