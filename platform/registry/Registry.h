#pragma once
// The settings store: a hierarchical key/value store with the operations and
// results of the Windows registry, kept in one SQLite file
// (<data root>/registry.db) that stands for HKEY_LOCAL_MACHINE.
//
// Keys are "\"-separated paths; "/" is an ordinary character and "." and ".."
// are ordinary names. One trailing backslash is ignored ("A\B\" is "A\B"); a
// leading backslash or an empty name inside a path ("A\\B") gives
// ERROR_BAD_PATHNAME. Key and value names compare case-insensitively (Unicode
// case folding) and keep the spelling they were created with. The empty value
// name is the default value. Values are raw bytes plus a type; reads never
// look at the type.
//
// Handles carry Win32 access rights: querying and enumerating values needs
// KEY_QUERY_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS, setting and
// deleting values KEY_SET_VALUE, creating a subkey KEY_CREATE_SUB_KEY.
//
// Threading: every function may be called from any thread. Each thread keeps
// its own connection with prepared statements; a busy database is waited for
// and retried, never reported as a missing value. Other processes may use the
// same file at the same time.

#include "platform/errors/Errors.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace zk {

struct RegKeyObject;
using HKEY = RegKeyObject*;
using REGSAM = uint32_t;

// The predefined roots. HKEY_LOCAL_MACHINE is the store; every lookup under
// HKEY_CURRENT_USER misses (ERROR_FILE_NOT_FOUND) and every write to it fails.
extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_CURRENT_USER;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Chooses the store file for the whole process (tests give each case its own);
// an empty path goes back to the default. Until called, the store is
// "<data root>/registry.db" of platform/paths. Handles opened on an earlier
// store become invalid (ERROR_INVALID_HANDLE; RegCloseKey still frees them).
// The calling thread closes its connection to the old file at once, other
// threads on their next call.
void RegUseStore(const QString& filePath);
QString RegStorePath();

// Hands the calling thread's connection back to the store's kept ones, as the
// thread's end does; its next call takes one again. For threads that wait
// long between uses: a connection that a thread still holds when the process
// ends keeps the store's log and its index from being removed. Does nothing
// inside a batch or a snapshot.
void RegReleaseThreadConnection();

// Makes the calling thread one of many that share a few connections: it
// takes one (waiting, a couple of seconds at most, while all are held) on
// its first call after a release, and gives it back with
// RegReleaseThreadConnection or its end. For the short-lived work of a
// crowd of threads, such as a server's connections.
void RegShareThreadConnections();

// True when this process may write the store (decided when it is first opened:
// the file, or its folder when the file is missing, must be writable). A
// missing store file is created mode 0600 and a missing folder mode 0700.
bool RegStoreWritable();

// What a whole check of the store found (RegCheckStore).
enum class RegStoreCondition {
    Sound, // opened and checked: nothing wrong
    Created, // missing, and created empty by this check
    ReadOnly, // sound, but this process may not write it
    Damaged, // not a store, or SQLite finds it damaged; `reason` says how
    Unreadable, // cannot be read, or was missing and cannot be created
};
struct RegStoreState {
    RegStoreCondition condition = RegStoreCondition::Sound;
    QString path;
    QString reason; // SQLite's message for a damaged store
};

// Opens the store as the first call would and runs SQLite's quick check of
// the whole file, for a program that must not go on with a store it cannot
// trust. Reads only: a damaged file is left as it is. Any thread.
RegStoreState RegCheckStore();

// Creates the key (and missing parents) when the store is writable, else opens
// it read-only when it exists. `access` MAXIMUM_ALLOWED grants what the store
// allows; asking for write access on a read-only store gives
// ERROR_ACCESS_DENIED. `disposition` receives REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY when given.
//
// Each thread remembers the keys it opened by path, so opening a path again
// costs no database access: such a handle takes effect at its first use. If
// another thread or process deleted the key in between, that use reaches (and
// for a write, creates) the key now at that path instead of failing with
// ERROR_KEY_DELETED. A handle that has been used once behaves as on Windows.
LONG RegCreateKeyEx(HKEY parent, const QString& subKey, DWORD options, REGSAM access, HKEY* result,
    DWORD* disposition = nullptr);

