#pragma once
// An outgoing mail and its wire form. The message holds what the alert
// senders compose (sender, recipients, subject, a plain or HTML body, file
// attachments and inline images); BuildMimeMessage turns it into the bytes
// sent after DATA. Headers are made safe here: line breaks in the subject and
// display names become blanks, non-ASCII text is RFC 2047 encoded, and
// addresses that could break a header or an SMTP command are refused.
//
// Everything here is pure except MailMessage's Add functions, which read the
// named file once. No shared state; any thread.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

namespace zk {

struct MailPart {
    QString fileName; // the name shown to the reader
    QByteArray contentType; // "image/jpeg", "video/mp4", ...
    QByteArray data;
    QByteArray contentId; // inline images only (without angle brackets)
};

struct MailMessage {
    QString fromName;
    QString fromAddress;
    QStringList recipients;
    QString subject;
    QString body;
    bool html = false;
    std::vector<MailPart> attachments;
    std::vector<MailPart> inlineImages;

    // Reads the file as an attachment; false when it cannot be read.
    bool AddAttachment(const QString& path);
    // Reads the file as an inline image and returns the content id the HTML
    // body refers to it by ("cid:<id>"); empty when it cannot be read.
    QByteArray AddInlineImage(const QString& path);
};

// True for an address that may go into an envelope and a header: not empty,
// no CR, LF, blank, tab or angle bracket, and no other control character.
bool IsSafeMailAddress(const QString& address);

// The recipients that are safe (see IsSafeMailAddress), in order.
QStringList SafeRecipients(const QStringList& recipients);

// A header value as one line: CR and LF become blanks; text with non-ASCII
// characters becomes RFC 2047 encoded words ("=?UTF-8?B?...?="), folded so no
// line grows past 76 characters.
QByteArray EncodeHeaderText(const QString& text);

// The bytes of the message with CRLF line ends: Date (at `date`), Message-ID
// (`messageId`, without brackets), From, To, Subject, MIME-Version and the
// body: a single text part, multipart/related when inline images are present
// and multipart/mixed when attachments are. `boundarySeed` makes the part
// boundaries unique.
QByteArray BuildMimeMessage(const MailMessage& message, const QDateTime& date,
    const QByteArray& messageId, const QByteArray& boundarySeed);

// Splits a sender text into display name and address: "Name <a@x>" gives the
// text before "<" without leading blanks and the text up to ">"; a text
// without "<" is only the address (the name is left as it was).
void ParseMailSender(const QString& from, QString& name, QString& address);

// Splits a recipient list at ";" and ","; parts are trimmed, empty ones go.
QStringList SplitMailRecipients(const QString& list);

// The content type guessed from a file name's ending.
QByteArray MailContentType(const QString& fileName);

} // namespace zk
