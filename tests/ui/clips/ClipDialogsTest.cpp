// The copy through a temporary, the copy progress dialog, the text prompt and
// the clip mail with a stand-in mail program.
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FileOps.h"
#include "res/strings/StringTable.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"
#include "ui/AddTextDlg.h"
#include "ui/ClipMail.h"
#include "ui/CopyProgressDlg.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace zk;

namespace {

// Runs file copies, the copy dialog, the text prompt and the mail hand-over against real files,
// pipes and processes in a temporary root. The copy tests share one target in an otherwise empty
// folder, so listing that folder reveals any temporary left behind. Faults and byte counts are
// injected through the process-wide hooks of detail::SetFileOpsFaults. Endless copies read from a
// FIFO whose feeder thread must be joined once the reader is gone. The mail tests replace PATH so
// that their own script is the program found.
QByteArray Read(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened gives a marker instead of an empty array, so a lost file is not
    // mistaken for an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A failed ASSERT leaves only this helper, not the test that called it; the test goes on with the
// failure recorded.
void Write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Files of the folder, hidden ones included.
QStringList Listing(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// The dialogs run (shown, timers, exec) without painting: Qt's raster
// engine hands parts of its fills to its thread pool under Qt's own futex
// locks, which the thread sanitizer run cannot see.
void Unpainted(QWidget& widget)
{
    widget.setUpdatesEnabled(false);
}

class ClipDialogs : public ::testing::Test {
protected:
    // The feeder writes on after its reader has closed the FIFO. With SIGPIPE ignored that write
    // returns an error and ends the loop, instead of killing the test process.
    ClipDialogs() { std::signal(SIGPIPE, SIG_IGN); }
    // The hooks outlive a test and may hold lambdas that refer to its locals, so they are cleared
    // before the next test copies anything.
    ~ClipDialogs() override { detail::ClearFileOpsFaults(); }

    // A FIFO fed by a thread in 64 KiB writes until its reader goes away.
    QString StartFifo()
    {
        const QString fifo = root.file(QStringLiteral("feed.zkd"));
        EXPECT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        m_feeder = std::thread([fifo] {
            // Opening a FIFO for writing blocks until someone opens it for reading, so the thread
            // stays here until the copy starts.
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
            std::vector<char> chunk(64 << 10, 'f');
            // The pause of 2 ms after each 64 KiB keeps the feed near 32 MiB a second at most. The
            // stream has no end of its own, so a copy from it is still running when a test
            // interrupts it.
            while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0)
                ::usleep(2000);
            if (fd >= 0)
                ::close(fd);
        });
        return fifo;
    }
    // Call this after the reader has gone, or the join waits for a feeder that is still writing.
    // It must run before the fixture ends, because destroying a joinable std::thread terminates
    // the process.
    void JoinFifo()
    {
        if (m_feeder.joinable())
            m_feeder.join();
    }

    // Declared first because target takes its path from it.
    test::TempDataRoot root;
    QString target = root.file(QStringLiteral("out/a.zkd"));
    QStringList errors;
    std::function<void(const QString&)> error = [this](const QString& t) { errors << t; };
    std::thread m_feeder;

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("out")))); }
};

