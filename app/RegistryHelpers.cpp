/*
 * Reads, writes and copies settings in the registry store. Keys are opened through OpenAppKey and
 * OpenAppSubKey, and OpenSub wraps the result in an owning handle; getters then decode the raw
 * bytes as a number, a text or a list, and setters encode them the same way. A getter that cannot
 * open its key or read its value gives the default or false. CopyRegTree stands apart and works on
 * handles its caller supplies. The only shared state is the copy error handler, which has its own
 * lock.
 */
#include "app/RegistryHelpers.h"

#include "platform/text/Text.h"

#include <cstdio>
#include <mutex>
#include <vector>

using namespace zk;

namespace {

std::mutex g_errorHandlerLock;
// Empty until SetCopyRegTreeErrorHandler installs one; read and replaced under g_errorHandlerLock.
RegCopyErrorHandler g_errorHandler;

void ReportCopyError(const QString& text)
{
    RegCopyErrorHandler handler;
    {
        // The handler is copied under the lock and called after its release, so one that blocks,
        // or that installs another handler, does not hold up or deadlock a thread waiting for the
        // lock.
        std::lock_guard lock(g_errorHandlerLock);
        handler = g_errorHandler;
    }
    if (handler)
        handler(text);
    else
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

// Creates the key when allowed and possible, else opens it for reading. An
// existing-only open asks for what the store allows, so its handle can write.
HKEY CreateOrOpen(HKEY parent, const QString& subKey, KeyOpen open)
{
    HKEY key = nullptr;
    if (open == KeyOpen::ExistingOnly)
        return RegOpenKeyEx(parent, subKey, 0, MAXIMUM_ALLOWED, &key) == ERROR_SUCCESS ? key
                                                                                      : nullptr;
    // Creating also opens a key that already exists, so the read-only open below is reached just
    // when this access was refused or failed.
    if (RegCreateKeyEx(parent, subKey, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED, &key)
        == ERROR_SUCCESS)
        return key;
    if (RegOpenKeyEx(parent, subKey, 0, KEY_READ, &key) == ERROR_SUCCESS)
        return key;
    return nullptr;
}

UniqueHKEY OpenSub(const QString& root, const QString& subKey, KeyOpen open)
{
    return UniqueHKEY(OpenAppSubKey(root, subKey, open));
}

bool WriteValue(const QString& root, const QString& subKey, const QString& valueName, DWORD type,
                const void* data, DWORD size)
{
    UniqueHKEY key = OpenSub(root, subKey, KeyOpen::CreateMissing);
    if (!key)
        return false;
    return RegSetValueEx(key.get(), valueName, type, data, size) == ERROR_SUCCESS;
}

// Reads a whole value into `bytes`; false when it is missing or unreadable.
bool ReadValue(HKEY key, const QString& valueName, std::vector<unsigned char>& bytes, DWORD* type)
{
    // The value may grow between the size query and the read; try again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The first query passes no buffer and yields only the size; the second fills a buffer of
        // that size. If the value grew from 10 to 20 bytes in between, the second answers
        // ERROR_MORE_DATA and the next round starts with 20.
        DWORD size = 0;
        if (RegQueryValueEx(key, valueName, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return false;
        bytes.resize(size);
        LONG rc = RegQueryValueEx(key, valueName, type, bytes.data(), &size);
        if (rc == ERROR_SUCCESS) {
            // The value may also have shrunk since the size query; cutting to the length really
            // read keeps leftover bytes out of the result.
            bytes.resize(size);
            return true;
        }
        if (rc != ERROR_MORE_DATA)
            return false;
    }
    return false;
}

// UTF-16 code units of `bytes` (an odd last byte is ignored).
const char16_t* Units(const std::vector<unsigned char>& bytes, size_t& count)
{
    // Five bytes give two units. The returned pointer leads into `bytes` and holds only while that
    // vector is alive and not resized.
    count = bytes.size() / 2;
    return reinterpret_cast<const char16_t*>(bytes.data());
}

} // namespace

QString AppKeyPath(const QString& root)
{
    return QStringLiteral("Software\\%1\\%2").arg(root, kAppName);
}

HKEY OpenAppKey(const QString& root)
{
    return CreateOrOpen(HKEY_LOCAL_MACHINE, AppKeyPath(root), KeyOpen::CreateMissing);
}

HKEY OpenAppSubKey(const QString& root, const QString& subKey, KeyOpen open)
{
    // The application key is opened with CreateMissing even for ExistingOnly; `open` governs the
    // subkey alone. The guard closes this handle on return, and the subkey's handle stays usable
    // without it.
    UniqueHKEY app(OpenAppKey(root));
    if (!app)
        return nullptr;
    // release() keeps the guard from closing the handle that now belongs to the caller.
    if (subKey.isEmpty())
        return app.release();
    return CreateOrOpen(app.get(), subKey, open);
}

namespace {

DWORD ReadDword(HKEY key, const QString& valueName, DWORD defaultValue)
{
    if (!key)
        return defaultValue;
    // Zeroed first, so that bytes a shorter value does not fill count as zero: the two bytes 2C 01
    // read as 300. Data over four bytes makes the query fail, which gives the default.
    unsigned char bytes[4] = {0, 0, 0, 0};
    DWORD size = sizeof bytes;
    if (RegQueryValueEx(key, valueName, nullptr, bytes, &size) != ERROR_SUCCESS)
        return defaultValue;
    // Little-endian, as the store keeps DWORD data; shorter data reads zero-extended.
    return DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
}

QString ReadString(HKEY key, const QString& valueName, const QString& defaultValue)
{
    if (!key)
        return defaultValue;
    std::vector<unsigned char> bytes;
    if (!ReadValue(key, valueName, bytes, nullptr))
        return defaultValue;
    size_t count = 0;
    const char16_t* units = Units(bytes, count);
    size_t length = 0;
    while (length < count && units[length] != 0)
        ++length;
    return Utf16Text(units, qsizetype(length));
}

} // namespace

DWORD GetRegDword(const QString& root, const QString& subKey, const QString& valueName,
                  DWORD defaultValue, KeyOpen open)
{
    UniqueHKEY key = OpenSub(root, subKey, open);
    return ReadDword(key.get(), valueName, defaultValue);
}

RegKeyReader::RegKeyReader(const QString& root)
    : m_key(OpenAppKey(root))
{
}

RegKeyReader::RegKeyReader(const RegKeyReader& parent, const QString& subKey)
{
    // With an unopened parent the handle stays null and the reads give their defaults. The new
    // reader owns its own handle, so the parent may be destroyed first.
    if (parent.m_key)
        m_key = CreateOrOpen(parent.m_key, subKey, KeyOpen::ExistingOnly);
}

RegKeyReader::~RegKeyReader()
{
    if (m_key)
        RegCloseKey(m_key);
}

DWORD RegKeyReader::Dword(const QString& valueName, DWORD defaultValue) const
{
    return ReadDword(m_key, valueName, defaultValue);
}

QString RegKeyReader::String(const QString& valueName, const QString& defaultValue) const
{
    return ReadString(m_key, valueName, defaultValue);
}

bool GetRegBinary(const QString& root, const QString& subKey, const QString& valueName,
                  std::vector<unsigned char>& bytes, KeyOpen open)
{
    UniqueHKEY key = OpenSub(root, subKey, open);
    // Read into a local vector, because ReadValue resizes its buffer even when the read then
    // fails, and the caller's `bytes` must stay as they were.
    std::vector<unsigned char> data;
    if (!key || !ReadValue(key.get(), valueName, data, nullptr))
        return false;
    bytes = std::move(data);
    return true;
}

QString GetRegString(const QString& root, const QString& subKey, const QString& valueName,
                     const QString& defaultValue, KeyOpen open)
{
    UniqueHKEY key = OpenSub(root, subKey, open);
    return ReadString(key.get(), valueName, defaultValue);
}

bool GetRegMultiString(const QString& root, const QString& subKey, const QString& valueName,
                       QStringList& strings, KeyOpen open)
{
    UniqueHKEY key = OpenSub(root, subKey, open);
    if (!key)
        return false;
    std::vector<unsigned char> bytes;
    DWORD type = REG_NONE;
    if (!ReadValue(key.get(), valueName, bytes, &type) || type != REG_MULTI_SZ)
        return false;
    strings.clear();
    size_t count = 0;
    const char16_t* units = Units(bytes, count);
    size_t start = 0;
    // For the units a 0 b c 0 0 the rounds take "a" from 0 to 1 and "bc" from 2 to 4, then meet
    // the empty string at 5. Data that ends without a zero still yields its last string, since
    // `end` stops at `count`.
    while (start < count) {
        size_t end = start;
        while (end < count && units[end] != 0)
            ++end;
        if (end == start)
            break; // the empty string closes the list
        strings.append(Utf16Text(units + start, qsizetype(end - start)));
        start = end + 1;
    }
    return true;
}

bool SetRegDword(const QString& root, const QString& subKey, const QString& valueName,
                 DWORD value)
{
    // Lowest byte first, the order ReadDword puts together again: 300 is stored as 2C 01 00 00.
    const unsigned char bytes[4] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    return WriteValue(root, subKey, valueName, REG_DWORD, bytes, sizeof bytes);
}

bool EnsureRegDword(const QString& root, const QString& subKey, const QString& valueName,
                    DWORD defaultValue)
{
    // Whatever type the value had, it is written back as REG_DWORD.
    return SetRegDword(root, subKey, valueName,
                       GetRegDword(root, subKey, valueName, defaultValue));
}

bool SetRegString(const QString& root, const QString& subKey, const std::optional<QString>& text,
                  const std::optional<QString>& valueName)
{
    // The name is tested before the text, so a call without a name deletes the key even when a
    // text is given.
    if (!valueName) {
        // Deleting the application key itself is never meant.
        if (subKey.isEmpty())
            return false;
        UniqueHKEY app(OpenAppKey(root));
        if (!app)
            return false;
        return RegDeleteKey(app.get(), subKey) == ERROR_SUCCESS;
    }
    UniqueHKEY key = OpenSub(root, subKey, KeyOpen::CreateMissing);
    if (!key)
        return false;
    if (!text)
        return RegDeleteValue(key.get(), *valueName) == ERROR_SUCCESS;
    // The size counts bytes with the terminator: "ab" takes (2 + 1) * 2 = 6.
    const DWORD size = DWORD(text->size() + 1) * 2;
    return RegSetValueEx(key.get(), *valueName, REG_SZ, text->utf16(), size) == ERROR_SUCCESS;
}

bool SetRegMultiString(const QString& root, const QString& subKey, const QString& valueName,
                       const QStringList& strings)
{
    // "a" and "bc" become the units a 0 b c 0 0, 12 bytes. An empty list becomes a single zero, 2
    // bytes, and reads back as an empty list.
    std::u16string data;
    for (const QString& s : strings) {
        data.append(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
        data.push_back(u'\0');
    }
    data.push_back(u'\0');
    return WriteValue(root, subKey, valueName, REG_MULTI_SZ, data.data(),
                      DWORD(data.size() * 2));
}

// Copies the values of this level, then calls itself for each subkey with `dest` as the new
// parent. The first error ends the copy and is passed up through the levels; what was copied by
// then stays in the destination. Values that an existing destination holds under other names are
// kept.
LONG CopyRegTree(HKEY source, HKEY destParent, const QString& subKeyName)
{
    HKEY dest = nullptr;
    LONG rc = RegCreateKeyEx(destParent, subKeyName, REG_OPTION_NON_VOLATILE, MAXIMUM_ALLOWED,
                             &dest);
    if (rc != ERROR_SUCCESS)
        return rc;
    UniqueHKEY destGuard(dest);

    // The buffer serves all values of this level and only grows.
    std::vector<unsigned char> data(1024);
    for (DWORD index = 0;; ++index) {
        QString name;
        DWORD type = REG_NONE;
        DWORD size = DWORD(data.size());
        rc = RegEnumValue(source, index, &name, &type, data.data(), &size);
        while (rc == ERROR_MORE_DATA) {
            // `size` goes in as the room available and comes back as the length, so it is set
            // again before each try. A 3000-byte value needs two rounds here, which take the
            // buffer from 1024 to 3072 bytes.
            data.resize(data.size() + 1024);
            size = DWORD(data.size());
            rc = RegEnumValue(source, index, &name, &type, data.data(), &size);
        }
        if (rc == ERROR_NO_MORE_ITEMS) {
            rc = ERROR_SUCCESS;
            break;
        }
        if (rc != ERROR_SUCCESS) {
            // Only a failed value enumeration is reported; the other errors reach the caller
            // through the return code alone.
            ReportCopyError(QStringLiteral("%1 %2").arg(name).arg(rc));
            return rc;
        }
        rc = RegSetValueEx(dest, name, type, data.data(), size);
        if (rc != ERROR_SUCCESS)
            return rc;
    }

    for (DWORD index = 0;; ++index) {
        QString name;
        rc = RegEnumKeyEx(source, index, &name);
        if (rc == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS)
            return rc;
        HKEY child = nullptr;
        rc = RegOpenKeyEx(source, name, 0, MAXIMUM_ALLOWED, &child);
        if (rc != ERROR_SUCCESS)
            return rc;
        // The guard lives for one round, so each subkey is closed before the next one is opened.
        UniqueHKEY childGuard(child);
        rc = CopyRegTree(child, dest, name);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
}

void SetCopyRegTreeErrorHandler(RegCopyErrorHandler handler)
{
    // An empty handler brings back the output to standard error. A report that has already taken
    // its copy may still call the former handler after this returns.
    std::lock_guard lock(g_errorHandlerLock);
    g_errorHandler = std::move(handler);
}
