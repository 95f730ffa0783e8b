// The status window under a real window manager (Xvfb + openbox): with
// "alwaysontop" set it gets _NET_WM_STATE_ABOVE soon after it opens; each
// page is shot and its pixels looked at (the shots stay in the build's
// test-output folder); a double-click with xdotool on a camera row opens
// that camera's desktop window. The window runs in a child process on the
// private display; the two halves talk through files in the data root.
#include "ui/StatusSheet.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "tests/app/FakeAppUi.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutWnd.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace zk::test {
namespace {

void WriteFile(const QString& path, const QByteArray& text)
{
    QFile file(path + QStringLiteral(".tmp"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(text);
        file.close();
        QFile::rename(file.fileName(), path);
    }
}

// The child half: the sheet on two cameras (one in group "A") and three log
// records, until the parent writes "quit". "page<n>" makes page n current
// ("shown<n>" answers); on the Cameras page "row" gives the screen centre of
// camera b's row; "desktop" appears once b is in its desktop window.
TEST(StatusSheetXvfbChild, ShowsTheSheetUntilTold)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs as the child of StatusSheetXvfbIntegration";
    const QString root = qEnvironmentVariable("ZORVKELM_HOME");
    FakeAppUi ui;
    CZorvKelmApp app(ui);
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    app.m_pStatus = block.get();
    AttachMessageLog(block.get(), false, {});
    LogMessage(QStringLiteral("app"), QStringLiteral("started"), 0);
    LogMessage(QStringLiteral("cam"), QStringLiteral("slow"), 1);
    LogMessage(QStringLiteral("cam"), QStringLiteral("failed"), 2);

    CLayoutWnd layout(nullptr);
    layout.SetHostState([] { return CLayoutWnd::HostState {}; });
    layout.CreateControls();
    layout.resize(640, 480);
    const QString names[] = {QStringLiteral("a"), QStringLiteral("b")};
    for (int i = 0; i < 2; ++i) {
        const QString key = QStringLiteral("Cameras\\") + names[i];
        SetRegDword(kRegistryRoot, key, QStringLiteral("pos"), DWORD(i));
        if (i == 0)
            SetRegString(kRegistryRoot, key, QStringLiteral("A"), QStringLiteral("group"));
        auto* camera = new CCameraWnd(names[i]);
        ASSERT_TRUE(CreateCameraWindow(*camera, &layout, QRect(), names[i], true));
        camera->KillTimer(CCameraWnd::kStartTimerId);
        camera->ReadKeySettings();
        StoreShared(camera->Slot()->framesProcessed, 10u);
        layout.CameraList().push_back(camera);
    }
    layout.ScheduleGroupRebuild();
    layout.OnGroupRebuildTimer();
    CCameraWnd* b = layout.CameraList()[1];

    StatusSources sources;
    sources.layout = &layout;
    QPointer<CStatusSheet> sheet = new CStatusSheet(nullptr, sources);
    sheet->move(100, 100);
    sheet->show();
    const QString quit = root + QStringLiteral("/quit");
    QElapsedTimer clock;
    clock.start();
    bool desktop = false;
    while (!QFile::exists(quit) && clock.elapsed() < 90000 && sheet) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (int page = 0; page < 3; ++page) {
            const QString ask = root + QStringLiteral("/page%1").arg(page);
            if (!QFile::exists(ask))
                continue;
            QFile::remove(ask);
            sheet->ShowPage(page);
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 500)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (page == CStatusSheet::kCamerasPage) {
                QTableView& list = *sheet->Cameras().List();
                const QPoint centre = list.viewport()->mapToGlobal(
                    list.visualRect(sheet->Cameras().Model().index(3, 0)).center());
                WriteFile(root + QStringLiteral("/row"),
                    QByteArray::number(centre.x()) + ' ' + QByteArray::number(centre.y()));
            }
            WriteFile(root + QStringLiteral("/shown%1").arg(page), "1");
        }
        if (!desktop && b->m_bDesktopWindow) {
            desktop = true;
            WriteFile(root + QStringLiteral("/desktop"), "1");
        }
    }
    delete sheet.data();
    for (CCameraWnd* camera : layout.CameraList())
        delete camera;
    layout.CameraList().clear();
    DetachMessageLog();
    ClearLog();
}

