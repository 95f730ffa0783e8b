#pragma once
// The common way every part of the program reads and writes one setting.
//
// All settings live under the application key "Software\<root>\Zorv Kelm" of
// the store (HKEY_LOCAL_MACHINE). Every function takes the company root text
// ("Quorlan Software") first and a subkey relative to the application key ("" is
// the application key itself). Settings are read at the moment of use, with an
// explicit default, and never cached. A process that may not write the store
// still reads every value; every write then returns false.
//
// The functions keep no state and may be called from any thread.

#include "platform/registry/Registry.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// The company key name the application object passes as `root`.
inline const QString kRegistryRoot = QStringLiteral("Quorlan Software");
// The application name under the company key (the application title).
inline const QString kAppName = QStringLiteral("Zorv Kelm");

// How a missing key is treated. Names that come from outside input (users and
// cameras named in commands or requests) use KeyOpen::ExistingOnly, so that
// probing names never creates keys.
enum class KeyOpen {
    CreateMissing,
    ExistingOnly,
};

// "Software\<root>\Zorv Kelm", the application key's path in the store.
QString AppKeyPath(const QString& root);

// Opens the application key, creating it when the process may; falls back to a
// read-only open. Returns nullptr when both fail. The caller closes the handle.
zk::HKEY OpenAppKey(const QString& root);

// Opens `subKey` under the application key, creating it (also for a read) when
// the process may and `open` allows; falls back to a read-only open. Returns
// nullptr when the key cannot be opened. The caller closes the handle.
zk::HKEY OpenAppSubKey(const QString& root, const QString& subKey,
                       KeyOpen open = KeyOpen::CreateMissing);

// Reads up to four bytes of the value whatever its type ("a" stored as text
// reads as 0x00000061); longer data, a missing value or key give the default.
zk::DWORD GetRegDword(const QString& root, const QString& subKey, const QString& valueName,
                      zk::DWORD defaultValue, KeyOpen open = KeyOpen::CreateMissing);

// Reads the value as UTF-16 text whatever its type, up to its first zero
// character; text stored without its terminator or with an odd byte count is
// read without going past its data. A missing value or key give the default;
// an existing empty value gives the empty text.
QString GetRegString(const QString& root, const QString& subKey, const QString& valueName,
                     const QString& defaultValue, KeyOpen open = KeyOpen::CreateMissing);

// Fills `strings` with the strings of a REG_MULTI_SZ value up to the first empty
// one. Returns false (leaving `strings` alone) when the key or value is missing
// or the value has another type.
bool GetRegMultiString(const QString& root, const QString& subKey, const QString& valueName,
                       QStringList& strings, KeyOpen open = KeyOpen::CreateMissing);

// Fills `bytes` with the value's data whatever its type. Returns false (leaving
// `bytes` alone) when the key or value is missing.
bool GetRegBinary(const QString& root, const QString& subKey, const QString& valueName,
                  std::vector<unsigned char>& bytes, KeyOpen open = KeyOpen::CreateMissing);

// Several reads from one key: the application key opened once (by name, which
// may write the store when it creates the key), and its subkeys opened from it
// as KeyOpen::ExistingOnly opens them. Dword and String read as GetRegDword and
// GetRegString do; a key that could not be opened gives the defaults.
class RegKeyReader {
public:
    explicit RegKeyReader(const QString& root);
    RegKeyReader(const RegKeyReader& parent, const QString& subKey);
    ~RegKeyReader();
    RegKeyReader(const RegKeyReader&) = delete;
    RegKeyReader& operator=(const RegKeyReader&) = delete;
    zk::DWORD Dword(const QString& valueName, zk::DWORD defaultValue) const;
    QString String(const QString& valueName, const QString& defaultValue) const;

private:
    zk::HKEY m_key = nullptr;
};

bool SetRegDword(const QString& root, const QString& subKey, const QString& valueName,
                 zk::DWORD value);

// Writes the value's current content, or the default when it is missing, so
// that the value exists afterwards. True when the write succeeded.
bool EnsureRegDword(const QString& root, const QString& subKey, const QString& valueName,
                    zk::DWORD defaultValue);

// Three forms:
// - no value name: deletes the key `subKey` (only when it has no subkeys);
// - a value name and no text: deletes the value;
// - a value name and a text: writes the text as REG_SZ with its terminator (the
//   empty text is stored as an empty string).
// False when the key cannot be opened, else whether the store call succeeded.
bool SetRegString(const QString& root, const QString& subKey, const std::optional<QString>& text,
                  const std::optional<QString>& valueName);

// Writes the strings as REG_MULTI_SZ: each with its zero character, then one
// more zero character. Strings after an empty one are lost when read back.
bool SetRegMultiString(const QString& root, const QString& subKey, const QString& valueName,
                       const QStringList& strings);

// Copies the values and subkeys of `source` into a new or existing key
// `subKeyName` under `destParent`, keeping every value's type and bytes.
// Returns 0, or the Win32 error that stopped the copy. The caller deletes the
// source after a copy only when this returned 0.
zk::LONG CopyRegTree(zk::HKEY source, zk::HKEY destParent, const QString& subKeyName);

// Where CopyRegTree reports a failed value enumeration: the text "<value name>
// <error>". The application object points it at a message box, or at the log
// (level 2) in service mode, where nothing may block; until then it goes to
// standard error.
using RegCopyErrorHandler = std::function<void(const QString& text)>;
void SetCopyRegTreeErrorHandler(RegCopyErrorHandler handler);
