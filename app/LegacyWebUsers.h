#pragma once
// Moves the web users of the old "server" values "user", "pass" and "admin"
// into one key per user under "server\users" (start-up step 30). Each
// password is stored as the hash a login checks (app/PasswordHash.h).
#include <QString>

// Every user is written and the three old values deleted in one store
// transaction, the deletion after every write: a failed write leaves the old
// values and no new user behind, for the next start to try again. Entries
// whose name is empty or holds a "\" or a control character are skipped with
// a warning in the log (their password and level are still taken).
void MigrateLegacyWebUsers();

// Tests only: called before each user is written; returning false makes that
// write fail. Pass nullptr to remove it.
using LegacyWebUserWriteHook = bool (*)(const QString& userName);
void SetLegacyWebUserWriteHookForTest(LegacyWebUserWriteHook hook);
