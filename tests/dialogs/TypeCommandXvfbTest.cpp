// The key capture dialog under a real window system (Xvfb + openbox), typed
// into with xdotool: Alt alone and Shift alone capture nothing, "alt+F5"
// is taken as F5 (0x74) with FVIRTKEY and FALT. The dialog runs in a child
// process on the private display.
#include "dialogs/CAccelEntryDlg.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// The child half: shows the capture dialog until it takes a key (written to
// "captured" as "flags key") or "quit" appears.
TEST(TypeCommandXvfbChild, CapturesTheNextKey)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs as the child of TypeCommandXvfbIntegration";
    const QString root = qEnvironmentVariable("ZORVKELM_HOME");
    CTypeCommandDlg dialog;
    dialog.move(40, 40);
    dialog.show();
    QElapsedTimer clock;
    clock.start();
    while (dialog.isVisible() && !QFile::exists(root + QStringLiteral("/quit"))
        && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (dialog.result() != QDialog::Accepted)
        return;
    QFile out(root + QStringLiteral("/captured.tmp"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QStringLiteral("%1 %2").arg(dialog.Flags()).arg(dialog.VirtualKey()).toUtf8());
    out.close();
    QFile::rename(root + QStringLiteral("/captured.tmp"), root + QStringLiteral("/captured"));
}

TEST(TypeCommandXvfbIntegration, AltF5TypedIsCaptured)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    TempDataRoot root;
    XvfbSession x;
    ASSERT_TRUE(x.Start(QStringLiteral("800x600"))) << x.Error().toStdString();
    const int child = StartSelfAsChild(
        QStringLiteral("TypeCommandXvfbChild.*"), x.ChildEnvironment(), RunAs::Self);
    ASSERT_GT(child, 0);
    const QuitFileChild quit(root.file(QStringLiteral("quit")), child);
    QByteArray window;
    ASSERT_TRUE(WaitUntil(
        [&] {
            window = x.FindWindow(QStringLiteral("Type a command"));
            return !window.isEmpty();
        },
        30000));
    ASSERT_TRUE(x.Xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(window)}));
    QThread::msleep(200);
    const QString captured = root.file(QStringLiteral("captured"));
    for (const char* alone : {"alt", "shift"}) {
        ASSERT_TRUE(x.Xdotool({QStringLiteral("key"), QString::fromLatin1(alone)}));
        QThread::msleep(200);
        EXPECT_FALSE(QFile::exists(captured)) << alone << " alone was captured";
    }
    ASSERT_TRUE(x.Xdotool({QStringLiteral("key"), QStringLiteral("alt+F5")}));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(captured); }, 20000));
    QFile file(captured);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("17 116")) << "FVIRTKEY | FALT and F5";
}

} // namespace
} // namespace zk::test
