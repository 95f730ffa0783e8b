#pragma once
// The keyed text table: short texts stored under a 32-bit key (the web
// server keeps each peer's user name under its IPv4 address; the connection
// list reads it). A later text for a key replaces the earlier one. At most
// kMaxKeyedTexts keys are kept; a new key beyond that drops the key set
// longest ago.
//
// Threading: any thread. Every call waits at most 2000 ms for the semaphore
// it was given (the application's clip-index semaphore) and gives up
// silently when it cannot get it, so a busy holder makes callers skip rather
// than block.

#include "platform/sync/Sync.h"

#include <QString>

#include <cstdint>
#include <list>
#include <unordered_map>

inline constexpr std::size_t kMaxKeyedTexts = 4096;
inline constexpr uint32_t kKeyedTextWaitMs = 2000;

class KeyedTextTable {
public:
    explicit KeyedTextTable(zk::Semaphore& semaphore);
    KeyedTextTable(const KeyedTextTable&) = delete;
    KeyedTextTable& operator=(const KeyedTextTable&) = delete;

    // Stores the text under the key; nothing when the semaphore stays busy.
    void SetKeyedText(uint32_t key, const QString& text);
    // The text of the key; false when it is absent or the semaphore stays busy.
    bool GetKeyedText(uint32_t key, QString& text);

private:
    struct Entry {
        QString text;
        std::list<uint32_t>::iterator age;
    };

    zk::Semaphore& m_semaphore;
    std::unordered_map<uint32_t, Entry> m_texts;
    std::list<uint32_t> m_keysBySetTime; // Oldest first.
};
