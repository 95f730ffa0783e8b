// The real program keeps its clip folders within their limits: clips left in
// New and Storage from earlier runs, and its storage thread's first pass
// about a second after the start.
#include "app/RegistryHelpers.h"
#include "platform/paths/ClipAttributes.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

namespace zk::test::clip_storage_cases {
namespace {

constexpr int64_t kDay = 86400;

class ProgramClipStorageIntegration : public ProgramFixture {
protected:
    // A clip of `bytes` bytes last written `ageSeconds` ago.
    void MakeClip(const QString& relative, int64_t ageSeconds, qint64 bytes = 20000)
    {
        // Missing parent folders are made here, so a test can name a camera folder that doesn't
        // exist yet. A failed ASSERT leaves only this helper, not the calling test.
        const QString path = m_root.file(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'c'));
        file.close();
        // The quarter second gives the time a sub-second part, so the test can tell whether a move
        // keeps the full time or only whole seconds.
        const timespec mtime {time(nullptr) - ageSeconds, 250000000};
        const timespec times[2] = {mtime, mtime};
        // The time is set after the close, because a later write would set it back to now.
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }
    bool Exists(const QString& relative) const { return QFileInfo::exists(m_root.file(relative)); }
};

TEST_F(ProgramClipStorageIntegration, OldClipsAreStoredAndRecycledAtTheFirstPass)
{
    MakeClip(QStringLiteral("New/cam1/old.zkd"), 10 * kDay);
    MakeClip(QStringLiteral("New/cam1/kept.zkd"), 10 * kDay);
    MakeClip(QStringLiteral("New/cam1/young.zkd"), 3600);
    MakeClip(QStringLiteral("Storage/cam1/ancient.zkd"), 30 * kDay);
    MakeClip(QStringLiteral("Storage/cam1/recent.zkd"), 2 * kDay);
    QDir().mkpath(m_root.file(QStringLiteral("New/empty")));
    // This clip is as old as old.zkd, 10 days, so only the read-only attribute can account for it
    // staying in New.
    ASSERT_TRUE(SetClipAttributes(
        m_root.file(QStringLiteral("New/cam1/kept.zkd")), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(
        SetClipAttributes(m_root.file(QStringLiteral("New/cam1/old.zkd")), FILE_ATTRIBUTE_ARCHIVE));
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("usebin"), 1);
    const QString dataHome = m_root.file(QStringLiteral("xdg"));

    // The trash is looked up under XDG_DATA_HOME, so the recycled clip lands inside the test's own
    // root and not in the user's trash.
    Start({QStringLiteral("XDG_DATA_HOME=") + dataHome});
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Exists(QStringLiteral("Storage/cam1/old.zkd"))
                && !Exists(QStringLiteral("Storage/cam1/ancient.zkd"));
        },
        30000));
    // The program is stopped before the remaining checks, so the folders no longer change while
    // they are read.
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    EXPECT_FALSE(Exists(QStringLiteral("New/cam1/old.zkd")));
    const QString stored = m_root.file(QStringLiteral("Storage/cam1/old.zkd"));
    struct stat st { };
    ASSERT_EQ(stat(QFile::encodeName(stored).constData(), &st), 0);
    // The clock is read again here, so the expected time is later than the one set by as long as
    // the run took: 40 s of running gives a difference of 40, within the 120 allowed.
    EXPECT_NEAR(double(st.st_mtim.tv_sec), double(time(nullptr) - 10 * kDay), 120.0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    EXPECT_EQ(GetClipAttributes(stored), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(Exists(QStringLiteral("New/cam1/kept.zkd")));
    EXPECT_TRUE(Exists(QStringLiteral("New/cam1/young.zkd")));
    EXPECT_TRUE(Exists(QStringLiteral("Storage/cam1/recent.zkd")));
    EXPECT_FALSE(Exists(QStringLiteral("New/empty")));
    EXPECT_TRUE(QFileInfo::exists(dataHome + QStringLiteral("/Trash/files/ancient.zkd")));
    QFile info(dataHome + QStringLiteral("/Trash/info/ancient.zkd.trashinfo"));
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    // The path is compared unescaped, which needs a test root without characters that a trashinfo
    // file percent-encodes, such as spaces.
    EXPECT_TRUE(info.readAll().contains(
        "Path=" + QFile::encodeName(m_root.file(QStringLiteral("Storage/cam1/ancient.zkd")))));
}

} // namespace
} // namespace zk::test::clip_storage_cases