TEST_F(ClipDialogs, CopyReplacesTheTargetOnlyWhenCompleteKeepingTimeAndWord)
{
    const QString source = root.file(QStringLiteral("src.zkd"));
    // Three full steps and five bytes, so the copy needs at least four steps and ends on a partial
    // one.
    QByteArray data(3 * int(kCopyStepBytes) + 5, 'a');
    data[17] = 'z';
    Write(source, data);
    ASSERT_TRUE(SetClipAttributes(source, FILE_ATTRIBUTE_ARCHIVE));
    const timespec when {1'600'000'000, 123'000'000};
    const timespec times[2] = {when, when};
    // Set last, since writing the file changes its modification time. The nanosecond part catches
    // a copy that keeps whole seconds only.
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);
    Write(target, "old");

    std::vector<uint64_t> steps;
    // The callback gets the running total, not the size of the step, and its return value decides
    // whether the copy goes on.
    ASSERT_TRUE(CopyFileWithProgress(source, target, [&](uint64_t done, uint64_t total) {
        EXPECT_EQ(total, uint64_t(data.size()));
        steps.push_back(done);
        return true;
    }));
    EXPECT_EQ(Read(target), data);
    EXPECT_EQ(steps.back(), uint64_t(data.size()));
    EXPECT_GE(steps.size(), 4u);
    // The subtraction is unsigned, so a total that went backwards would wrap to a huge value and
    // fail here as well.
    for (size_t i = 1; i < steps.size(); ++i)
        EXPECT_LE(steps[i] - steps[i - 1], kCopyStepBytes);
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
    EXPECT_EQ(GetClipAttributes(target), FILE_ATTRIBUTE_ARCHIVE);
    // Hidden files are listed too, so a leftover temporary would appear beside a.zkd.
    EXPECT_EQ(Listing(root.file(QStringLiteral("out"))), QStringList {QStringLiteral("a.zkd")});

    // Cancelled, failed, or onto a protected target: the target stays.
    Write(target, "old");
    EXPECT_FALSE(CopyFileWithProgress(source, target, [](uint64_t, uint64_t) { return false; }));
    // errno carries the reason for a false result and must be read before another call can change
    // it.
    EXPECT_EQ(errno, ECANCELED);
    // Fails three bytes into the second step, when part of the data has already been copied.
    detail::SetFileOpsFaults({.failAfterBytes = kCopyStepBytes + 3, .failErrno = ENOSPC});
    EXPECT_FALSE(CopyFileWithProgress(source, target, {}));
    EXPECT_EQ(errno, ENOSPC);
    // Cleared first, so that the next refusal comes from the read-only attribute and not from the
    // injected error.
    detail::ClearFileOpsFaults();
    ASSERT_TRUE(SetClipAttributes(target, FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(CopyFileWithProgress(source, target, {}));
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(Listing(root.file(QStringLiteral("out"))), QStringList {QStringLiteral("a.zkd")});
}

TEST_F(ClipDialogs, ProgressReachesTheEndOf64MiB)
{
    const QString source = root.file(QStringLiteral("big.zkd"));
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Growing an empty file sets its size without writing 64 MiB of data.
        ASSERT_TRUE(f.resize(qint64(64) << 20));
    }
    CCopyProgressDlg dialog(source, target, nullptr, error);
    Unpainted(dialog);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("438"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Copying..."));
    EXPECT_EQ(dialog.Progress()->objectName(), QStringLiteral("1007"));
    // The bar counts in 10,000ths of the file, not in bytes. 67,108,864 bytes times 10,000 does
    // not fit 32 bits, so scaling by such a product needs 64-bit arithmetic.
    EXPECT_EQ(dialog.Progress()->maximum(), 10000);
    // exec returns by itself once the copy is complete; nothing clicks a button here.
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.Progress()->value(), 10000);
    EXPECT_EQ(QFileInfo(target).size(), qint64(64) << 20);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ClipDialogs, CancelHalfWayLeavesNoTemporary)
{
    const QString fifo = StartFifo();
    Write(target, "old");
    CCopyProgressDlg dialog(fifo, target, nullptr, error);
    Unpainted(dialog);
    // Atomic because the hook writes it from the copy thread while the timer reads it in the
    // dialog's thread.
    std::atomic<uint64_t> copied {0};
    detail::SetFileOpsFaults({.onCopied = [&](uint64_t n) { copied = n; }});
    // exec blocks this function but runs an event loop, so a timer can still press Cancel from
    // inside it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (copied > (1 << 20))
            dialog.CancelButton()->click();
    });
    poll.start(20);
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    JoinFifo();
    // A cancel is the user's own choice and must not bring up the copy error.
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(Read(target), "old");
    EXPECT_EQ(Listing(root.file(QStringLiteral("out"))), QStringList {QStringLiteral("a.zkd")});
}

