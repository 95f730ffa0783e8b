// The wire form of a mail as Python's email parser reads it: the part tree for
// each mix of inline images and attachments, header safety and encoding, and
// which addresses may be used at all.
#include "platform/net/MailMessage.h"
#include "platform/net/SmtpClient.h"

#include "tests/peers/MailServerPeer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimeZone>

namespace {

using zk::MailMessage;

// Fixed values for the time, the id and the last argument make the bytes depend on the message
// alone.
QByteArray Build(const MailMessage& m)
{
    return zk::BuildMimeMessage(
        m, QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC), "id1@x", "seed");
}

zk::MailPart Part(
    const char* name, const char* type, const QByteArray& data, const QByteArray& cid = {})
{
    return zk::MailPart {QString::fromLatin1(name), type, data, cid};
}

// Keeps the parser's order, so a comparison covers the sequence as well as the types. A missing
// "parts" entry gives an empty list and so a plain mismatch.
QStringList Types(const QJsonObject& parsed)
{
    QStringList types;
    for (const QJsonValue& p : parsed[QStringLiteral("parts")].toArray())
        types.append(p[QStringLiteral("content_type")].toString());
    return types;
}

TEST(MailMessage, PartTreeFollowsInlineImagesAndAttachments)
{
    struct Case {
        const char* name;
        int inlineImages;
        int attachments;
        const char* top;
        QStringList leaves;
    };
    // Containers do not show up among the leaves: "both" has a mixed top, then the html body, the
    // inline image and the attachment. The body comes first in each row.
    const Case cases[] = {
        {"text only", 0, 0, "text/plain", {"text/plain"}},
        {"inline", 2, 0, "multipart/related", {"text/html", "image/jpeg", "image/jpeg"}},
        {"attached", 0, 2, "multipart/mixed", {"text/plain", "image/jpeg", "image/jpeg"}},
        {"both", 1, 1, "multipart/mixed", {"text/html", "image/jpeg", "image/jpeg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailMessage m;
        m.fromAddress = QStringLiteral("cam@example.org");
        m.recipients = {QStringLiteral("a@x")};
        m.subject = QStringLiteral("s");
        // The leading dot must come back unchanged from the built message; doubling such dots is a
        // matter for the SMTP transfer.
        m.body = QStringLiteral("Body line\n.leading dot stays\n");
        m.html = c.inlineImages > 0;
        // Each image is filled with its own letter, so a mix-up of ids and data would show. 3000
        // bytes become 4000 characters of base64, which takes many lines.
        for (int i = 0; i < c.inlineImages; ++i)
            m.inlineImages.push_back(Part("i.jpg", "image/jpeg", QByteArray(3000, char('a' + i)),
                "cid" + QByteArray::number(i) + "@zk"));
        for (int i = 0; i < c.attachments; ++i)
            m.attachments.push_back(Part("a.jpg", "image/jpeg", QByteArray(10, char('k' + i))));
        const QJsonObject parsed = zk::test::ParseMail(Build(m));
        EXPECT_EQ(parsed[QStringLiteral("content_type")].toString(), QString::fromLatin1(c.top));
        EXPECT_EQ(Types(parsed), c.leaves);
        EXPECT_EQ(parsed[QStringLiteral("text")].toString(), m.body);
        const QJsonArray parts = parsed[QStringLiteral("parts")].toArray();
        // parts[0] is the body, so image i sits at 1 + i.
        for (int i = 0; i < c.inlineImages; ++i) {
            EXPECT_EQ(parts[1 + i][QStringLiteral("content_id")].toString(),
                QStringLiteral("cid%1@zk").arg(i));
            EXPECT_EQ(QByteArray::fromBase64(
                          parts[1 + i][QStringLiteral("data_b64")].toString().toLatin1()),
                QByteArray(3000, char('a' + i)));
        }
        // Attachments come after the inline images, so the last part is one of them.
        if (c.attachments) {
            EXPECT_EQ(parts.last()[QStringLiteral("disposition")].toString(),
                QStringLiteral("attachment"));
        }
        EXPECT_FALSE(parsed[QStringLiteral("date")].toString().isEmpty());
        EXPECT_EQ(parsed[QStringLiteral("message_id")].toString(), QStringLiteral("<id1@x>"));
    }
}

// Line breaks in a subject or display name must not start a new header, and text outside ASCII
// must survive encoding and folding.
TEST(MailMessage, SubjectAndNamesStayOneHeaderAndDecodeBack)
{
    struct Case {
        QString subject;
        QString decoded;
    };
    // CR and LF each become one blank, so "\r\n" leaves two. Forty times U+00E9 is 80 bytes of
    // UTF-8, more than one header line takes even before encoding, so the subject has to be folded
    // and joined again.
    const Case cases[] = {
        {QStringLiteral("Alarm 2026 \u00fc\nFront"), QStringLiteral("Alarm 2026 \u00fc Front")},
        {QStringLiteral("Hi\r\nBcc: evil@x"), QStringLiteral("Hi  Bcc: evil@x")},
        {QString(40, QChar(0x00e9)) + QStringLiteral(" end"),
            QString(40, QChar(0x00e9)) + QStringLiteral(" end")},
    };
    for (const Case& c : cases) {
        MailMessage m;
        m.fromName = QStringLiteral("W\u00e4chter\nDesk");
        m.fromAddress = QStringLiteral("g@x");
        m.subject = c.subject;
        const QByteArray raw = Build(m);
        const QJsonObject parsed = zk::test::ParseMail(raw);
        EXPECT_EQ(parsed[QStringLiteral("subject")].toString(), c.decoded);
        EXPECT_EQ(
            parsed[QStringLiteral("from_name")].toString(), QStringLiteral("W\u00e4chter Desk"));
        // The decoded subject rightly contains "Bcc:", so the raw bytes are searched for a line
        // that begins with it.
        EXPECT_FALSE(raw.contains("\nBcc:"));
        const QByteArray head = raw.left(raw.indexOf("\r\n\r\n"));
        // Splitting at the line feed leaves the carriage return in place, so the limit of 78
        // includes it.
        for (const QByteArray& line : head.split('\n'))
            EXPECT_LE(line.size(), 78) << line.constData();
    }
}

TEST(MailMessage, DisplayNameKeepsItsBlanksAndBareAddressHasNone)
{
    MailMessage m;
    // A blank at the end of an unquoted name would be lost in parsing, so this one must be written
    // in a form that keeps it.
    m.fromName = QStringLiteral("Guard Desk ");
    m.fromAddress = QStringLiteral("g@x");
    EXPECT_EQ(zk::test::ParseMail(Build(m))[QStringLiteral("from_name")].toString(),
        QStringLiteral("Guard Desk "));
    m.fromName.clear();
    const QJsonObject bare = zk::test::ParseMail(Build(m));
    // Qt treats a null and an empty string as equal, so this holds whether the parser returns ""
    // or no entry.
    EXPECT_EQ(bare[QStringLiteral("from_name")].toString(), QString());
    EXPECT_EQ(bare[QStringLiteral("from_address")].toString(), QStringLiteral("g@x"));
}

TEST(MailMessage, UnsafeAddressesAreRefused)
{
    // Addresses go into SMTP commands between angle brackets. A bracket would end the address
    // early, a line break would start another command, and blanks or tabs would split it.
    const std::pair<const char*, bool> cases[] = {
        {"a@x", true},
        {"5551234@sms.example", true},
        {"", false},
        {"a b@x", false},
        {"a@x\r\nRCPT TO:<c@y>", false},
        {"a@x>", false},
        {"<a@x", false},
        {"a\t@x", false},
    };
    for (const auto& [address, safe] : cases)
        EXPECT_EQ(zk::IsSafeMailAddress(QString::fromLatin1(address)), safe) << address;
    // One refused address does not spoil the list: the others stay, in their order.
    EXPECT_EQ(
        zk::SafeRecipients({QStringLiteral("a@x"), QStringLiteral("b @x"), QStringLiteral("c@x")}),
        QStringList({QStringLiteral("a@x"), QStringLiteral("c@x")}));
}

// Adding the same file twice must give two parts with different ids. A file that cannot be read
// gives an empty id or false.
TEST(MailMessage, InlineImageFromFileGetsItsOwnContentId)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.jpg"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xff\xd8jpeg");
    // QFile buffers its writes; closing puts the bytes on disk before AddInlineImage opens the
    // path.
    file.close();
    MailMessage m;
    const QByteArray first = m.AddInlineImage(path);
    const QByteArray second = m.AddInlineImage(path);
    EXPECT_FALSE(first.isEmpty());
    EXPECT_NE(first, second);
    EXPECT_TRUE(m.AddInlineImage(dir.filePath(QStringLiteral("missing.jpg"))).isEmpty());
    EXPECT_FALSE(m.AddAttachment(dir.filePath(QStringLiteral("missing.mp4"))));
    // Two, not three: the missing file left no empty part behind.
    ASSERT_EQ(m.inlineImages.size(), 2u);
    EXPECT_EQ(m.inlineImages[0].contentType, QByteArray("image/jpeg"));
}

TEST(SmtpTransport, PortAndTlsPickTheTransport)
{
    using T = zk::SmtpTransport;
    // Port 465 means TLS from the first byte only when TLS is asked for; without it the port
    // changes nothing. With TLS, the other ports listed here use STARTTLS.
    const std::tuple<int, bool, T> cases[] = {
        {25, false, T::Plain},
        {587, false, T::Plain},
        {465, false, T::Plain},
        {2525, false, T::Plain},
        {25, true, T::StartTls},
        {587, true, T::StartTls},
        {465, true, T::ImplicitTls},
        {2525, true, T::StartTls},
    };
    for (const auto& [port, tls, transport] : cases)
        EXPECT_EQ(zk::ChooseSmtpTransport(port, tls), transport) << port << " " << tls;
}

} // namespace
