#pragma once
// The program-wide instant-messaging client and the account it signs in with,
// kept under the key "server\im":
//   "server"   host[:port] of the XMPP server; empty: the account's domain;
//   "user"     the account's address (JID), "name@domain";
//   "password" Base64 of the password, as the mail and FTP passwords.
// The account is read at each call, so a changed setting applies at the next
// sign-in. Thread-safe.

#include "app/RegistryHelpers.h"
#include "platform/im/InstantMessenger.h"

#include <memory>
#include <optional>

// The account, or nullopt when the user or the password is missing (or the
// password is not Base64).
std::optional<zk::ImAccount> ReadImAccount(const QString& root = kRegistryRoot);
// Why that account cannot be used, in a sentence a user reads ("No
// instant-message account is set up."); empty when it can.
QString ImAccountProblem(const QString& root = kRegistryRoot);
// The zkconfig commands that set the account up, a few lines.
QString ImAccountSetupText();

// The one client of the program, running on its own thread, or nullptr when
// no account is configured: then no messenger can be created.
std::shared_ptr<zk::InstantMessenger> ProgramMessenger();