TEST_F(ClipDialogs, FailuresShowTheCopyMessageAndKeepTheTarget)
{
    const QString source = root.file(QStringLiteral("src.zkd"));
    Write(source, QByteArray(4 << 20, 's'));
    Write(target, "old");
    // The source has 4 MiB and the fault strikes after 1 MiB, so the first round breaks off in the
    // middle of the copy.
    detail::SetFileOpsFaults({.failAfterBytes = 1 << 20, .failErrno = ENOSPC});
    // Three ways to fail: an error while copying, a missing source and a folder as source. Each
    // must give the same message exactly once and leave the old target.
    for (const QString& from : {source, root.file(QStringLiteral("gone.zkd")), root.path()}) {
        errors.clear();
        CCopyProgressDlg dialog(from, target, nullptr, error);
        Unpainted(dialog);
        EXPECT_EQ(dialog.exec(), QDialog::Rejected) << from.toStdString();
        EXPECT_EQ(errors, QStringList {LoadString(CCopyProgressDlg::kCopyFailed)});
        EXPECT_EQ(Read(target), "old");
        EXPECT_EQ(Listing(root.file(QStringLiteral("out"))), QStringList {QStringLiteral("a.zkd")});
    }
}

TEST_F(ClipDialogs, DestroyingTheDialogMidCopyEndsItsThread)
{
    const QString fifo = StartFifo();
    // Declared before the dialog, so it still exists while the copy thread is being stopped.
    std::atomic<uint64_t> copied {0};
    detail::SetFileOpsFaults({.onCopied = [&](uint64_t n) { copied = n; }});
    auto dialog = std::make_unique<CCopyProgressDlg>(fifo, target, nullptr, error);
    Unpainted(*dialog);
    // Shown without exec, so the dialog can be destroyed from here while its copy is running.
    dialog->show();
    ASSERT_TRUE(test::WaitUntil([&] { return copied > 0; }));
    dialog.reset(); // joins the copy thread
    JoinFifo();
    // No target was written beforehand, so after the broken-off copy the folder must be completely
    // empty.
    EXPECT_TRUE(Listing(root.file(QStringLiteral("out"))).isEmpty());
}