// Opens an existing key; never creates one. Use this for names that come from
// outside input. ERROR_FILE_NOT_FOUND when the key does not exist. The empty
// subkey opens a new handle to `parent` itself. Asking for write access on a
// read-only store gives ERROR_ACCESS_DENIED, as for RegCreateKeyEx.
LONG RegOpenKeyEx(HKEY parent, const QString& subKey, DWORD options, REGSAM access, HKEY* result);

LONG RegCloseKey(HKEY key);

// Win32 buffer rules: with `data` null only the size is returned; a buffer too
// small gives ERROR_MORE_DATA with *dataSize set to the size needed. `type` and
// `dataSize` may be null.
LONG RegQueryValueEx(HKEY key, const QString& valueName, DWORD* type, void* data, DWORD* dataSize);
LONG RegSetValueEx(
    HKEY key, const QString& valueName, DWORD type, const void* data, DWORD dataSize);
LONG RegDeleteValue(HKEY key, const QString& valueName);

// Deletes a key that has no subkeys; a key with subkeys gives
// ERROR_ACCESS_DENIED, as on Windows. The empty subkey deletes `parent`'s own
// key; the root cannot be deleted. Handles still open on a deleted key give
// ERROR_KEY_DELETED.
LONG RegDeleteKey(HKEY parent, const QString& subKey);
// Deletes the key with all its subkeys and values. The empty subkey deletes
// everything below `key` but keeps `key` itself, as on Windows.
LONG RegDeleteTree(HKEY key, const QString& subKey);

// Enumeration by index from 0; ERROR_NO_MORE_ITEMS past the end. Subkeys come
// in case-insensitive name order, values in creation order. Names keep their
// original spelling. RegEnumValue follows the buffer rules of RegQueryValueEx
// for its data (the name is still returned with ERROR_MORE_DATA).
LONG RegEnumKeyEx(HKEY key, DWORD index, QString* name);
LONG RegEnumValue(HKEY key, DWORD index, QString* name, DWORD* type, void* data, DWORD* dataSize);

// Counts and largest sizes (names in characters, data in bytes); any pointer
// may be null.
LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
    DWORD* maxValueNameLen, DWORD* maxValueLen);

// Saves the key's subtree (values and subkeys, not its own name) to a new
// standalone file; the file must not exist (ERROR_ALREADY_EXISTS). The file is
// created owner-only.
LONG RegSaveKey(HKEY key, const QString& filePath);
// Replaces the key's values and subkeys with those of a saved file. The file is
// checked whole first and the target is changed in one transaction, so a
// truncated or foreign file (ERROR_NOT_REGISTRY_FILE / ERROR_REGISTRY_CORRUPT)
// leaves the target untouched.
LONG RegRestoreKey(HKEY key, const QString& filePath);

// Runs the writes of this thread until the object goes out of scope in one
// transaction (committed at the end, rolled back when Rollback() was called).
// Nested batches join the outer one; a Rollback() in any of them rolls back
// the whole outer batch, whose Commit() then returns ERROR_CANTWRITE. Other
// writers of the store wait while a batch is open, so keep batches short.
class RegBatch {
public:
    RegBatch();
    ~RegBatch();
    RegBatch(const RegBatch&) = delete;
    RegBatch& operator=(const RegBatch&) = delete;

    void Rollback();
    // Commits now; returns ERROR_SUCCESS or the error of the commit.
    LONG Commit();

private:
    bool m_active = false;
    bool m_rollback = false;
};

// Runs this thread's reads until the object goes out of scope in one read
// transaction, so that each read takes no lock of its own: for code that reads
// many values at once. The reads see the store as it was at the first of them.
// A write or a batch of the thread ends the snapshot first; reads after it
// see the store anew. Nested snapshots join the outer one. Keep them short:
// the log cannot be checkpointed past an open snapshot.
class RegReadSnapshot {
public:
    RegReadSnapshot();
    ~RegReadSnapshot();
    RegReadSnapshot(const RegReadSnapshot&) = delete;
    RegReadSnapshot& operator=(const RegReadSnapshot&) = delete;
};

// Owning handle for code that prefers RAII over RegCloseKey.
struct RegKeyCloser {
    void operator()(RegKeyObject* key) const { RegCloseKey(key); }
};
using UniqueHKEY = std::unique_ptr<RegKeyObject, RegKeyCloser>;

} // namespace zk
