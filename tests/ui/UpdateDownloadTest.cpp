// The update downloader against the scripted HTTP server of tests/peers on
// loopback: whole bodies, bodies without or beyond their length, a cancel
// during a slow body, and a link planted where the file goes.
#include "ui/UpdateDownload.h"

#include "app/RegistryHelpers.h"
#include "platform/errors/Errors.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using zk::test::ScriptServer;

// Downloads from a local scripted server into a temporary folder and compares the reported
// progress with what lies on disk. The fixture starts the server and stores its host in the
// settings, while each test passes the port to its own downloader. Start only begins a transfer;
// its outcome is read by polling GetProgress through Read and Finish. Pattern rebuilds the bytes
// the server is expected to send, so content is compared as well as length.
QByteArray Pattern(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    // The period 251 is prime, so a lost or repeated power-of-two block shifts the bytes visibly:
    // byte 4096 is 80, not 0 again. The loop writes every byte, which the uninitialized array
    // needs.
    for (int i = 0; i < size; ++i)
        out[i] = char(i % 251);
    return out;
}

class UpdateDownloadIntegration : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can rely on the folder,
    // the server and the host setting.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.Start()) << server.Error().toStdString();
        ASSERT_TRUE(SetRegString(kRegistryRoot, QStringLiteral("Options"),
            QStringLiteral("127.0.0.1"), QStringLiteral("updatehost")));
    }

    // Starts out as running, so a status that was never filled in cannot pass for a finished
    // download.
    struct Progress {
        uint32_t received = 0;
        int status = CUpdateDownload::kRunning;
        uint32_t total = 0;
    };

    static Progress Read(CUpdateDownload& d)
    {
        Progress p;
        d.GetProgress(p.received, p.status, p.total);
        return p;
    }

    // Polls until the download left the running state (a generous bound).
    static Progress Finish(CUpdateDownload& d)
    {
        // When the minute runs out the result still says kRunning, and the caller's check of the
        // status then fails instead of the test hanging.
        QDeadlineTimer deadline(60000);
        Progress p = Read(d);
        while (p.status == CUpdateDownload::kRunning && !deadline.hasExpired()) {
            QThread::msleep(5);
            p = Read(d);
        }
        return p;
    }

    zk::test::TempDataRoot root;
    // Must stay ahead of target and server, whose initializers take paths from it. Members are
    // destroyed in reverse, so the server goes before its folder.
    QTemporaryDir dir;
    QString target = dir.filePath(QStringLiteral("zk_update.exe"));
    ScriptServer server {dir.filePath(QStringLiteral("server.log"))};
};

TEST_F(UpdateDownloadIntegration, WholeBodyIntoANewPrivateFile)
{
    CHttpUpdateDownload download(server.Port());
    // An object that was never started already reports kFinished. That status alone proves
    // nothing, so the counters and the content are checked too.
    EXPECT_EQ(Read(download).status, CUpdateDownload::kFinished);
    const int size = 100000; // several pieces and a part
    ASSERT_TRUE(download.Start(QStringLiteral("/body?size=%1").arg(size), target));
    const Progress p = Finish(download);
    EXPECT_EQ(p.status, CUpdateDownload::kFinished);
    EXPECT_EQ(p.received, uint32_t(size));
    EXPECT_EQ(p.total, uint32_t(size));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), Pattern(size));
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of these
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto seen = server.Requests();
    // The whole body has to come from a single GET, sent without credentials.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, QStringLiteral("GET"));
    EXPECT_TRUE(seen[0].Values(QStringLiteral("Authorization")).empty());
}

TEST_F(UpdateDownloadIntegration, BadBodiesFail)
{
    // Rows with eFail set must end in exactly E_FAIL; for the others a negative status is enough.
    // The huge row announces 5,000,000,000 bytes, while a uint32_t ends at 4,294,967,295.
    struct Case {
        const char* path;
        bool eFail; // E_FAIL exactly, or any failure
    } cases[] = {
        {"/body?size=5000&nolength=1", true}, // no Content-Length
        {"/short?announce=50000&send=30000", false}, // the body ends early
        {"/huge?length=5000000000", true}, // beyond the 32-bit counters
        {"/status?code=404", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each row gets its own file, f0 to f3, so what one failed download leaves behind cannot
        // affect the next.
        const QString path = dir.filePath(QStringLiteral("f%1").arg(n++));
        CHttpUpdateDownload download(server.Port());
        // Start succeeds even for these paths; the failure shows up later in the status.
        ASSERT_TRUE(download.Start(QString::fromLatin1(c.path), path));
        const Progress p = Finish(download);
        EXPECT_NE(p.status, CUpdateDownload::kFinished);
        EXPECT_NE(p.status, CUpdateDownload::kRunning);
        EXPECT_LT(p.status, 0);
        if (c.eFail) {
            EXPECT_EQ(p.status, zk::E_FAIL);
        }
    }
}

TEST_F(UpdateDownloadIntegration, DestroyedDuringASlowBodyCancels)
{
    // The whole body would take minutes; the destructor returns once the
    // worker saw the cancel, and the worker touches nothing after that (the
    // address sanitizer would see it).
    auto download = std::make_unique<CHttpUpdateDownload>(server.Port());
    // 1,000,000 bytes in pieces of 100 make 10,000 pieces, and at 20 ms each that is about 200
    // seconds.
    ASSERT_TRUE(
        download->Start(QStringLiteral("/trickle?size=1000000&piece=100&delay=20"), target));
    QDeadlineTimer deadline(60000);
    // Waits for the first bytes, so that the destructor meets a transfer in progress and not one
    // still connecting.
    while (Read(*download).received == 0 && !deadline.hasExpired())
        QThread::msleep(5);
    const Progress p = Read(*download);
    ASSERT_EQ(p.status, CUpdateDownload::kRunning);
    EXPECT_EQ(p.total, 1000000u);
    download.reset();
    // The cancelled download leaves its partial file in place, so the size must lie between
    // nothing and the whole.
    const qint64 size = QFileInfo(target).size();
    EXPECT_GT(size, 0);
    EXPECT_LT(size, 1000000);
}

TEST_F(UpdateDownloadIntegration, PlantedLinkIsRefused)
{
    const QString victim = dir.filePath(QStringLiteral("victim"));
    {
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
        v.write("keep");
    }
    // The link sits exactly where the download will create its file, so following it would
    // overwrite victim.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(target).constData()), 0);
    CHttpUpdateDownload download(server.Port());
    // The link does not make Start fail; the refusal arrives as E_FAIL in the status.
    ASSERT_TRUE(download.Start(QStringLiteral("/body?size=5000"), target));
    EXPECT_EQ(Finish(download).status, zk::E_FAIL);
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    EXPECT_EQ(v.readAll(), QByteArray("keep"));
    // A dangling link too: nothing is created through it.
    const QString dangling = dir.filePath(QStringLiteral("dangling"));
    // Only named, never created: opening the link for writing with plain creation would make this
    // file.
    const QString missing = dir.filePath(QStringLiteral("missing"));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(missing).constData(), QFile::encodeName(dangling).constData()),
        0);
    CHttpUpdateDownload second(server.Port());
    ASSERT_TRUE(second.Start(QStringLiteral("/body?size=5000"), dangling));
    EXPECT_EQ(Finish(second).status, zk::E_FAIL);
    EXPECT_FALSE(QFileInfo::exists(missing));
}

} // namespace
