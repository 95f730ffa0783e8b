#include "app/PasswordHash.h"

#include "app/Base64.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <chrono>
#include <thread>

namespace {

// Fixtures use few iterations; the count is read from the stored value.
constexpr int kCheap = 1000;

TEST(PasswordHashTest, RoundTripAndTampering)
{
    ClearPasswordCacheForTest();
    const QString hash = HashPassword(QStringLiteral("s3cret"), kCheap);
    ASSERT_TRUE(hash.startsWith(QStringLiteral("$pbkdf2-sha256$1000$")));
    EXPECT_TRUE(IsPasswordHash(hash));
    EXPECT_NE(HashPassword(QStringLiteral("s3cret"), kCheap), hash); // salted
    EXPECT_EQ(VerifyPassword("u", "s3cret", hash), PasswordMatch::Yes);
    // Again from the cache, and the cache does not let another password in.
    EXPECT_EQ(VerifyPassword("u", "s3cret", hash), PasswordMatch::Yes);
    EXPECT_EQ(VerifyPassword("u", "s3creT", hash), PasswordMatch::No);
    EXPECT_EQ(VerifyPassword("u", "", hash), PasswordMatch::No);
    // Another user with the same stored value still verifies.
    EXPECT_EQ(VerifyPassword("v", "s3cret", hash), PasswordMatch::Yes);

    QString tampered = hash;
    const qsizetype last = tampered.size() - 3;
    tampered[last] = tampered[last] == u'A' ? u'B' : u'A';
    EXPECT_EQ(VerifyPassword("u", "s3cret", tampered), PasswordMatch::No);
    for (const QString& bad : {QStringLiteral("$pbkdf2-sha256$"), QStringLiteral("$pbkdf2-sha256$0$AAAA$AAAA"),
             QStringLiteral("$pbkdf2-sha256$x$AAAA$AAAA"), hash + QStringLiteral("$x")})
        EXPECT_EQ(VerifyPassword("u", "s3cret", bad), PasswordMatch::No) << bad.toStdString();
    // The iteration count comes from the value.
    QString more = hash;
    more.replace(QStringLiteral("$1000$"), QStringLiteral("$1001$"));
    EXPECT_EQ(VerifyPassword("u", "s3cret", more), PasswordMatch::No);
}

// Stored values made by another PBKDF2-HMAC-SHA256 (RFC 7914's and RFC
// 6070's inputs, and a password longer than the hash's block, which HMAC
// hashes first) verify, and a wrong password does not.
TEST(PasswordHashTest, KnownKeysVerify)
{
    ClearPasswordCacheForTest();
    struct Row {
        QString password;
        int iterations;
        const char* salt;
        const char* key;
    };
    const Row rows[] = {
        {QStringLiteral("password"), 1, "c2FsdA==", "Eg+2z/z4syxD5yJSVsT4N6hlSMkszDVICAWYfLcL4Xs="},
        {QStringLiteral("password"), 2, "c2FsdA==", "rk0Mla9rRtMtCt/5KPBt0CowP47zwlHf1uLYWpVHTEM="},
        {QStringLiteral("password"), 4096,
            "c2FsdA==", "xeR41ZKIyEGqUw22hFxMjZYok6ABzk4RpJY4c6qYE0o="},
        {QStringLiteral("passwordPASSWORDpassword"), 4096,
            "c2FsdFNBTFRzYWx0U0FMVHNhbHRTQUxUc2FsdFNBTFRzYWx0",
            "NIyJ28vTKy8y2BS4EW6EzysXNH68GAAYHE4qH7jdU+E="},
        {QStringLiteral("p\u00e4ssw\u00f6rd-").repeated(8), 1000,
            "AP8A/wD/AP8A/wD/AP8A/w==", "GnRRcy+nBlqUMji/4AkR7vx1txPaS8Jbr1N5M2AFxdo="},
    };
    for (const Row& row : rows) {
        const QString stored = QStringLiteral("$pbkdf2-sha256$%1$%2$%3")
                                   .arg(row.iterations)
                                   .arg(QLatin1String(row.salt), QLatin1String(row.key));
        SCOPED_TRACE(stored.toStdString());
        EXPECT_EQ(VerifyPassword("u", row.password, stored), PasswordMatch::Yes);
        EXPECT_EQ(VerifyPassword("u", row.password + u'x', stored), PasswordMatch::No);
    }
}

TEST(PasswordHashTest, OldBase64ValuesTable)
{
    struct Row {
        QString stored;
        QString password;
        PasswordMatch want;
    };
    const QString e(QChar(0xE9));
    const QString han(QChar(0x4E2D));
    const Row rows[] = {
        {Base64Encode(u"abc"), "abc", PasswordMatch::YesLegacy},
        {Base64Encode(u"abc"), "abC", PasswordMatch::No},
        // One byte per character, as older releases stored it.
        {QString::fromLatin1(Base64EncodeBytes("\xe9")), e, PasswordMatch::YesLegacy},
        {QString::fromLatin1(Base64EncodeBytes("\xe9")), "e", PasswordMatch::No},
        {Base64Encode(e), e, PasswordMatch::YesLegacy},
        {Base64Encode(han), han, PasswordMatch::YesLegacy},
        {Base64Encode(han), QString(QChar(0x2D)), PasswordMatch::No},
        {"", "", PasswordMatch::No},
        {"", "x", PasswordMatch::No},
        {"not base64!", "x", PasswordMatch::No},
    };
    for (const Row& row : rows)
        EXPECT_EQ(VerifyPassword("u", row.password, row.stored), row.want) << row.stored.toStdString();
}

TEST(PasswordHashTest, NewHashesAreSlowAndCachedChecksFast)
{
    ClearPasswordCacheForTest();
    const QString hash = HashPassword(QStringLiteral("pw"));
    ASSERT_TRUE(hash.startsWith(QStringLiteral("$pbkdf2-sha256$600000$")));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(VerifyPassword("u", "pw", hash), PasswordMatch::Yes);
    const qint64 cold = timer.nsecsElapsed();
    timer.restart();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(VerifyPassword("u", "pw", hash), PasswordMatch::Yes);
    EXPECT_LT(timer.nsecsElapsed(), cold);
}

// The child's half: a detached thread takes salts (OpenSSL's random
// generator) and hashes while the program ends, as a web request thread
// may while the program exits.
TEST(PasswordHashChild, HashesOnADetachedThreadWhileTheProcessEnds)
{
    ASSERT_FALSE(HashPassword(QStringLiteral("pw"), 1).isEmpty());
    std::thread([] {
        for (;;)
            HashPassword(QStringLiteral("pw"), 1);
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// OpenSSL's state outlives such a thread: freed at the exit under it, the
// exit crashed or hung in about half the runs.
TEST(PasswordHashTest, AProcessEndingWhileAThreadHashesExitsCleanly)
{
    for (int run = 0; run < 6; ++run) {
        QString output;
        EXPECT_EQ(zk::test::RunSelfAsChild(QStringLiteral("PasswordHashChild.*"), {},
                      zk::test::RunAs::Self, &output, 30000),
            0)
            << output.toStdString();
    }
}

} // namespace
