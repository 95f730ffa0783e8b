/*
 * Pairs a map with a list of keys in setting order; each entry holds its list position, so
 * renewing or evicting needs no list search. Reading does not renew a key.
 */
#include "app/KeyedTextTable.h"

KeyedTextTable::KeyedTextTable(zk::Semaphore& semaphore)
    : m_semaphore(semaphore)
{
}

void KeyedTextTable::SetKeyedText(uint32_t key, const QString& text)
{
    zk::SemaphoreGuard guard(m_semaphore, kKeyedTextWaitMs);
    if (!guard)
        return;
    auto found = m_texts.find(key);
    if (found != m_texts.end()) {
        found->second.text = text;
        // Splicing moves the node itself, so the stored iterator stays valid.
        m_keysBySetTime.splice(m_keysBySetTime.end(), m_keysBySetTime, found->second.age);
        return;
    }
    if (m_texts.size() >= kMaxKeyedTexts) {
        // The map entry goes first, while the list still holds its key.
        m_texts.erase(m_keysBySetTime.front());
        m_keysBySetTime.pop_front();
    }
    m_keysBySetTime.push_back(key);
    m_texts.emplace(key, Entry {text, std::prev(m_keysBySetTime.end())});
}

bool KeyedTextTable::GetKeyedText(uint32_t key, QString& text)
{
    zk::SemaphoreGuard guard(m_semaphore, kKeyedTextWaitMs);
    if (!guard)
        return false;
    auto found = m_texts.find(key);
    if (found == m_texts.end())
        return false;
    text = found->second.text;
    return true;
}
