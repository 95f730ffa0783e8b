#include "app/PasswordHash.h"

#include "app/Base64.h"

// SHA-256's own context (declared deprecated by OpenSSL 3, still part of its
// interface) is a plain structure that is copied without an allocation; see
// DeriveKey.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>

namespace {

constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;
constexpr int kMaxIterations = 10000000;
const QString kPrefix = QStringLiteral("$pbkdf2-sha256$");

// PBKDF2-HMAC-SHA256 for one 32-byte block (RFC 8018). The HMAC's inner and
// outer contexts are keyed once and copied for each of the iterations:
// OpenSSL's PKCS5_PBKDF2_HMAC duplicates its digest contexts on the heap twice
// an iteration, which made a check of 600,000 iterations take 0.6 s where
// this takes 0.35 s.
bool DeriveKey(const QByteArray& password, const QByteArray& salt, int iterations, unsigned char* key)
{
    constexpr size_t kBlock = 64;
    static_assert(kKeyBytes == SHA256_DIGEST_LENGTH);
    unsigned char padded[kBlock] = {};
    if (size_t(password.size()) > kBlock)
        SHA256(reinterpret_cast<const unsigned char*>(password.constData()),
            size_t(password.size()), padded);
    else
        std::memcpy(padded, password.constData(), size_t(password.size()));
    unsigned char pad[kBlock];
    SHA256_CTX inner, outer, ctx;
    bool ok = SHA256_Init(&inner) == 1 && SHA256_Init(&outer) == 1;
    for (size_t i = 0; i < kBlock; ++i)
        pad[i] = padded[i] ^ 0x36;
    ok = ok && SHA256_Update(&inner, pad, kBlock) == 1;
    for (size_t i = 0; i < kBlock; ++i)
        pad[i] = padded[i] ^ 0x5c;
    ok = ok && SHA256_Update(&outer, pad, kBlock) == 1;

    // U1 = HMAC(password, salt || INT(1)); each next U is the HMAC of the
    // last, and the key is their exclusive or, taken a word at a time.
    const unsigned char blockIndex[4] = {0, 0, 0, 1};
    uint64_t u[SHA256_DIGEST_LENGTH / 8];
    uint64_t sum[SHA256_DIGEST_LENGTH / 8];
    auto* const uBytes = reinterpret_cast<unsigned char*>(u);
    ctx = inner;
    ok = ok && SHA256_Update(&ctx, salt.constData(), size_t(salt.size())) == 1
        && SHA256_Update(&ctx, blockIndex, sizeof blockIndex) == 1
        && SHA256_Final(uBytes, &ctx) == 1;
    ctx = outer;
    ok = ok && SHA256_Update(&ctx, u, sizeof u) == 1 && SHA256_Final(uBytes, &ctx) == 1;
    std::memcpy(sum, u, sizeof u);
    for (int n = 1; ok && n < iterations; ++n) {
        ctx = inner;
        ok = SHA256_Update(&ctx, u, sizeof u) == 1 && SHA256_Final(uBytes, &ctx) == 1;
        ctx = outer;
        ok = ok && SHA256_Update(&ctx, u, sizeof u) == 1 && SHA256_Final(uBytes, &ctx) == 1;
        for (size_t i = 0; i < std::size(u); ++i)
            sum[i] ^= u[i];
    }
    std::memcpy(key, sum, sizeof sum);
    OPENSSL_cleanse(padded, sizeof padded);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(sum, sizeof sum);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return ok;
}

// The cache: successes only, newest at the front.
struct CacheEntry {
    QString user;
    QString stored;
    std::array<unsigned char, 32> digest;
};

struct Cache {
    std::mutex mutex;
    std::list<CacheEntry> entries;
    std::array<unsigned char, 32> key {};
    bool keyed = false;
};

Cache& TheCache()
{
    static Cache cache;
    return cache;
}

// HMAC-SHA256 of the password under the process's random key; false when no
// key could be made (then nothing is cached).
bool PasswordDigest(Cache& cache, const QByteArray& password, std::array<unsigned char, 32>& digest)
{
    if (!cache.keyed) {
        if (RAND_bytes(cache.key.data(), int(cache.key.size())) != 1)
            return false;
        cache.keyed = true;
    }
    unsigned int length = 0;
    return HMAC(EVP_sha256(), cache.key.data(), int(cache.key.size()),
               reinterpret_cast<const unsigned char*>(password.constData()), size_t(password.size()),
               digest.data(), &length)
        != nullptr
        && length == digest.size();
}

// The iterations of the stored hash checked last: what a check costs here.
std::atomic<int> g_checkIterations {kPasswordHashIterations};

bool VerifyHash(const QByteArray& password, const QString& stored)
{
    const QStringList parts = stored.mid(kPrefix.size()).split(u'$');
    if (parts.size() != 3)
        return false;
    bool ok = false;
    const int iterations = parts[0].toInt(&ok);
    if (!ok || iterations < 1 || iterations > kMaxIterations || parts[0].startsWith(u'+'))
        return false;
    const auto salt = QByteArray::fromBase64Encoding(parts[1].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const auto want = QByteArray::fromBase64Encoding(parts[2].toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!salt || !want || salt.decoded.isEmpty() || want.decoded.size() != kKeyBytes)
        return false;
    g_checkIterations.store(iterations, std::memory_order_relaxed);
    unsigned char key[kKeyBytes];
    if (!DeriveKey(password, salt.decoded, iterations, key))
        return false;
    return CRYPTO_memcmp(key, want.decoded.constData(), kKeyBytes) == 0;
}

// The old form: the Base64 of the password's UTF-8, or of its characters one
// byte each.
bool VerifyLegacy(const QString& password, const QString& stored)
{
    QByteArray bytes = stored.toLatin1();
    if (stored.size() != bytes.size() || Base64DecodeBytes(bytes) == 0 || bytes.isEmpty())
        return false;
    const QByteArray utf8 = password.toUtf8();
    bool equal = bytes.size() == utf8.size()
        && CRYPTO_memcmp(bytes.constData(), utf8.constData(), size_t(utf8.size())) == 0;
    if (!equal) {
        const QString latin1 = QString::fromLatin1(bytes);
        equal = latin1 == QString::fromUtf8(utf8);
    }
    return equal;
}

} // namespace

QString HashPassword(const QString& password, int iterations)
{
    unsigned char salt[kSaltBytes];
    if (iterations < 1 || RAND_bytes(salt, kSaltBytes) != 1)
        return {};
    const QByteArray saltBytes(reinterpret_cast<const char*>(salt), kSaltBytes);
    unsigned char key[kKeyBytes];
    if (!DeriveKey(password.toUtf8(), saltBytes, iterations, key))
        return {};
    return kPrefix + QString::number(iterations) + u'$' + QString::fromLatin1(saltBytes.toBase64()) + u'$'
        + QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(key), kKeyBytes).toBase64());
}

