/*
 * Runs a Python SMTP server as a child process and reads the mail and logins it leaves as files in
 * a temporary directory. Start must succeed before there is anything to read; Messages and Logins
 * then scan the directory anew on each call. Messages hands the raw bytes of each mail to
 * ParseMail, which runs a second Python script to interpret them.
 */
#include "tests/peers/MailServerPeer.h"

#include "tests/support/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace zk::test {

MailServerPeer::MailServerPeer(const QString& mode, const QString& user, const QString& password)
{
    // The directory is declared before the peer, so it exists by now and is removed only after the
    // peer's destructor has stopped the server.
    QStringList args {SourcePath(QStringLiteral("tests/peers/smtp_server.py")),
        QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--dir"), m_dir.path(),
        QStringLiteral("--mode"), mode};
    if (!user.isEmpty())
        args << QStringLiteral("--user") << user << QStringLiteral("--password") << password;
    m_peer = std::make_unique<PeerProcess>(QStringLiteral("/usr/bin/python3"), args);
}

bool MailServerPeer::Start()
{
    // The limit holds for each attempt, and PeerProcess makes up to three.
    return m_peer->start(30000);
}

std::vector<ReceivedMail> MailServerPeer::Messages() const
{
    std::vector<ReceivedMail> mails;
    // Mails are numbered from 1 without a count, so the first number lacking either file ends the
    // list; a mail with only one of its two files is left out.
    for (int n = 1;; ++n) {
        QFile meta(m_dir.filePath(QStringLiteral("%1.json").arg(n)));
        QFile eml(m_dir.filePath(QStringLiteral("%1.eml").arg(n)));
        if (!meta.open(QIODevice::ReadOnly) || !eml.open(QIODevice::ReadOnly))
            break;
        const QJsonObject o = QJsonDocument::fromJson(meta.readAll()).object();
        ReceivedMail mail;
        mail.mailFrom = o.value(QStringLiteral("mail_from")).toString();
        for (const QJsonValue& r : o.value(QStringLiteral("rcpt_tos")).toArray())
            mail.rcptTos.append(r.toString());
        mail.tls = o.value(QStringLiteral("tls")).toBool();
        mail.auth = o.value(QStringLiteral("auth")).toBool();
        mail.raw = eml.readAll();
        // This starts one Python process per mail on every call, so polling Messages gets slower
        // as mails add up.
        mail.parsed = ParseMail(mail.raw);
        mails.push_back(std::move(mail));
    }
    return mails;
}

std::vector<MailLogin> MailServerPeer::Logins() const
{
    std::vector<MailLogin> logins;
    QFile log(m_dir.filePath(QStringLiteral("auth.jsonl")));
    if (!log.open(QIODevice::ReadOnly))
        return logins;
    // The piece after the last newline is empty and parses to an empty object, which is dropped
    // below.
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty())
            logins.push_back(
                {o.value(QStringLiteral("tls")).toBool(), o.value(QStringLiteral("ok")).toBool()});
    }
    return logins;
}

// Gives an empty object when Python cannot be started, takes longer than 30 seconds or prints
// something other than a JSON object.
QJsonObject ParseMail(const QByteArray& raw)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
        {SourcePath(QStringLiteral("tests/peers/mail_summary.py"))});
    python.write(raw);
    // Closing the channel gives the script its end of input once the mail is written; a script
    // reading to the end would otherwise wait until the timeout.
    python.closeWriteChannel();
    if (!python.waitForFinished(30000))
        return {};
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

} // namespace zk::test
