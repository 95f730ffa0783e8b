// Every Help button of the program's dialogs, pressed as a user would, opens a
// page of the built help folder and, when it names a section, a section that
// page has: each page of both sheets and every dialog with a Help button of
// its own, caught where the desktop would be asked to open the address.
#include "app/ZorvKelmApp.h"
#include "dialogs/AlertDialogServices.h"
#include "dialogs/CAlertEmailDlg.h"
#include "dialogs/CAlertImDlg.h"
#include "dialogs/CAlertPhoneDlg.h"
#include "dialogs/CAlertRunDlg.h"
#include "dialogs/CAlertSmsDlg.h"
#include "dialogs/CAlertSoundDlg.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CMotionMaskDlg.h"
#include "dialogs/COptions.h"
#include "dialogs/COptsEncoder.h"
#include "dialogs/COverlayDialogs.h"
#include "dialogs/COverlayLayoutDlg.h"
#include "dialogs/CRecordMessageDlg.h"
#include "dialogs/CVideoFiltersDlg.h"
#include "dialogs/CVideoFormatDlg.h"
#include "dialogs/SheetRunners.h"
#include "app/AudioDevices.h"
#include "app/SheetRequests.h"
#include "tests/app/FakeAppUi.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTabWidget>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

// Takes the addresses the program hands to the desktop.
class HelpUrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

namespace zk::test::HelpLinksTest_cases {

const QString kAlerts = QStringLiteral("Cameras\\Cam1\\Alerts");

// The section names a help page defines: its id and name attributes.
QSet<QString> Anchors(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression attribute(
        QStringLiteral(R"((?:\bid|\bname)\s*=\s*(['"])([^'"]+)\1)"));
    QSet<QString> anchors;
    const QString text = QString::fromUtf8(file.readAll());
    for (auto it = attribute.globalMatch(text); it.hasNext();)
        anchors << it.next().captured(2);
    return anchors;
}

// The one button of `dialog` that reads "Help".
QAbstractButton* HelpButtonOf(QWidget& dialog)
{
    QAbstractButton* found = nullptr;
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        if (button->text().remove(u'&') != QLatin1String("Help"))
            continue;
        EXPECT_EQ(found, nullptr) << dialog.windowTitle().toStdString() << ": two Help buttons";
        found = button;
    }
    return found;
}

class HelpLinksGui : public ::testing::Test {
protected:
    HelpLinksGui()
        : m_app(m_ui)
    {
        m_app.m_helpFolder = BuildPath(QStringLiteral("help"));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_catcher, "open");
    }
    ~HelpLinksGui() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        SetOptionsSheetRunner({});
    }

    // What pressing `help` opened: exactly one address, which must land on a
    // page of the help folder and on a section of it when it names one.
    void ExpectLands(QAbstractButton* help, const QString& where)
    {
        SCOPED_TRACE(where.toStdString());
        ASSERT_NE(help, nullptr) << "no Help button";
        m_catcher.urls.clear();
        help->click();
        ASSERT_EQ(m_catcher.urls.size(), 1) << "Help opened no address, or several";
        const QUrl url = m_catcher.urls.constFirst();
        const QString page = url.toLocalFile();
        ASSERT_TRUE(QFileInfo(page).isFile()) << url.toString().toStdString();
        EXPECT_EQ(QFileInfo(page).absolutePath(), QFileInfo(m_app.m_helpFolder).absoluteFilePath())
            << url.toString().toStdString();
        if (url.hasFragment()) {
            EXPECT_TRUE(Anchors(page).contains(url.fragment()))
                << url.toString().toStdString() << ": the page has no such section";
        }
    }

    void ExpectLands(QWidget& dialog)
    {
        ExpectLands(HelpButtonOf(dialog), dialog.windowTitle());
    }

