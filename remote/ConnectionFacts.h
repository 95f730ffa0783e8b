#pragma once
// The facts of a remote connection that the "clist" answer reports.

#include "app/ConnectionRecord.h"

class CRemoteConnection;
class KeyedTextTable;

// The user is the text the keyed table holds for the peer's address; the
// spans are whole seconds. The caller holds the camera-list semaphore.
ConnectionFacts ConnectionFactsOf(const CRemoteConnection& connection, KeyedTextTable& users);
