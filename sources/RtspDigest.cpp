/*
 * Reads a server's Digest challenge and answers it, one Authorization line per request.
 * ReadChallenge has to come first, because Line hashes the realm and nonce it stored. Line also
 * keeps the two partial hashes, so the values handed out are those of the last line written. The
 * nonce count carries over from line to line and rises only when a qop is in use.
 */
#include "sources/RtspDigest.h"

#include "app/Md5.h"

#include <QStringList>

QString DigestQuotedValue(const QString& text, const QString& name)
{
    const qsizetype at = text.indexOf(name + QStringLiteral("=\""));
    if (at < 0)
        return {};
    // The 2 covers the equals sign and the opening quote: in nonce="ab" the name is at 0, from is
    // 7 and end is 9, which gives ab.
    const qsizetype from = at + name.size() + 2;
    const qsizetype end = text.indexOf(u'"', from);
    return end < 0 ? QString() : text.mid(from, end - from);
}

namespace {

QString Md5(const QString& text)
{
    return CMd5().DigestString(text);
}

// The qop this client answers: "auth" when the server offers it (a list may
// offer several), else none.
QString ChosenQop(const QString& offered)
{
    if (offered.isEmpty())
        return {};
    // Items are trimmed first, so "auth-int, auth" still yields auth.
    for (const QString& item : offered.split(u',')) {
        if (item.trimmed() == QStringLiteral("auth"))
            return QStringLiteral("auth");
    }
    return {};
}

} // namespace

bool RtspDigest::ReadChallenge(const QString& answer)
{
    // Starting at the word Digest keeps the realm of a Basic challenge placed before it from being
    // found first.
    const qsizetype at = answer.indexOf(QStringLiteral("Digest"));
    const QString challenge = at < 0 ? answer : answer.mid(at);
    const QString nonce = DigestQuotedValue(challenge, QStringLiteral("nonce"));
    // Compared before m_nonce is replaced; a repeated nonce carries on its count.
    if (nonce != m_nonce)
        m_count = 0;
    m_realm = DigestQuotedValue(challenge, QStringLiteral("realm"));
    m_nonce = nonce;
    m_qop = DigestQuotedValue(challenge, QStringLiteral("qop"));
    m_opaque = DigestQuotedValue(challenge, QStringLiteral("opaque"));
    return !m_nonce.isEmpty();
}

QString RtspDigest::Cnonce() const
{
    return Md5(QStringLiteral("ZaruvAvizizIrOriz:::") + m_nonce);
}

QString RtspDigest::Line(Style style, const QString& method, const QString& uri,
    const QString& user, const QString& password)
{
    m_ha1 = Md5(user + u':' + m_realm + u':' + password);
    m_ha2 = Md5(method + u':' + uri);
    const QString qop = ChosenQop(m_qop);
    QString response;
    QString qopPart;
    if (qop.isEmpty()) {
        response = Md5(m_ha1 + u':' + m_nonce + u':' + m_ha2);
    } else {
        // Hashed and sent as the same text, eight hexadecimal digits from 00000001 on; the
        // server's check needs both alike.
        const QString nc = QStringLiteral("%1").arg(++m_count, 8, 10, QLatin1Char('0'));
        const QString cnonce = Cnonce();
        response
            = Md5(m_ha1 + u':' + m_nonce + u':' + nc + u':' + cnonce + u':' + qop + u':' + m_ha2);
        qopPart
            = QStringLiteral("algorithm=MD5,qop=\"%1\",cnonce=\"%2\",nc=%3").arg(qop, cnonce, nc);
    }
    if (style == Style::Describe) {
        return QStringLiteral("Authorization: Digest username=\"%1\", realm=\"%2\", nonce=\"%3\", "
                              "uri=\"%4\"%5, response=\"%6\", opaque=\"%7\"\r\n")
            .arg(user, m_realm, m_nonce, uri, qopPart.isEmpty() ? QString() : u',' + qopPart,
                response, m_opaque);
    }
    return QStringLiteral("Authorization: Digest username=\"%1\",realm=\"%2\",nonce=\"%3\","
                          "uri=\"%4\",%5,response=\"%6\",opaque=\"%7\"\r\n")
        .arg(user, m_realm, m_nonce, uri,
            qopPart.isEmpty() ? QStringLiteral("algorithm=MD5") : qopPart, response, m_opaque);
}
