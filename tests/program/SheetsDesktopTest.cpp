// The real program on a desktop (Xvfb with a window manager), driven with
// real input: the options sheet (from the main window's Options button) and
// a new camera's sheet (a right-click on the empty layout) open at the size
// of their largest page, with every tab in one row, and keep that size while
// each page is shown in turn. Both are photographed at their opening size
// (options-sheet-open.png, camera-sheet-open.png in the build's test-output
// folder). Help there and on the main window opens a page that exists. The
// start says once of each optional library that it is absent.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

namespace zk::test::sheets_desktop_cases {
namespace {

class ProgramSheetsDesktopIntegration : public ProgramFixture {
protected:
    // Shows each page of `sheet` in turn (ctrl+Tab) and expects its inside
    // to keep `opened`.
    void ExpectSizeKept(XvfbSession& x, const QByteArray& sheet, int pages, const QRect& opened)
    {
        for (int page = 1; page < pages; ++page) {
            SendKeys(x, sheet, {QStringLiteral("ctrl+Tab")});
            QThread::msleep(300);
            EXPECT_EQ(ClientArea(x, sheet).size(), opened.size()) << "page " << page;
        }
    }
};

TEST_F(ProgramSheetsDesktopIntegration, SheetsOpenAtTheirLargestPageWithEveryTabInARow)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    // The desktop's opener (xdg-open, the first one Qt looks for) stands in
    // as a spy that notes each address it is given.
    QTemporaryDir spyDir;
    ASSERT_TRUE(spyDir.isValid());
    const QString spyLog = spyDir.filePath(QStringLiteral("opened.txt"));
    {
        QFile spy(spyDir.filePath(QStringLiteral("xdg-open")));
        ASSERT_TRUE(spy.open(QIODevice::WriteOnly));
        spy.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + spyLog.toUtf8() + "\"\n");
        spy.close();
        spy.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display(),
              QStringLiteral("PATH=") + spyDir.path() + u':' + qEnvironmentVariable("PATH")}
        + X11SanitizerEnvironment());
    const QByteArray frame = FindWindow(x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    QThread::msleep(1500);
    // Each address the spy was given, once it has one more than `count`.
    const auto openedAddresses = [&](int count) {
        QStringList lines;
        WaitUntil(
            [&] {
                QFile file(spyLog);
                lines = file.open(QIODevice::ReadOnly)
                    ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                    : QStringList();
                return lines.size() > count;
            },
            15000);
        return lines;
    };
    const QRect screen(0, 0, 1280, 1024);

    // The Options button: 50 x 56 at 62, 20 of the main window's inside.
    const QRect inside = ClientArea(x, frame);
    x.Xdotool({QStringLiteral("mousemove"), QString::number(inside.x() + 87),
        QString::number(inside.y() + 48), QStringLiteral("click"), QStringLiteral("1")});
    const QByteArray options = FindWindow(x, QStringLiteral("^Zorv Kelm Options$"), 20000);
    ASSERT_FALSE(options.isEmpty()) << LogText().right(1500).toStdString();
    QThread::msleep(1000);
    Screenshot(x, QStringLiteral("options-sheet-open"));
    const QRect opened = ClientArea(x, options);
    // Ten tabs in one row need far more than the old 294 x 284; the sheet
    // stays on the screen.
    EXPECT_GE(opened.width(), 700) << opened.width() << " x " << opened.height();
    EXPECT_GE(opened.height(), 350) << opened.width() << " x " << opened.height();
    EXPECT_TRUE(screen.contains(opened));
    ExpectSizeKept(x, options, 10, opened);
    // Help on the last page ("FTP servers") opens a page that exists.
    SendKeys(x, options, {QStringLiteral("alt+h")});
    QStringList addresses = openedAddresses(0);
    ASSERT_EQ(addresses.size(), 1) << LogText().right(1500).toStdString();
    const QUrl page(addresses[0]);
    EXPECT_TRUE(QFileInfo(page.toLocalFile()).isFile()) << addresses[0].toStdString();
    EXPECT_EQ(page.fileName(), QStringLiteral("options.htm"));
    EXPECT_EQ(page.fragment(), QStringLiteral("ftp"));
    // ... and the page has that section.
    QFile helpPage(page.toLocalFile());
    ASSERT_TRUE(helpPage.open(QIODevice::ReadOnly));
    EXPECT_TRUE(helpPage.readAll().contains("id='ftp'")) << page.toLocalFile().toStdString();
    SendKeys(x, options, {QStringLiteral("Escape")});
    ASSERT_TRUE(WaitUntil(
        [&] { return FindWindow(x, QStringLiteral("^Zorv Kelm Options$"), 0).isEmpty(); },
        10000));
    QThread::msleep(500);

    // A new camera's sheet: eleven tabs in one row.
    RightClickLayout(x, frame);
    const QByteArray camera = FindWindow(x, QStringLiteral("^New camera$"), 20000);
    ASSERT_FALSE(camera.isEmpty()) << LogText().right(1500).toStdString();
    QThread::msleep(1000);
    Screenshot(x, QStringLiteral("camera-sheet-open"));
    const QRect cameraOpened = ClientArea(x, camera);
    EXPECT_GE(cameraOpened.width(), 600)
        << cameraOpened.width() << " x " << cameraOpened.height();
    EXPECT_TRUE(screen.contains(cameraOpened));
    ExpectSizeKept(x, camera, 11, cameraOpened);
    SendKeys(x, camera, {QStringLiteral("Escape")});
    QThread::msleep(500);

    // The main window's Help button (at 386, 20): the welcome page.
    x.Xdotool({QStringLiteral("mousemove"), QString::number(inside.x() + 411),
        QString::number(inside.y() + 48), QStringLiteral("click"), QStringLiteral("1")});
    addresses = openedAddresses(1);
    ASSERT_EQ(addresses.size(), 2);
    EXPECT_TRUE(QFileInfo(QUrl(addresses[1]).toLocalFile()).isFile()) << addresses[1].toStdString();

    const ProgramResult end = Terminate(60000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // The libraries a user supplies, none of them here: each said once.
    const QString log = LogText();
    for (const char* file : {"libSeaMAX.so not found", "libDS40xxSDK.so not found",
             "libPVPROP143N.so not found"})
        EXPECT_EQ(log.count(QLatin1String(file)), 1) << file << "\n" << log.right(2000).toStdString();
}

} // namespace
} // namespace zk::test::sheets_desktop_cases
