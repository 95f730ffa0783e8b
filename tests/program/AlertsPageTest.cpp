// The real program on a desktop (Xvfb with a window manager) given a run
// alert on the camera sheet's "Alerts" page with real input: the camera's
// context menu opens the sheet, ctrl+Tab reaches the page, the run alert's
// "Configure..." opens its dialog, whose "..." picks a spy script in the
// file dialog and whose parameters get "&CAM &TYPE"; OK ticks the box, the
// sheet's OK stores it and restarts the camera. A camera whose white box
// keeps moving then triggers the motion sensor, and the alert starts the
// spy in its own folder with the camera's short name and "MOTION". Before
// the page was set, motion ran nothing.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <sys/resource.h>

namespace zk::test::alerts_page_cases {
namespace {

const QString kName = QStringLiteral("alrt");
const QString kAlerts = QStringLiteral("Cameras\\alrt\\Alerts");
// From the phone alert dialog's first control back to its Test button.
constexpr int kPhoneTestBackTabs = 4;

class ProgramAlertsPageIntegration : public ProgramFixture {
protected:
    // A camera whose box moves from its second second on, with the motion
    // sensor on at the sensitivity that sees it.
    void AddMovingCamera()
    {
        ASSERT_TRUE(AddMotionCamera(kName, 10, 2, QSize(640, 480)));
        SetRegString(kRegistryRoot, QStringLiteral("Cameras\\alrt"), QStringLiteral("al1"),
            QStringLiteral("shortname"));
    }
    // A script that writes its folder and arguments, one a line.
    QString WriteSpy()
    {
        const QString folder = m_root.file(QStringLiteral("scripts"));
        QDir().mkpath(folder);
        m_spyOut = m_root.file(QStringLiteral("spy.out"));
        const QString path = folder + QStringLiteral("/spy.sh");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            QStringLiteral("#!/bin/sh\n"
                           "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '%1.part'\n"
                           "mv '%1.part' '%1'\n")
                .arg(m_spyOut)
                .toUtf8());
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QString m_spyOut;
};

TEST_F(ProgramAlertsPageIntegration, ARunAlertSetOnThePageRunsTheProgramOnMotion)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    AddMovingCamera();
    const QString spy = WriteSpy();
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 40000)) << "no picture";

    // The context menu's "&Camera properties...", then the "Alerts" page.
    const QByteArray sheet = OpenCameraSheetPage(x, frame, QStringLiteral("^alrt$"), 7);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    Screenshot(x, QStringLiteral("alerts-page-xvfb-1-page"));

    // The page opens with the focus in the delay; the run alert's
    // "Configure..." is six controls on.
    SendKeys(x, sheet, QStringList(6, QStringLiteral("Tab")) << QStringLiteral("space"));
    const QByteArray dialog = FindWindow(x, QStringLiteral("^Configure Run Alert$"), 10000);
    ASSERT_FALSE(dialog.isEmpty()) << "no run alert dialog";
    // From the program's file name to its "...", then the file dialog.
    SendKeys(x, dialog, {QStringLiteral("Tab"), QStringLiteral("space")});
    const QByteArray picker = FindWindow(x, QStringLiteral("^Select file to execute"), 10000);
    ASSERT_FALSE(picker.isEmpty()) << "no file dialog";
    QThread::msleep(500);
    TypeText(x, picker, spy);
    SendKeys(x, picker, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil(
        [&] { return FindWindow(x, QStringLiteral("^Select file"), 0).isEmpty(); }, 10000));
    SendKeys(x, dialog, {QStringLiteral("Tab")});
    TypeText(x, dialog, QStringLiteral("&CAM &TYPE"));
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("alerts-page-xvfb-2-run-dialog"));
    SendKeys(x, dialog, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil(
        [&] { return FindWindow(x, QStringLiteral("^Configure Run Alert$"), 0).isEmpty(); },
        10000));
    // The dialog wrote its values; the box waits for the sheet's OK.
    EXPECT_EQ(GetRegString(kRegistryRoot, kAlerts, QStringLiteral("run_path"), {}), spy);
    EXPECT_EQ(GetRegString(kRegistryRoot, kAlerts, QStringLiteral("run_params"), {}),
        QStringLiteral("&CAM &TYPE"));
    EXPECT_EQ(GetRegDword(kRegistryRoot, kAlerts, QStringLiteral("run"), 0xDEAD), 0xDEADu);
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("alerts-page-xvfb-3-ticked"));
    // Motion so far ran nothing.
    EXPECT_FALSE(QFile::exists(m_spyOut));

    SendKeys(x, sheet, {QStringLiteral("Return")});
    ASSERT_TRUE(
        WaitUntil([&] { return FindWindow(x, QStringLiteral("^alrt$"), 0).isEmpty(); }, 10000))
        << "the sheet stayed open";
    EXPECT_EQ(GetRegDword(kRegistryRoot, kAlerts, QStringLiteral("run"), 0xDEAD), 1u);

    // The restarted camera's motion starts the spy.
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(m_spyOut); }, 60000)) << "no run";
    QFile out(m_spyOut);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(out.readAll()).split(u'\n', Qt::SkipEmptyParts),
        (QStringList {m_root.file(QStringLiteral("scripts")), QStringLiteral("al1"),
            QStringLiteral("MOTION")}));

    // The bound is generous: on a loaded machine the end can take a while.
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// A run alert's program, started by the real program (headless, set up as
// the page stores it) with a soft open-file limit of 1024 that the program
// raises for itself: the alert program gets 1024 back, only the standard
// descriptors (on /dev/null), none of the program's sockets, pipes or
// files, and what it prints goes nowhere the program keeps.
TEST_F(ProgramAlertsPageIntegration, ARunAlertProgramGetsTheStartedLimitsAndNoneOfTheProgramsDescriptors)
{
    AddMovingCamera();
    const QString folder = m_root.file(QStringLiteral("scripts"));
    QDir().mkpath(folder);
    m_spyOut = m_root.file(QStringLiteral("spy.out"));
    const QString spy = folder + QStringLiteral("/chatty.py");
    QFile file(spy);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Its descriptors as it starts (the listing's own is closed by the time
    // its entries are read), then a flood of output on both streams.
    file.write(QStringLiteral("#!/usr/bin/python3\n"
                              "import os, resource, sys\n"
                              "fds = {}\n"
                              "for name in os.listdir('/proc/self/fd'):\n"
                              "    try:\n"
                              "        fds[int(name)] = os.readlink('/proc/self/fd/' + name)\n"
                              "    except OSError:\n"
                              "        pass\n"
                              "out = '%1'\n"
                              "with open(out + '.part', 'w') as f:\n"
                              "    f.write('%d\\n' % resource.getrlimit(resource.RLIMIT_NOFILE)[0])\n"
                              "    for fd, target in sorted(fds.items()):\n"
                              "        f.write('%d %s\\n' % (fd, target))\n"
                              "os.rename(out + '.part', out)\n"
                              "for i in range(2000):\n"
                              "    print('chatty-alert-output', i)\n"
                              "    print('chatty-alert-error', i, file=sys.stderr)\n")
                   .arg(m_spyOut)
                   .toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    SetRegString(kRegistryRoot, kAlerts, spy, QStringLiteral("run_path"));
    SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("run"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    rlimit files {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max <= 1024)
        GTEST_SKIP() << "the hard open-file limit leaves the program nothing to raise";
    const rlim_t hard = files.rlim_max;
    m_childSetup = [hard] {
        const rlimit started {1024, hard};
        ::setrlimit(RLIMIT_NOFILE, &started);
    };
    Start({QStringLiteral("ZORVKELM_SERVICE=1")});
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(m_spyOut); }, 60000)) << "no run";
    QFile out(m_spyOut);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(out.readAll()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.takeFirst(), QStringLiteral("1024"));
    for (const QString& line : lines) {
        const QString number = line.section(u' ', 0, 0);
        const QString target = line.section(u' ', 1);
        if (number.toInt() <= 2)
            EXPECT_EQ(target, QStringLiteral("/dev/null")) << line.toStdString();
        EXPECT_FALSE(target.startsWith(QStringLiteral("socket:")) || target.startsWith(QStringLiteral("pipe:"))
            || target.startsWith(QStringLiteral("anon_inode:")) || target.contains(DataRoot()))
            << "the alert program holds the program's " << line.toStdString();
    }
    QThread::msleep(500);
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_FALSE(end.errorOutput.contains(QStringLiteral("chatty-alert")));
    EXPECT_FALSE(LogText().contains(QStringLiteral("chatty-alert")));
}

