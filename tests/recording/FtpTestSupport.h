#pragma once
// A pyftpdlib server on loopback with a writable and a read-only user, and
// local files to upload, for the FTP session and backup tests.

#include "tests/peers/FtpServer.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <csignal>
#include <memory>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '"' << list.join(QStringLiteral("\", \"")).toStdString() << '"';
}

namespace zk::test {

// Holds characters a URL or an FTP command line would treat specially.
inline const QString kFtpPassword = QStringLiteral("p@:/w#rd");

class FtpFixture : public ::testing::Test {
protected:
    void StartServer(int readLimit = 0, bool busy = false)
    {
        QDir().mkpath(root.file(QStringLiteral("ftp/web/clips")));
        QDir().mkpath(root.file(QStringLiteral("local")));
        server = std::make_unique<FtpServer>(root.file(QStringLiteral("ftp")),
            root.file(QStringLiteral("ftp.log")),
            std::vector<FtpServer::User> {
                {QStringLiteral("u"), kFtpPassword, QStringLiteral("elradfmw")},
                {QStringLiteral("ro"), QStringLiteral("ro"), QStringLiteral("elr")}},
            readLimit, 0, busy);
        ASSERT_TRUE(server->Start()) << server->Error().toStdString();
    }
    void SetUp() override { StartServer(); }
    void TearDown() override
    {
        if (server)
            server->Signal(SIGCONT);
    }

    // A local file of `bytes` bytes of a fixed pattern.
    QString MakeFile(const QString& name, qint64 bytes)
    {
        const QString path = root.file(QStringLiteral("local/") + name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray block(65536, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 7 + i / 251) & 0xff);
        for (qint64 left = bytes; left > 0; left -= block.size())
            f.write(block.constData(), std::min<qint64>(left, block.size()));
        return path;
    }

    static QByteArray Sha256(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&f);
        return hash.result().toHex();
    }

    QString Served(const QString& relative) const { return server->Root() + u'/' + relative; }

    TempDataRoot root;
    std::unique_ptr<FtpServer> server;
};

} // namespace zk::test
