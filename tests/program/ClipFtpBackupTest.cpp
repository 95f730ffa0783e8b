// The real program backs up a clip of New to an FTP server profile: the
// storage pass queues it, the backup thread uploads it under a temporary name
// into the configured folder and clears its archive attribute.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "platform/paths/ClipAttributes.h"
#include "tests/peers/FtpServer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <csignal>

namespace zk::test::clip_ftp_backup_cases {
namespace {

QByteArray Sha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

class ProgramClipFtpBackupIntegration : public ProgramFixture { };

// Whether `clip` lost its archive bit and its copy `sent` reached the
// server within `timeoutMs`.
bool BackedUp(const QString& clip, const QString& sent, int timeoutMs)
{
    return WaitUntil(
        [&] {
            return GetClipAttributes(clip).value_or(0) == FILE_ATTRIBUTE_NORMAL
                && QFile::exists(sent);
        },
        timeoutMs);
}

TEST_F(ProgramClipFtpBackupIntegration, ArchiveClipOfNewGoesUpAndLosesItsArchiveBit)
{
    // Profiles have no port: the server must be on the FTP port itself.
    const QString ftpRoot = m_root.file(QStringLiteral("ftp"));
    QDir().mkpath(ftpRoot + QStringLiteral("/web/clips"));
    const QString password = QStringLiteral("p@:/w#rd");
    FtpServer server(ftpRoot, m_root.file(QStringLiteral("ftp.log")),
        {{QStringLiteral("u"), password, QStringLiteral("elradfmw")}}, 0, 21);
    if (!server.Start())
        GTEST_SKIP() << "port 21 on loopback is not available";

    const QString clip = m_root.file(QStringLiteral("New/cam1/a b.zkd"));
    QDir().mkpath(m_root.file(QStringLiteral("New/cam1")));
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < 200; ++i)
        file.write(QByteArray(1000, char('a' + i % 26)));
    file.close();
    ASSERT_TRUE(SetClipAttributes(clip, FILE_ATTRIBUTE_ARCHIVE));

