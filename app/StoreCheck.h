#pragma once
// What the program says about its settings store at start: the store it must
// not start on (damaged, read-only, unreadable), and a new empty store made
// where clips were recorded before (the settings were lost, not never set).
//
// Threading: plain functions.

#include "platform/registry/Registry.h"

#include <QString>
#include <QStringList>

#include <optional>

// The message that ends the start, none when the program may go on.
std::optional<QString> StoreStartFault(const zk::RegStoreState& state);

// A store named by `state` was just created while one of `clipFolders`
// holds a file: the log line saying so, else none.
std::optional<QString> NewStoreNote(const zk::RegStoreState& state, const QStringList& clipFolders);