TEST(ClipTextPrompt, StartsAfterTheCharacterAndReturnsTheLine)
{
    CAddTextDlg dialog(u'x');
    EXPECT_EQ(dialog.objectName(), QStringLiteral("313"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Add text..."));
    EXPECT_EQ(dialog.Edit()->objectName(), QStringLiteral("1063"));
    dialog.show();
    // Lets the pending show and focus events run before the caret is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.Edit()->cursorPosition(), 1);
    // Selected text would be replaced by the next key, and the character the prompt was opened
    // with would be lost.
    EXPECT_FALSE(dialog.Edit()->hasSelectedText());
    EXPECT_EQ(dialog.focusWidget(), dialog.Edit());
    QTest::keyClicks(dialog.Edit(), QStringLiteral("yz"));
    // Typing y and z behind x gives xyz; a w typed at the front then makes wxyz, so Text has to
    // return the whole line as edited.
    dialog.Edit()->setCursorPosition(0);
    QTest::keyClicks(dialog.Edit(), QStringLiteral("w"));
    dialog.accept();
    EXPECT_EQ(dialog.Text(), QStringLiteral("wxyz"));
}

// Puts a script named xdg-email into a folder that is the whole PATH, so SendClipByMapi finds this
// program or none.
class ClipMail : public ::testing::Test {
protected:
    // A stand-in mail program that records its arguments, NUL-separated, and
    // exits with $STUB_EXIT.
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(bin));
        // Each argument is followed by a NUL, which no argument can contain, so spaces and line
        // breaks survive the recording. The file is appended to, so a second run in the same test
        // would add to the first.
        Write(bin + QStringLiteral("/xdg-email"),
            "#!/bin/sh\ncd \"$STUB_DIR\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >>args; done\n"
            "exit ${STUB_EXIT:-0}\n");
        // The script needs the execute bit to be started as a program.
        ASSERT_TRUE(QFile::setPermissions(bin + QStringLiteral("/xdg-email"),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    QStringList Arguments()
    {
        QStringList out
            = QString::fromUtf8(Read(root.file(QStringLiteral("args")))).split(QChar(0));
        // The NUL after the last argument leaves an empty string at the end of the split, which is
        // dropped here.
        out.removeLast();
        return out;
    }
    bool Send(const QStringList& paths)
    {
        ClipMailMessage message;
        message.subject = QStringLiteral("Clips");
        message.attachments = paths;
        return SendClipByMapi(message, [this](const QString& t) { shown << t; });
    }

    test::TempDataRoot root;
    QString bin = root.file(QStringLiteral("bin"));
    // Only the stand-in: with it gone no mail program is found.
    test::ScopedEnv path {"PATH", bin};
    test::ScopedEnv dir {"STUB_DIR", root.path()};
    QStringList shown;
};

TEST_F(ClipMail, SubjectThenEachPathAsOneArgument)
{
    // The space and the semicolon would show up as extra or broken arguments if the command passed
    // through a shell as one line.
    const QString odd = root.file(QStringLiteral("a b; touch x.zkd"));
    // Neither path exists on disk; the script records just the strings. Accents and a
    // 300-character name check that they arrive whole.
    const QString accented = root.file(
        QStringLiteral("Kamera \u00e9t\u00e9/") + QString(300, u'n') + QStringLiteral(".zkd"));
    EXPECT_TRUE(Send({odd, accented}));
    EXPECT_EQ(Arguments(),
        (QStringList {QStringLiteral("--subject"), QStringLiteral("Clips"),
            QStringLiteral("--attach"), odd, QStringLiteral("--attach"), accented}));
    EXPECT_FALSE(QFile::exists(root.file(QStringLiteral("x.zkd"))));
    EXPECT_FALSE(QFile::exists(root.file(QStringLiteral("x"))));
    EXPECT_TRUE(shown.isEmpty());
}

// Each of xdg-email's failures is told by what it means, with its code.
TEST_F(ClipMail, ExitCodesAndAMissingProgram)
{
    const QString head
        = QStringLiteral("The desktop's mail program (xdg-email) did not take the clips: ");
    // Codes 2 to 5 have wordings of their own; 9 stands for the rest, which get the general one.
    const struct {
        const char* exit;
        const char* reason;
    } cases[] = {
        {"2", "a clip file does not exist (exit code 2)."},
        {"3", "no mail program is set up on the desktop (exit code 3)."},
        {"4", "the mail program failed (exit code 4)."},
        {"5", "a clip file cannot be read (exit code 5)."},
        {"9", "it failed (exit code 9)."},
    };
    for (const auto& c : cases) {
        shown.clear();
        // Lives for one round of the loop, so each run of the script sees its own row's exit code.
        test::ScopedEnv fail {"STUB_EXIT", c.exit};
        EXPECT_FALSE(Send({QStringLiteral("/c/a.zkd")}));
        EXPECT_EQ(shown, QStringList {head + QLatin1String(c.reason)}) << c.exit;
    }
    // -1 stands for a program that did not exit normally, so the text carries no exit code.
    EXPECT_EQ(MailFailedText(-1), head + QStringLiteral("it ended abnormally."));
    for (const QString& text : shown)
        EXPECT_FALSE(text.contains(QStringLiteral("MAPI")));
    // With the script removed PATH leads to no mail program, which has a message of its own
    // instead of an exit code.
    ASSERT_TRUE(QFile::remove(bin + QStringLiteral("/xdg-email")));
    shown.clear();
    EXPECT_FALSE(Send({QStringLiteral("/c/a.zkd")}));
    EXPECT_EQ(shown, QStringList {kMailLibraryMissing});
}

TEST_F(ClipMail, AComposerStillOpenAfterTheWaitCountsAsHandedOver)
{
    // Rewriting the file keeps the execute permission given in SetUp. The full path to sleep is
    // needed because PATH holds only the script's folder.
    Write(bin + QStringLiteral("/xdg-email"), "#!/bin/sh\n/bin/sleep 1\nexit 4\n");
    ClipMailMessage message;
    message.subject = QStringLiteral("Clips");
    // The wait is 100 ms and the script sleeps for a second, so the call returns true before exit
    // code 4 exists, and that later failure is not reported.
    EXPECT_TRUE(SendClipByMapi(
        message, [this](const QString& t) { shown << t; }, std::chrono::milliseconds(100)));
    EXPECT_TRUE(shown.isEmpty());
    // The program runs on; its process object goes when it ends.
    test::Pump(3000);
}

} // namespace
