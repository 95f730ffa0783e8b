#pragma once
// The start-up countdown ("gotime" under Options): how long the traffic
// signal stays yellow, with recording held, before it turns green. Stored in
// tenths of a minute. The start-up, the signal button and a script's
// "signal 2" all start it from here, so a store without the value gives each
// of them the same countdown.

#include "platform/registry/Registry.h"

#include <QString>

#include <cstdint>

// The countdown when none is stored: half a minute.
inline constexpr zk::DWORD kDefaultGoTime = 5;
// One stored unit in milliseconds.
inline constexpr uint32_t kGoTimeUnitMs = 6000;

// The stored "gotime", kDefaultGoTime when the store has none.
zk::DWORD StoredGoTime(const QString& root);

// The stored countdown in milliseconds, as the status block's goTimeMs holds it.
uint32_t StoredGoTimeMs(const QString& root);
