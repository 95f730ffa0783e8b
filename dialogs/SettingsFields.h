#pragma once
// Reads and writes one settings key's named values, for the pages that keep a
// record of fields: a value missing from the store (or a missing key) leaves
// the field at its default; writes create the key.

#include "app/RegistryHelpers.h"

#include <QString>

#include <cstdint>

class SettingsReader {
public:
    SettingsReader(const QString& root, const QString& key)
        : m_root(root)
        , m_key(key)
    {
    }
    void Number(const char* name, int& value) const
    {
        value = int(GetRegDword(
            m_root, m_key, QString::fromLatin1(name), zk::DWORD(value), KeyOpen::ExistingOnly));
    }
    void Number(const char* name, uint32_t& value) const
    {
        value = GetRegDword(m_root, m_key, QString::fromLatin1(name), value, KeyOpen::ExistingOnly);
    }
    void Text(const char* name, QString& value) const
    {
        value
            = GetRegString(m_root, m_key, QString::fromLatin1(name), value, KeyOpen::ExistingOnly);
    }

private:
    const QString m_root;
    const QString m_key;
};

class SettingsWriter {
public:
    SettingsWriter(const QString& root, const QString& key)
        : m_root(root)
        , m_key(key)
    {
    }
    void Number(const char* name, int64_t value) const
    {
        SetRegDword(m_root, m_key, QString::fromLatin1(name), zk::DWORD(value));
    }
    void Text(const char* name, const QString& value) const
    {
        SetRegString(m_root, m_key, value, QString::fromLatin1(name));
    }

private:
    const QString m_root;
    const QString m_key;
};