// The active window when it is a box of the program's own name other than
// the windows `behind` (the main window shares the name), waited for up to
// timeoutMs (empty when none comes).
QByteArray BoxInFrontOf(XvfbSession& x, const QList<QByteArray>& behind, int timeoutMs)
{
    QByteArray box;
    WaitUntil(
        [&] {
            const std::optional<QByteArray> active = x.Xdotool({QStringLiteral("getactivewindow")});
            if (!active || active->isEmpty() || behind.contains(*active))
                return false;
            const std::optional<QByteArray> name
                = x.Xdotool({QStringLiteral("getwindowname"), QString::fromLatin1(*active)});
            if (!name || *name != "Zorv Kelm")
                return false;
            box = *active;
            return true;
        },
        timeoutMs, 200);
    return box;
}

// On a fresh install there is no instant-message account and no SIP line:
// the IM alert's dialog opens with a box in front that says what to set up
// (the dialog unit tests read its words), and the phone alert's Test answers
// with a box too, in place of bare codes.
TEST_F(ProgramAlertsPageIntegration, WithoutAccountsTheImAndPhoneDialogsSayWhatToSetUp)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    AddMovingCamera();
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 40000)) << "no picture";
    const QByteArray sheet = OpenCameraSheetPage(x, frame, QStringLiteral("^alrt$"), 7);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";

    // The phone alert's "Configure..." is four controls on from the delay;
    // in its dialog Test is the control before the dialog's buttons.
    SendKeys(x, sheet, QStringList(4, QStringLiteral("Tab")) << QStringLiteral("space"));
    const QByteArray phone = FindWindow(x, QStringLiteral("^Configure Phone Alert$"), 10000);
    ASSERT_FALSE(phone.isEmpty()) << "no phone alert dialog";
    QThread::msleep(500);
    Screenshot(x, QStringLiteral("alert-phone-dialog"));
    SendKeys(x, phone,
        QStringList(kPhoneTestBackTabs, QStringLiteral("shift+Tab")) << QStringLiteral("space"));
    const QByteArray phoneBox = BoxInFrontOf(x, {frame, sheet, phone}, 10000);
    ASSERT_FALSE(phoneBox.isEmpty()) << "Test showed no box";
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("alert-phone-test"));
    SendKeys(x, phoneBox, {QStringLiteral("Return")});
    SendKeys(x, phone, {QStringLiteral("Escape")});
    ASSERT_TRUE(WaitUntil(
        [&] { return FindWindow(x, QStringLiteral("^Configure Phone Alert$"), 0).isEmpty(); },
        10000));

    // The focus is back on the phone alert's "Configure..."; the IM alert's
    // is eight controls on.
    SendKeys(x, sheet, QStringList(8, QStringLiteral("Tab")) << QStringLiteral("space"));
    const QByteArray imBox = BoxInFrontOf(x, {frame, sheet}, 10000);
    ASSERT_FALSE(imBox.isEmpty()) << "the IM alert dialog showed no box";
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("alert-im-open"));
    SendKeys(x, imBox, {QStringLiteral("Return")});
    const QByteArray im = FindWindow(x, QStringLiteral("^Configure IM Alert$"), 10000);
    ASSERT_FALSE(im.isEmpty()) << "no IM alert dialog";
    QThread::msleep(500);
    Screenshot(x, QStringLiteral("alert-im-dialog"));
    SendKeys(x, im, {QStringLiteral("Escape")});
    SendKeys(x, sheet, {QStringLiteral("Escape")});

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::alerts_page_cases
