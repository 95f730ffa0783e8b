#pragma once
// MD5 digests (RFC 1321) as 32 lower-case hexadecimal characters, used by the
// network camera clients for HTTP and RTSP Digest authentication. Every digest
// call starts a fresh context; an object is used by one thread at a time.

#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <optional>

class QIODevice;

class CMd5 {
public:
    CMd5();
    virtual ~CMd5();

    // The digest of the rest of an open file, read in blocks of 1024 bytes.
    // A read error gives no digest (never the digest of part of the file).
    std::optional<QString> DigestFile(QIODevice& file);
    QString DigestBuffer(const void* data, std::size_t size);
    // The digest of the UTF-8 bytes of the text, without a terminator.
    QString DigestString(QStringView text);

private:
    void Init();
    void Update(const unsigned char* data, std::size_t size);
    QString Final();
    void Transform(const unsigned char* block);

    unsigned char m_block[64];
    uint32_t m_bits[2]; // Message length in bits, low word first.
    uint32_t m_state[4];
};