    const QString profile = QStringLiteral("server\\ftp\\backup");
    SetRegString(kRegistryRoot, profile, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
    SetRegString(kRegistryRoot, profile, QStringLiteral("u"), QStringLiteral("user"));
    SetRegString(kRegistryRoot, profile, Base64Encode(password), QStringLiteral("password"));
    SetRegString(kRegistryRoot, profile, QStringLiteral("/web/"), QStringLiteral("folder"));
    const QString clips = QStringLiteral("clips");
    SetRegDword(kRegistryRoot, clips, QStringLiteral("ftpbackup"), 1);
    SetRegString(kRegistryRoot, clips, QStringLiteral("backup"), QStringLiteral("ftpserver"));
    SetRegString(kRegistryRoot, clips, QStringLiteral("clips"), QStringLiteral("ftpfolder"));

    Start();
    const QString sent = ftpRoot + QStringLiteral("/web/clips/a b.zkd");
    EXPECT_TRUE(BackedUp(clip, sent, 60000));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_EQ(Sha256(sent), Sha256(clip));
    EXPECT_TRUE(server.Wire({QStringLiteral("RNFR"), QStringLiteral("RNTO")})
        == QStringList({QStringLiteral("RNFR temp_a b.zkd"), QStringLiteral("RNTO a b.zkd")}));
    EXPECT_FALSE(end.errorOutput.contains(password));
}

// A clip of New with the archive attribute, `bytes` long.
void WriteArchiveClip(const QString& clip, int bytes)
{
    QDir().mkpath(clip.left(clip.lastIndexOf(u'/')));
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < bytes / 1000; ++i)
        file.write(QByteArray(1000, char('a' + i % 26)));
    file.close();
    ASSERT_TRUE(SetClipAttributes(clip, FILE_ATTRIBUTE_ARCHIVE));
}

// The profile "backup" for user u at 127.0.0.1, and clips backed up into /clips.
void ConfigureBackup(const QString& password)
{
    const QString profile = QStringLiteral("server\\ftp\\backup");
    SetRegString(kRegistryRoot, profile, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
    SetRegString(kRegistryRoot, profile, QStringLiteral("u"), QStringLiteral("user"));
    SetRegString(kRegistryRoot, profile, Base64Encode(password), QStringLiteral("password"));
    const QString clips = QStringLiteral("clips");
    SetRegDword(kRegistryRoot, clips, QStringLiteral("ftpbackup"), 1);
    SetRegString(kRegistryRoot, clips, QStringLiteral("backup"), QStringLiteral("ftpserver"));
    SetRegString(kRegistryRoot, clips, QStringLiteral("/clips"), QStringLiteral("ftpfolder"));
}

// A server that takes 10 kB a second: curl has read a 0.8 MB clip into its
// buffers within a second, the server needs most of a minute for it: far
// longer than the 30 s the backup waits for progress.
constexpr int kSlowLinkBytesPerSecond = 10 * 1000;
constexpr int kMotionClipBytes = 800 * 1000;

TEST_F(ProgramClipFtpBackupIntegration, ClipOverASlowLinkIsFinishedAndRenamed)
{
    const QString ftpRoot = m_root.file(QStringLiteral("ftp"));
    QDir().mkpath(ftpRoot + QStringLiteral("/clips"));
    FtpServer server(ftpRoot, m_root.file(QStringLiteral("ftp.log")),
        {{QStringLiteral("u"), QStringLiteral("pw"), QStringLiteral("elradfmw")}},
        kSlowLinkBytesPerSecond, 21);
    if (!server.Start())
        GTEST_SKIP() << "port 21 on loopback is not available";
    const QString clip = m_root.file(QStringLiteral("New/cam1/motion.zkd"));
    WriteArchiveClip(clip, kMotionClipBytes);
    ConfigureBackup(QStringLiteral("pw"));

    Start();
    const QString sent = ftpRoot + QStringLiteral("/clips/motion.zkd");
    EXPECT_TRUE(BackedUp(clip, sent, 150000));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_EQ(Sha256(sent), Sha256(clip));
    EXPECT_FALSE(QFile::exists(ftpRoot + QStringLiteral("/clips/temp_motion.zkd")));
    EXPECT_EQ(server.Wire({QStringLiteral("STOR"), QStringLiteral("RNTO")}),
        QStringList({QStringLiteral("STOR temp_motion.zkd"), QStringLiteral("RNTO motion.zkd")}));
}

TEST_F(ProgramClipFtpBackupIntegration, StopDuringABackupToASilentServerTakesUnderTenSeconds)
{
    const QString ftpRoot = m_root.file(QStringLiteral("ftp"));
    QDir().mkpath(ftpRoot + QStringLiteral("/clips"));
    FtpServer server(ftpRoot, m_root.file(QStringLiteral("ftp.log")),
        {{QStringLiteral("u"), QStringLiteral("pw"), QStringLiteral("elradfmw")}},
        kSlowLinkBytesPerSecond, 21);
    if (!server.Start())
        GTEST_SKIP() << "port 21 on loopback is not available";
    WriteArchiveClip(m_root.file(QStringLiteral("New/cam1/motion.zkd")), kMotionClipBytes);
    ConfigureBackup(QStringLiteral("pw"));

    Start();
    ASSERT_TRUE(WaitUntil([&] { return !server.Wire({QStringLiteral("STOR")}).isEmpty(); }, 60000));
    ASSERT_TRUE(server.Signal(SIGSTOP));
    QElapsedTimer timer;
    timer.start();
    const ProgramResult end = Terminate(20000);
    const qint64 took = timer.elapsed();
    server.Signal(SIGCONT);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_LT(took, 10000);
    RecordProperty("stop_ms", QString::number(took).toStdString());
}

} // namespace
} // namespace zk::test::clip_ftp_backup_cases
