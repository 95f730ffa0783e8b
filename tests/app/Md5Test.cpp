// MD5 digests against the RFC 1321 suite and against md5sum.
#include "app/Md5.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QProcess>
#include <QTemporaryFile>

#include <random>

namespace {

// Checks CMd5 against fixed digests and against the md5sum tool, for buffers, strings and devices.
// Md5sumOf feeds the tool through standard input or names a file for it, and returns the 32 hex
// digits its output begins with. If the tool does not start, the marker text it returns equals no
// digest, so the comparison fails and shows why. The table tests reuse one CMd5 object, so state
// left over from an earlier digest would show up as a mismatch.
QString Md5sumOf(const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral("md5sum"), args);
    if (!process.waitForStarted(5000))
        return QStringLiteral("<md5sum did not start>");
    process.write(input);
    // With "-" md5sum reads until its input ends, so without this it would still be waiting when
    // the time runs out.
    process.closeWriteChannel();
    process.waitForFinished(10000);
    return QString::fromLatin1(process.readAllStandardOutput().left(32));
}

QByteArray RandomBytes(std::mt19937& random, int size)
{
    // Leaving the bytes unset is fine, as the loop writes each of them.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(random() & 0xFF);
    return bytes;
}

TEST(Md5, Rfc1321Suite)
{
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
            "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a"},
    };
    CMd5 md5;
    for (const Case& c : cases) {
        EXPECT_EQ(md5.DigestBuffer(c.input, std::strlen(c.input)), QLatin1String(c.digest))
            << c.input;
        EXPECT_EQ(md5.DigestString(QString::fromLatin1(c.input)), QLatin1String(c.digest))
            << c.input;
    }
}

// Padding adds at least 9 bytes: 55 + 9 fills one 64-byte block, while 56 + 9 spills into a
// second. 119 and 120 do the same one block later.
TEST(Md5, RandomBuffersAndFilesMatchMd5sum)
{
    // The fixed seed gives the same bytes on each run, so a failing size can be repeated.
    std::mt19937 random(1111);
    CMd5 md5;
    // Sizes around the 56- and 64-byte boundaries of the padding, and larger.
    for (int size : {55, 56, 57, 63, 64, 65, 119, 120, 1023, 1024, 1025, 100000}) {
        const QByteArray bytes = RandomBytes(random, size);
        EXPECT_EQ(md5.DigestBuffer(bytes.constData(), std::size_t(size)),
            Md5sumOf({QStringLiteral("-")}, bytes))
            << size;

        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        file.write(bytes);
        // md5sum opens the file by name in another process and would miss bytes still buffered
        // here.
        file.flush();
        const QString expected = Md5sumOf({file.fileName()});
        // The digest covers the rest of the file from its current position.
        file.seek(0);
        EXPECT_EQ(md5.DigestFile(file), expected) << size;
        // The digest above read to the end, so the position is set again, this time to leave out
        // the first byte.
        file.seek(1);
        EXPECT_EQ(md5.DigestFile(file), md5.DigestBuffer(bytes.constData() + 1, size - 1));
    }
}

TEST(Md5, DigestStringHashesUtf8Bytes)
{
    const QString text = QString::fromUtf8("Grüße, ✓ 😀");
    CMd5 md5;
    QProcess shell;
    // The text travels as $1 and not inside the script, so the shell does not interpret it; the
    // second "sh" fills $0. printf '%s' adds no newline, which would change the digest.
    shell.start(QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("printf '%s' \"$1\" | md5sum"), QStringLiteral("sh"),
            text});
    ASSERT_TRUE(shell.waitForFinished(10000));
    EXPECT_EQ(md5.DigestString(text), QString::fromLatin1(shell.readAllStandardOutput().left(32)));
}

// A device that fails after handing out some bytes, as a disk read error does.
class FailingDevice : public QIODevice {
public:
    explicit FailingDevice(qint64 goodBytes)
        : m_left(goodBytes)
    {
        open(QIODevice::ReadOnly);
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // -1 reports an error to QIODevice, where 0 would only mean that there is no data.
        if (m_left <= 0)
            return -1;
        const qint64 n = std::min(maxSize, m_left);
        std::memset(data, 'x', size_t(n));
        m_left -= n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 m_left;
};

TEST(Md5, ReadErrorGivesNoDigest)
{
    CMd5 md5;
    // The error comes after 3000 good bytes, so a digest of just those bytes would be wrong too.
    FailingDevice device(3000);
    EXPECT_EQ(md5.DigestFile(device), std::nullopt);
    // The next digest starts clean.
    EXPECT_EQ(md5.DigestBuffer("abc", 3), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
}

} // namespace