int CountColour(const QImage& image, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF) ? 1 : 0;
    }
    return n;
}

TEST(StatusSheetXvfbIntegration, OnTopPagesAndADoubleClickOnARow)
{
    if (!XvfbSession::Available()
        || QStandardPaths::findExecutable(QStringLiteral("import")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox, xdotool, import and xprop";
    TempDataRoot root;
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    ASSERT_TRUE(
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("alwaysontop"), 1));
    ASSERT_TRUE(
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("doubleclick"), 2));
    const int child = StartSelfAsChild(
        QStringLiteral("StatusSheetXvfbChild.*"), x.ChildEnvironment(), RunAs::Self);
    ASSERT_GT(child, 0);
    const QuitFileChild quit(root.file(QStringLiteral("quit")), child);

    QByteArray window;
    ASSERT_TRUE(WaitUntil(
        [&] {
            window = x.FindWindow(QStringLiteral("^Zorv Kelm Stats$"));
            return !window.isEmpty();
        },
        30000));
    // Made topmost by a timer after it shows: the toolkit then makes the
    // window anew, under another id.
    EXPECT_TRUE(WaitUntil(
        [&] {
            window = x.FindWindow(QStringLiteral("^Zorv Kelm Stats$"));
            return !window.isEmpty()
                && x.Run(QStringLiteral("xprop"),
                    {QStringLiteral("-id"), QString::fromLatin1(window),
                        QStringLiteral("_NET_WM_STATE")})
                .value_or(QByteArray())
                .contains("_NET_WM_STATE_ABOVE");
        },
        10000))
        << "not on top";

    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    const auto shoot = [&](int page) {
        QFile::remove(root.file(QStringLiteral("shown%1").arg(page)));
        WriteFile(root.file(QStringLiteral("page%1").arg(page)), "1");
        EXPECT_TRUE(WaitUntil(
            [&] { return QFile::exists(root.file(QStringLiteral("shown%1").arg(page))); }, 15000));
        const QString shot = folder + QStringLiteral("/status-page%1.png").arg(page);
        QFile::remove(shot);
        x.Run(QStringLiteral("import"),
            {QStringLiteral("-window"), QString::fromLatin1(window), shot}, 15000);
        return QImage(shot);
    };
    // Messages: the error icon's red; Cameras: the group rows' colour;
    // Connections (empty): neither.
    const QImage messages = shoot(0);
    ASSERT_FALSE(messages.isNull());
    EXPECT_GT(CountColour(messages, qRgb(0xD0, 0x20, 0x20)), 10);
    EXPECT_EQ(CountColour(messages, qRgb(110, 141, 153)), 0);
    const QImage connections = shoot(2);
    ASSERT_FALSE(connections.isNull());
    EXPECT_EQ(CountColour(connections, qRgb(110, 141, 153)), 0);
    EXPECT_EQ(CountColour(connections, qRgb(0xD0, 0x20, 0x20)), 0);
    const QImage cameras = shoot(1);
    ASSERT_FALSE(cameras.isNull());
    EXPECT_GT(CountColour(cameras, qRgb(110, 141, 153)), 200);

    // A double-click on camera b's row: its desktop window.
    QFile rowFile(root.file(QStringLiteral("row")));
    ASSERT_TRUE(rowFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> row = rowFile.readAll().split(' ');
    ASSERT_EQ(row.size(), 2);
    x.Xdotool(
        {QStringLiteral("mousemove"), QString::fromLatin1(row[0]), QString::fromLatin1(row[1])});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
        QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    EXPECT_TRUE(
        WaitUntil([&] { return QFile::exists(root.file(QStringLiteral("desktop"))); }, 10000))
        << "no desktop window";
}

} // namespace
} // namespace zk::test
