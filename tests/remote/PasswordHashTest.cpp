#include "app/PasswordHash.h"

#include "app/Base64.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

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

} // namespace