void SpendPasswordCheck(const QString& password)
{
    static const QByteArray kSalt(kSaltBytes, '\x5a');
    unsigned char key[kKeyBytes];
    DeriveKey(password.toUtf8(), kSalt, g_checkIterations.load(std::memory_order_relaxed), key);
}

bool IsPasswordHash(const QString& stored)
{
    return stored.startsWith(kPrefix);
}

PasswordMatch VerifyPassword(const QString& user, const QString& password, const QString& stored)
{
    if (stored.isEmpty() || password.isEmpty())
        return PasswordMatch::No;
    if (!IsPasswordHash(stored))
        return VerifyLegacy(password, stored) ? PasswordMatch::YesLegacy : PasswordMatch::No;

    const QByteArray utf8 = password.toUtf8();
    Cache& cache = TheCache();
    std::array<unsigned char, 32> digest {};
    bool haveDigest = false;
    {
        std::lock_guard lock(cache.mutex);
        haveDigest = PasswordDigest(cache, utf8, digest);
        if (haveDigest) {
            for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
                if (it->user == user && it->stored == stored
                    && CRYPTO_memcmp(it->digest.data(), digest.data(), digest.size()) == 0) {
                    cache.entries.splice(cache.entries.begin(), cache.entries, it);
                    return PasswordMatch::Yes;
                }
            }
        }
    }
    if (!VerifyHash(utf8, stored))
        return PasswordMatch::No;
    if (haveDigest) {
        std::lock_guard lock(cache.mutex);
        cache.entries.push_front(CacheEntry {user, stored, digest});
        while (cache.entries.size() > std::size_t(kPasswordCacheEntries))
            cache.entries.pop_back();
    }
    return PasswordMatch::Yes;
}

void ClearPasswordCacheForTest()
{
    Cache& cache = TheCache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}
