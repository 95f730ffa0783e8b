#pragma once
// Moves the web users of the old "server" values "user", "pass" and "admin"
// into one key per user under "server\users" (start-up step 30).
void MigrateLegacyWebUsers();
