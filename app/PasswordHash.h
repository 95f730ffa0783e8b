#pragma once
// Stored passwords of web users: "$pbkdf2-sha256$<iterations>$<salt>$<key>"
// with a random 16-byte salt and a 32-byte PBKDF2-HMAC-SHA256 key, both in
// Base64. Values written by older releases hold the password's Base64 text;
// they still match (VerifyPassword says so) and the caller rewrites them as
// a hash.
//
// Threading: any thread. Successful checks of hashed values are cached per
// process (user, stored value, a keyed digest of the password) so repeated
// logins do not run PBKDF2 each time; failures are never cached.

#include <QString>

inline constexpr int kPasswordHashIterations = 600000;
inline constexpr int kPasswordCacheEntries = 256;

// A new hash of `password` (its UTF-8 bytes); empty when the random source
// fails.
QString HashPassword(const QString& password, int iterations = kPasswordHashIterations);

// True when the value has the hash form.
bool IsPasswordHash(const QString& stored);

enum class PasswordMatch {
    No,
    Yes,
    // Matches an old Base64 value: the caller should store a new hash.
    YesLegacy,
};

// Checks `password` against the stored value of `user`. An empty stored
// value or an empty password never matches.
PasswordMatch VerifyPassword(const QString& user, const QString& password, const QString& stored);

// Spends what a check of `password` against a stored hash costs and finds
// nothing: a sign-in of an unknown user takes as long as a wrong password,
// so user names cannot be told by timing. The iterations are those of the
// last stored hash checked (the production count before any).
void SpendPasswordCheck(const QString& password);

// Tests only: empties the success cache.
void ClearPasswordCacheForTest();