    // Every page of `sheet` with Help shows the button and lands; returns
    // how many did.
    int ExpectSheetLands(CAppPropertySheet& sheet)
    {
        int helped = 0;
        for (int i = 0; i < sheet.GetPageCount(); ++i) {
            EXPECT_TRUE(sheet.SetActivePage(i)) << i;
            CAppPropertyPage* page = sheet.GetPage(i);
            const QString where = sheet.windowTitle() + QStringLiteral(" > ")
                + sheet.Tabs()->tabText(i);
            if (!page->HasHelp()) {
                EXPECT_TRUE(sheet.HelpButton()->isHidden()) << where.toStdString();
                continue;
            }
            EXPECT_FALSE(sheet.HelpButton()->isHidden())
                << where.toStdString() << ": Help hidden, its page is missing";
            ExpectLands(sheet.HelpButton(), where);
            ++helped;
        }
        return helped;
    }

    AlertDialogServices QuietAlertServices()
    {
        AlertDialogServices s;
        s.message = [](const QString&) { };
        s.telephony = [] { return std::shared_ptr<zk::Telephony>(); };
        s.messenger = [] { return std::shared_ptr<zk::InstantMessenger>(); };
        s.outputDevices = [] { return QStringList {QStringLiteral("Built-in Audio")}; };
        return s;
    }

    TempDataRoot m_root;
    FakeAppUi m_ui;
    CZorvKelmApp m_app;
    HelpUrlCatcher m_catcher;
};

TEST_F(HelpLinksGui, EverySheetPageLandsOnItsPageAndSection)
{
    CameraSheetRequest request;
    request.keyName = request.newName = QStringLiteral("Cam1");
    request.shortName = QStringLiteral("cam1");
    CCameraProps camera(request);
    camera.CreateSheet();
    EXPECT_EQ(ExpectSheetLands(camera), CCameraProps::kPageCount);

    // The options sheet as the program runs it, with its own pages.
    InstallSheetRunners();
    int optionsHelped = 0;
    WhenModal([&] {
        auto* options = dynamic_cast<CAppPropertySheet*>(QApplication::activeModalWidget());
        ASSERT_NE(options, nullptr);
        optionsHelped = ExpectSheetLands(*options);
        options->CancelButton()->click();
    });
    RunOptionsSheet(COptions::kClipsTab, nullptr);
    EXPECT_EQ(optionsHelped, COptions::kPageCount - 1); // About has no Help
}

TEST_F(HelpLinksGui, EveryDialogsHelpLandsOnItsSection)
{
    const AlertDialogServices alerts = QuietAlertServices();
    CAlertSoundDlg sound(kAlerts, nullptr, alerts);
    ExpectLands(sound);
    CAlertRunDlg run(kAlerts, nullptr, nullptr, alerts);
    ExpectLands(run);
    CAlertSmsDlg sms(kAlerts, nullptr, alerts);
    ExpectLands(sms);
    CAlertEmailDlg email(kAlerts, nullptr, nullptr, alerts);
    ExpectLands(email);
    CAlertImDlg im(kAlerts, nullptr, alerts);
    ExpectLands(im);
    CAlertPhoneDlg phone(kAlerts, nullptr, alerts);
    ExpectLands(phone);
    CAudioDeviceManager noDevices;
    CRecordMessageDlg record(nullptr, &noDevices);
    ExpectLands(record);

    CVideoFormatDlg format;
    ExpectLands(format);
    CVideoFiltersDlg filters(nullptr, QStringList());
    ExpectLands(filters);
    CTextOverlayDlg text;
    ExpectLands(text);
    CGraphicOverlayDlg graphic;
    ExpectLands(graphic);
    QImage background(640, 480, QImage::Format_RGB32);
    background.fill(Qt::darkBlue);
    COverlayLayoutDlg overlays(OverlayEditorCamera {{640, 480}, {640, 480}}, background, {});
    ExpectLands(overlays);
    std::vector<uint8_t> bits;
    CMotionMaskDlg mask(MaskEditorSource {{}, QSize(), true}, bits);
    ExpectLands(mask);
    COptsEncoder encoder(nullptr);
    ExpectLands(encoder);
}

} // namespace zk::test::HelpLinksTest_cases

#include "HelpLinksTest.moc"
