/*
 * Turns a mail's text, inline images and attachments into one MIME byte string with CRLF line
 * ends. Attachments and images are read into memory when they are added, so building the message
 * touches no file. BuildMimeMessage writes the headers, then wraps the text part from the inside
 * out: first with the images, then with the attachments. Each wrapped block starts with its own
 * Content-Type header, so it can serve as a part of the next one. Header values pass through
 * helpers that keep line breaks out or encode non-ASCII text.
 */
#include "platform/net/MailMessage.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace zk {

namespace {

// A multiple of 3, so a full chunk encodes without padding; with the 12 characters around it the
// word is 64 long, under the limit of 75 for an encoded word.
constexpr int kEncodedWordChunk = 39; // UTF-8 bytes per encoded word (52 Base64 characters)

bool ReadWhole(const QString& path, QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    data = file.readAll();
    // readAll returns what it got even when reading breaks off, so the error state tells a short
    // read from a complete one.
    return file.error() == QFileDevice::NoError;
}

// A line break inside a value would end the header line early; CR LF becomes two spaces.
QString OneLine(const QString& text)
{
    QString line = text;
    for (QChar& c : line) {
        if (c == u'\r' || c == u'\n')
            c = u' ';
    }
    return line;
}

bool IsAscii(const QByteArray& bytes)
{
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// The UTF-8 bytes cut into pieces of at most kEncodedWordChunk bytes, never
// inside a character.
QList<QByteArray> Utf8Chunks(const QByteArray& utf8)
{
    QList<QByteArray> chunks;
    qsizetype start = 0;
    while (start < utf8.size()) {
        qsizetype end = std::min(start + kEncodedWordChunk, utf8.size());
        // Steps back while the cut would fall on a continuation byte (10xxxxxx). Twenty two-byte
        // letters make 40 bytes: end starts at 39, inside the last letter, and moves to 38, giving
        // chunks of 38 and 2. The input must be valid UTF-8; its characters have at most 4 bytes,
        // so end stays past start and the loop advances.
        while (end < utf8.size() && end > start
            && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
            --end;
        chunks.append(utf8.mid(start, end - start));
        start = end;
    }
    return chunks;
}

// Every line, the last included, ends in CRLF, which Multipart relies on. 100 bytes give 136
// characters, so lines of 76 and 60; empty data gives no line.
QByteArray Base64Lines(const QByteArray& data)
{
    const QByteArray b64 = data.toBase64();
    QByteArray out;
    out.reserve(b64.size() + b64.size() / 76 * 2 + 2);
    for (qsizetype i = 0; i < b64.size(); i += 76)
        out += b64.mid(i, 76) + "\r\n";
    return out;
}

QByteArray QuotedName(const QString& name)
{
    const QString line = OneLine(name);
    const QByteArray utf8 = line.toUtf8();
    // Encoded words are not decoded inside quotes, so a non-ASCII name goes out unquoted.
    if (!IsAscii(utf8))
        return EncodeHeaderText(line);
    QByteArray quoted = "\"";
    for (char c : utf8) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// Works on UTF-8 bytes, so a two-byte letter becomes two underscores. Quotes and backslashes are
// replaced too, which lets callers put the result between quotes without escaping.
QByteArray FileNameParam(const QString& name)
{
    QByteArray safe;
    for (char c : OneLine(name).toUtf8()) {
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F
            && c != '"' && c != '\\')
            safe += c;
        else
            safe += '_';
    }
    return safe;
}

QByteArray TextPart(const MailMessage& m)
{
    QByteArray part = m.html ? "Content-Type: text/html; charset=UTF-8\r\n"
                             : "Content-Type: text/plain; charset=UTF-8\r\n";
    part += "Content-Transfer-Encoding: base64\r\n\r\n";
    part += Base64Lines(m.body.toUtf8());
    return part;
}

QByteArray FilePart(const MailPart& p, bool isInline)
{
    QByteArray part = "Content-Type: " + p.contentType + "; name=\"" + FileNameParam(p.fileName)
        + "\"\r\nContent-Transfer-Encoding: base64\r\n";
    // The Content-ID is what the HTML body refers to with a cid: link; it is stored without the
    // angle brackets added here.
    if (isInline)
        part += "Content-ID: <" + p.contentId + ">\r\nContent-Disposition: inline\r\n";
    else
        part += "Content-Disposition: attachment; filename=\"" + FileNameParam(p.fileName)
            + "\"\r\n";
    return part + "\r\n" + Base64Lines(p.data);
}

// Each part must bring its own headers and end in CRLF, or the next delimiter would not start a
// line. The boundary holds an underscore, which Base64 does not use, so no encoded body line can
// match it.
QByteArray Multipart(const QByteArray& subtype, const QByteArray& boundary,
    const QList<QByteArray>& parts, const QByteArray& extra = {})
{
    QByteArray out = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + '"' + extra
        + "\r\n\r\n";
    for (const QByteArray& part : parts)
        out += "--" + boundary + "\r\n" + part;
    return out + "--" + boundary + "--\r\n";
}

QByteArray RfcDate(const QDateTime& date)
{
    // The C locale keeps day and month names English whatever the user's language.
    const QLocale c = QLocale::c();
    const int offset = date.offsetFromUtc() / 60;
    // The sign is written separately, so the digits come from the absolute value: -12600 seconds
    // are -210 minutes, giving -0330.
    const int absOffset = offset < 0 ? -offset : offset;
    return (c.toString(date, QStringLiteral("ddd, d MMM yyyy HH:mm:ss "))
        + (offset < 0 ? u'-' : u'+')
        + QStringLiteral("%1%2")
              .arg(absOffset / 60, 2, 10, QChar(u'0'))
              .arg(absOffset % 60, 2, 10, QChar(u'0')))
        .toLatin1();
}

QByteArray AddressHeader(const QString& name, const QString& address)
{
    const QByteArray bracketed = '<' + address.toUtf8() + '>';
    if (name.isEmpty())
        return bracketed;
    return QuotedName(name) + ' ' + bracketed;
}

} // namespace

bool MailMessage::AddAttachment(const QString& path)
{
    MailPart part;
    // Reading comes first, so a failed read leaves the message unchanged.
    if (!ReadWhole(path, part.data))
        return false;
    part.fileName = QFileInfo(path).fileName();
    part.contentType = MailContentType(path);
    attachments.push_back(std::move(part));
    return true;
}

QByteArray MailMessage::AddInlineImage(const QString& path)
{
    MailPart part;
    if (!ReadWhole(path, part.data))
        return {};
    part.fileName = QFileInfo(path).fileName();
    part.contentType = MailContentType(path);
    // The running number keeps ids apart within a message, the random part between messages.
    part.contentId = QByteArray::number(quint64(inlineImages.size() + 1)) + '.'
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + "@zorvkelm";
    // Copied rather than moved, because the id is still returned from part below.
    inlineImages.push_back(part);
    return part.contentId;
}

// Tests characters, not the form of an address: spaces, control characters and angle brackets
// would break the bracketed header entry it is written into. Non-ASCII characters pass.
bool IsSafeMailAddress(const QString& address)
{
    if (address.isEmpty())
        return false;
    for (QChar c : address) {
        if (c.unicode() < 0x21 || c.unicode() == 0x7F || c == u'<' || c == u'>')
            return false;
    }
    return true;
}

QStringList SafeRecipients(const QStringList& recipients)
{
    QStringList safe;
    for (const QString& r : recipients) {
        if (IsSafeMailAddress(r))
            safe.append(r);
    }
    return safe;
}

QByteArray EncodeHeaderText(const QString& text)
{
    const QByteArray utf8 = OneLine(text).toUtf8();
    if (IsAscii(utf8))
        return utf8;
    QByteArray out;
    for (const QByteArray& chunk : Utf8Chunks(utf8)) {
        // The line break and space fold the header; readers drop white space between adjacent
        // encoded words, so the text joins up again.
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + chunk.toBase64() + "?=";
    }
    return out;
}

// Without a '<' the whole text is the address and name keeps the caller's value. " Ann<a@b>" gives
// "Ann" and "a@b"; if '>' is missing, the address runs to the end.
void ParseMailSender(const QString& from, QString& name, QString& address)
{
    const qsizetype open = from.indexOf(u'<');
    if (open < 0) {
        address = from;
        return;
    }
    qsizetype start = 0;
    while (start < open && from[start] == u' ')
        ++start;
    name = from.mid(start, open - start);
    const qsizetype close = from.indexOf(u'>', open + 1);
    address = from.mid(open + 1, close < 0 ? -1 : close - open - 1);
}

QStringList SplitMailRecipients(const QString& list)
{
    QStringList out;
    for (const QString& part : list.split(QRegularExpression(QStringLiteral("[;,]")))) {
        const QString trimmed = part.trimmed();
        // Drops the empty pieces that doubled or trailing separators leave.
        if (!trimmed.isEmpty())
            out.append(trimmed);
    }
    return out;
}

QByteArray MailContentType(const QString& fileName)
{
    const QString lower = fileName.toLower();
    if (lower.endsWith(u".jpg") || lower.endsWith(u".jpeg"))
        return "image/jpeg";
    if (lower.endsWith(u".png"))
        return "image/png";
    if (lower.endsWith(u".mp4"))
        return "video/mp4";
    if (lower.endsWith(u".txt"))
        return "text/plain";
    return "application/octet-stream";
}

QByteArray BuildMimeMessage(const MailMessage& m, const QDateTime& date,
    const QByteArray& messageId, const QByteArray& boundarySeed)
{
    QByteArray head = "Date: " + RfcDate(date) + "\r\n";
    head += "Message-ID: <" + messageId + ">\r\n";
    head += "From: " + AddressHeader(m.fromName, m.fromAddress) + "\r\n";
    const QStringList to = SafeRecipients(m.recipients);
    // Recipients that fail the check are left out; if none remain, there is no To line.
    if (!to.isEmpty()) {
        QByteArray list;
        for (const QString& r : to)
            list += (list.isEmpty() ? "<" : ",\r\n <") + r.toUtf8() + '>';
        head += "To: " + list + "\r\n";
    }
    head += "Subject: " + EncodeHeaderText(m.subject) + "\r\n";
    head += "MIME-Version: 1.0\r\n";

    QByteArray content = TextPart(m);
    if (!m.inlineImages.empty()) {
        QList<QByteArray> parts {content};
        for (const MailPart& p : m.inlineImages)
            parts.append(FilePart(p, true));
        // The type parameter names the type of the first part, the text that the images belong to.
        content = Multipart("related", "=_rel_" + boundarySeed, parts,
            m.html ? "; type=\"text/html\"" : "; type=\"text/plain\"");
    }
    if (!m.attachments.empty()) {
        QList<QByteArray> parts {content};
        for (const MailPart& p : m.attachments)
            parts.append(FilePart(p, false));
        content = Multipart("mixed", "=_mix_" + boundarySeed, parts);
    }
    // No blank line goes between them: content begins with headers that complete the message's
    // own.
    return head + content;
}

} // namespace zk
