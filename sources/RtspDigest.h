#pragma once
// Digest authentication (RFC 2617) of the camera RTSP clients: reads a
// challenge and writes the Authorization header line of each request. The
// nonce count rises with every line written under one nonce and starts again
// at 1 with a new challenge. One connection's object; one thread at a time.

#include <QString>

// The quoted value after `name="` in a challenge's text; empty when the name
// or its closing quote is missing.
QString DigestQuotedValue(const QString& text, const QString& name);

class RtspDigest {
public:
    // Takes realm, nonce, qop and opaque from a 401 answer's text (each the
    // quoted value after its name). False without a nonce.
    bool ReadChallenge(const QString& answer);
    bool HasNonce() const { return !m_nonce.isEmpty(); }

    enum class Style {
        // The DESCRIBE line: ", " between fields and the qop part after the uri.
        Describe,
        // SETUP, PLAY and keep-alive: "," between fields and the parameter text
        // before the response.
        Request,
    };
    // "Authorization: Digest ...\r\n" for method and URI. HA1 = MD5 of user,
    // realm and password, HA2 = MD5 of method ":" URI (over UTF-8).
    QString Line(Style style, const QString& method, const QString& uri, const QString& user,
        const QString& password);

    // The challenge's values (what was last read).
    const QString& Realm() const { return m_realm; }
    const QString& Nonce() const { return m_nonce; }
    const QString& Qop() const { return m_qop; }
    const QString& Opaque() const { return m_opaque; }
    const QString& Ha1() const { return m_ha1; }
    const QString& Ha2() const { return m_ha2; }
    // The cnonce used with qop: MD5 of "ZaruvAvizizIrOriz:::" and the nonce.
    QString Cnonce() const;

private:
    QString m_realm, m_nonce, m_qop, m_opaque, m_ha1, m_ha2;
    int m_count = 0;
};
