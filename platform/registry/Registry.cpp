// The settings store on SQLite.
//
// Layout: table `keys` (id, parent, name, folded) forms the tree, key 1 being
// the root (HKEY_LOCAL_MACHINE); table `vals` (id, key, name, folded, type,
// data) holds the values, its AUTOINCREMENT id giving creation order. Names
// are kept as given and compared through their QString::toCaseFolded() copy.
// A saved subtree is a standalone file of the same layout whose key 1 is the
// saved key.
//
// Connections: one per thread (thread_local), in WAL mode with foreign keys
// on, each with its prepared statements and a cache of key paths it opened.
// Readers do not wait for writers in WAL mode; SQLite's busy handler and
// Retrying() wait out the rare busy cases (recovery, exclusive locks), so a
// busy database never reads as a missing value. Writes of one value are one
// statement; everything larger runs in a transaction (a savepoint inside a
// RegBatch).
//
// Without write access the store opens read-only. SQLite reads a WAL database
// read-only only while its -wal and -shm files exist and can be read; after
// the last writer has closed (files removed) the database file is complete
// and is opened immutable until a writer fills the log again. Keeping the
// database in rollback-journal mode would avoid that case but would block
// readers during every write, which the many reader threads cannot afford.
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryStamp.h"

#include "platform/fd/UniqueFd.h"
#include "platform/ipc/ConsoleGroup.h"
#include "platform/paths/Paths.h"
#include "platform/registry/RegistryTesting.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStringDecoder>
#include <QtGlobal>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zk {

// A key handle. The predefined roots are static objects; every other handle is
// allocated by RegCreateKeyEx/RegOpenKeyEx and freed by RegCloseKey. A handle
// may be used from several threads, so the fields that change are atomic.
struct RegKeyObject {
    enum class Kind { LocalMachine, CurrentUser, Key };

    explicit RegKeyObject(Kind k)
        : kind(k)
    {
    }

    const Kind kind;
    // RegUseStore generation the handle belongs to (not checked for the roots).
    uint64_t generation = 0;
    REGSAM access = KEY_ALL_ACCESS;
    std::atomic<int64_t> keyId {1};
    // False for a handle found through a connection's path cache: its key may
    // have been deleted (and the path created again) by another connection
    // since the cache entry was made. Such a handle is checked on its first
    // miss and then looked up again by its path.
    std::atomic<bool> verified {true};
    // The path the handle was opened by, from the root ("" for the root), as
    // given and case-folded; the folded form keys the path cache.
    QString pathFromRoot;
    QString foldedPath;
    bool createIfMissing = false;
};

namespace {

RegKeyObject g_localMachine {RegKeyObject::Kind::LocalMachine};
RegKeyObject g_currentUser {RegKeyObject::Kind::CurrentUser};

constexpr int64_t kRootKeyId = 1;
// PRAGMA application_id and user_version of the store and of saved subtrees
// ("ZKRG", layout 1).
constexpr int32_t kApplicationId = 0x5A4B5247;
constexpr int kSchemaVersion = 1;

// Key ids are AUTOINCREMENT so that an id is never used again after its key is
// deleted: a handle or cache entry naming a deleted key can never reach another
// key. The UNIQUE indexes also serve the parent/key lookups and the foreign key
// checks; vals_by_key orders a key's values by id, which is creation order.
constexpr const char* kSchemaSql = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id),
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  UNIQUE(parent, folded));
CREATE TABLE vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL REFERENCES keys(id),
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, folded));
CREATE INDEX vals_by_key ON vals(key);
INSERT INTO keys(id, parent, name, folded) VALUES(1, NULL, '', '');
PRAGMA application_id = 1514885703;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1514885703);

const char* const kFindChild = "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2";
const char* const kInsertKey = "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)";
const char* const kKeyExists = "SELECT 1 FROM keys WHERE id = ?1";
const char* const kDataVersion = "PRAGMA data_version";
const char* const kHasChild = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
const char* const kSelectValue = "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2";
const char* const kUpsertValue
    = "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data";
const char* const kDeleteValue = "DELETE FROM vals WHERE key = ?1 AND folded = ?2";
const char* const kDeleteKeyValues = "DELETE FROM vals WHERE key = ?1";
const char* const kDeleteKey = "DELETE FROM keys WHERE id = ?1";
const char* const kEnumKey
    = "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2";
const char* const kEnumValue
    = "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2";
const char* const kChildNames = "SELECT name FROM keys WHERE parent = ?1";
const char* const kValueSizes = "SELECT name, length(data) FROM vals WHERE key = ?1";
// Everything below ?1 (not ?1 itself).
const char* const kDeleteDescendantValues
    = "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1 "
      "UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
      "DELETE FROM vals WHERE key IN sub";
const char* const kDeleteDescendantKeys
    = "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1 "
      "UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
      "DELETE FROM keys WHERE id IN sub";
// ?1 and everything below it, parents before children.
const char* const kSubtreeKeys
    = "WITH RECURSIVE sub(id, depth) AS (SELECT ?1, 0 "
      "UNION ALL SELECT k.id, sub.depth + 1 FROM keys k JOIN sub ON k.parent = sub.id) "
      "SELECT keys.id, keys.parent, keys.name FROM sub JOIN keys USING(id) "
      "ORDER BY sub.depth, keys.id";
const char* const kSubtreeValues
    = "WITH RECURSIVE sub(id) AS (SELECT ?1 "
      "UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) "
      "SELECT key, name, type, data FROM vals WHERE key IN sub ORDER BY id";
const char* const kInsertKeyWithId
    = "INSERT INTO keys(id, parent, name, folded) VALUES(?1, ?2, ?3, ?4)";
const char* const kInsertValue
    = "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)";

// Rights that change the store; asking for any of them on a read-only store
// is refused. DELETE, WRITE_DAC, WRITE_OWNER and KEY_CREATE_LINK are the
// standard and registry bits that KEY_ALL_ACCESS adds to KEY_READ.
constexpr REGSAM kWriteRights
    = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x0020 | 0x00010000 | 0x00040000 | 0x00080000;

// A SQLite failure inside an operation. It never leaves this file: every
// public function catches it in Retrying() and turns it into a Win32 result.
struct SqlFailure {
    int rc;
};

std::atomic<RegBusyObserver> g_busyObserver {nullptr};

// How long an operation keeps retrying a busy database before it gives up
// with ERROR_BUSY. SQLite's busy handler waits within one attempt.
constexpr auto kBusyBudget = std::chrono::seconds(30);
constexpr int kBusyHandlerMaxCalls = 200;

bool IsBusy(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_PROTOCOL;
}

void NotifyBusy()
{
    if (RegBusyObserver observer = g_busyObserver.load())
        observer();
}

// 100 us, doubling up to 10 ms.
std::chrono::microseconds BusyBackoff(int attempt)
{
    return std::chrono::microseconds(100 << std::min(attempt, 7));
}

int BusyHandler(void*, int count)
{
    NotifyBusy();
    if (count >= kBusyHandlerMaxCalls)
        return 0;
    std::this_thread::sleep_for(BusyBackoff(count));
    return 1;
}

LONG Win32FromSqlite(int rc)
{
    if (rc == SQLITE_CONSTRAINT_FOREIGNKEY)
        return ERROR_KEY_DELETED;
    switch (rc & 0xff) {
    case SQLITE_OK:
        return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return ERROR_OUTOFMEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return ERROR_INVALID_PARAMETER;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
        return ERROR_BUSY;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

QByteArray NativePath(const QString& path)
{
    return QFile::encodeName(path);
}

// A SQLite URI for `path` with the given query ("immutable=1").
QByteArray SqliteUri(const QString& path, const char* query)
{
    QByteArray uri = "file:";
    for (const char ch : NativePath(QDir::cleanPath(QDir(path).absolutePath()))) {
        const auto byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte) || std::strchr("/._-~", ch))
            uri += ch;
        else
            uri += '%' + QByteArray::number(byte, 16).rightJustified(2, '0');
    }
    uri += '?';
    uri += query;
    return uri;
}

// Creates the missing folders of `dir`, each mode 0700.
bool MakeFolders(const QString& dir)
{
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    struct stat st { };
    if (::stat(NativePath(clean).constData(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const qsizetype slash = clean.lastIndexOf(u'/');
    if (slash > 0 && !MakeFolders(clean.left(slash)))
        return false;
    const QByteArray native = NativePath(clean);
    if (::mkdir(native.constData(), 0700) != 0)
        return errno == EEXIST;
    ::chmod(native.constData(), 0700);
    return true;
}

QString FolderOf(const QString& path)
{
    const QString absolute = QDir(path).absolutePath();
    const qsizetype slash = absolute.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : absolute.left(slash);
}

bool CanAccess(const QString& path, int mode)
{
    return ::faccessat(AT_FDCWD, NativePath(path).constData(), mode, AT_EACCESS) == 0;
}

// A -wal or -shm file is created by SQLite with the mode of the database; one
// left from a time the database was wider is narrowed to it.
void NarrowCompanionFiles(const QString& path)
{
    struct stat db { };
    if (::stat(NativePath(path).constData(), &db) != 0)
        return;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const QByteArray companion = NativePath(path) + suffix;
        struct stat st { };
        if (::stat(companion.constData(), &st) == 0 && (st.st_mode & 0777 & ~db.st_mode) != 0)
            ::chmod(companion.constData(), st.st_mode & db.st_mode & 0777);
    }
}

// With a console group, the -wal and -shm files of the open store are that
// group's as the store is (SQLite gives them the store's mode).
void ShareCompanionFiles(const QString& path)
{
    if (!ConsoleGroup())
        return;
    for (const char* suffix : {"-wal", "-shm"}) {
        UniqueFd fd(::open((NativePath(path) + suffix).constData(),
            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd)
            ShareWithConsoleGroup(fd.get());
    }
}

// A store of ours is shared with the console group when there is one:
// 0660 and that group's.
void ShareStore(int fd)
{
    struct stat st { };
    if (!ConsoleGroup() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)
        || st.st_uid != ::geteuid())
        return;
    if ((st.st_mode & 07777) != IpcObjectMode())
        ::fchmod(fd, IpcObjectMode());
    ShareWithConsoleGroup(fd);
}

// True when the write-ahead log next to `path` holds frames that the database
// file does not have yet.
bool WalHasFrames(const QString& path)
{
    struct stat st { };
    return ::stat((NativePath(path) + "-wal").constData(), &st) == 0 && st.st_size > 0;
}

// ---------------------------------------------------------------------------
// Store state and connections

// What this process may do with the store of the current generation; decided
// by the first connection that opens it.
enum class StoreAccess { Unknown, Writable, ReadOnly, Absent, Unreadable };

QMutex g_storeMutex;
QString g_explicitPath; // guarded by g_storeMutex
StoreAccess g_access = StoreAccess::Unknown; // guarded by g_storeMutex
std::atomic<uint64_t> g_generation {1};

std::atomic<uint64_t> g_warnedGeneration {0};
// What the first open of the current store found, for RegCheckStore: the
// file was created by it, or why it could not be opened (SQLite's message).
bool g_created = false; // guarded by g_storeMutex
QString g_openFault; // guarded by g_storeMutex

// Store problems are logged once per RegUseStore, not at every call. Paths
// and SQLite's messages only: never a value.
template <class... Args> void WarnOnce(uint64_t generation, const char* format, Args... args)
{
    if (g_warnedGeneration.exchange(generation) != generation)
        qWarning(format, args...);
}

// Keeps why the store of `generation` could not be opened.
void NoteOpenFault(uint64_t generation, const QString& fault)
{
    QMutexLocker lock(&g_storeMutex);
    if (generation == g_generation.load())
        g_openFault = fault;
}

QString StorePathLocked()
{
    return g_explicitPath.isEmpty() ? JoinPath(DataRoot(), u"registry.db") : g_explicitPath;
}

// Decides the access of `path`, creating the file (0600, regardless of the
// umask) and its folder (0700) when it is missing and can be created. A store
// of ours is shared with the console group when there is one. Called with
// g_storeMutex held.
StoreAccess DecideAccess(const QString& path)
{
    const QByteArray native = NativePath(path);
    struct stat st { };
    if (::stat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            return StoreAccess::Unreadable;
        if (!MakeFolders(FolderOf(path)))
            return StoreAccess::Absent;
        const int fd = ::open(native.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST)
                return StoreAccess::Absent;
        } else {
            ::fchmod(fd, 0600);
            ::close(fd);
            g_created = true;
        }
    }
    if (UniqueFd fd(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)); fd)
        ShareStore(fd.get());
    if (::stat(native.constData(), &st) != 0)
        return StoreAccess::Absent;
    if (!S_ISREG(st.st_mode) || !CanAccess(path, R_OK))
        return StoreAccess::Unreadable;
    // SQLite writes the -wal and -shm files beside the database, so the folder
    // must be writable too.
    if (CanAccess(path, W_OK) && CanAccess(FolderOf(path), W_OK | X_OK))
        return StoreAccess::Writable;
    return StoreAccess::ReadOnly;
}

// Hands out the stamps of RegSnapshotStamp: a connection takes a new one each
// time a snapshot starts on a store changed since its last (see
// Connection::CheckCache), so that an equal stamp means the same connection
// with nothing committed in between.
std::atomic<uint64_t> g_stamps {1};

// The wal-index header at the start of a WAL store's shared-memory file
// ("<store>-shm"): two copies of 48 bytes, which every commit of any
// connection of any process rewrites (the second copy, then the first).
constexpr size_t kWalIndexHeaderBytes = 48;
using WalIndexHeader = std::array<unsigned char, kWalIndexHeaderBytes>;
// The header layout this reading knows (its first field).
constexpr uint32_t kWalIndexVersion = 3007000;

// The header as it stands, when both copies agree, the index is set up and
// its layout is the known one.
bool ReadWalIndexHeader(int shmFd, WalIndexHeader& out)
{
    if (shmFd < 0)
        return false;
    unsigned char both[2 * kWalIndexHeaderBytes];
    if (::pread(shmFd, both, sizeof both, 0) != ssize_t(sizeof both))
        return false;
    uint32_t version = 0;
    std::memcpy(&version, both, sizeof version);
    const bool initialised = both[12] != 0;
    if (version != kWalIndexVersion || !initialised
        || std::memcmp(both, both + kWalIndexHeaderBytes, kWalIndexHeaderBytes) != 0)
        return false;
    std::memcpy(out.data(), both, kWalIndexHeaderBytes);
    return true;
}

// The turns of threads that share a few connections
// (RegShareThreadConnections): at most kMaxLent such threads hold one at
// once. A crowd of them, each opening a connection, would cost three
// descriptors apiece, and SQLite keeps a closed connection's descriptor of
// the store while other connections of the process hold locks on it (which
// they always do), so the crowd's peak would stay open for good.
class LentConnections {
public:
    static constexpr int kMaxLent = 16;

    static LentConnections& Instance()
    {
        // Never destroyed: threads may end after the exit handlers ran.
        static LentConnections* const lent = new LentConnections;
        return *lent;
    }
    // Waits for a turn, at most kMaxWait: a thread that keeps its
    // connection through a long wait of its own holds the others back no
    // longer than that.
    void Take()
    {
        std::unique_lock lock(m_mutex);
        m_returned.wait_for(lock, kMaxWait, [this] { return m_lent < kMaxLent; });
        ++m_lent;
    }
    void Return()
    {
        {
            std::lock_guard lock(m_mutex);
            --m_lent;
        }
        m_returned.notify_one();
    }

private:
    static constexpr auto kMaxWait = std::chrono::seconds(2);
    std::mutex m_mutex;
    std::condition_variable m_returned;
    int m_lent = 0;
};

// One thread's connection to the store, with its prepared statements, its
// batch state and its path cache. Used by its own thread only.
class Connection {
public:
    Connection(sqlite3* db, QString path, uint64_t generation, bool writable, bool immutable)
        : db(db)
        , path(std::move(path))
        , generation(generation)
        , writable(writable)
        , immutable(immutable)
    {
        // The shared-memory file beside the store SQLite opened (none for an
        // empty store in memory or an immutable one).
        const char* file = sqlite3_db_filename(db, "main");
        if (!immutable && file && *file)
            m_shm = UniqueFd(::open((QByteArray(file) + "-shm").constData(), O_RDONLY | O_CLOEXEC));
        if (writable)
            s_writableOpen.fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection()
    {
        for (auto& [sql, stmt] : m_statements)
            sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
        if (writable)
            s_writableOpen.fetch_sub(1, std::memory_order_relaxed);
        ReturnTurn();
    }
    // Ends the turn of the sharing thread that held this connection.
    void ReturnTurn()
    {
        if (lent)
            LentConnections::Instance().Return();
        lent = false;
    }
    // Writable connections of this process open now, on any store.
    static int WritableOpen() { return s_writableOpen.load(std::memory_order_relaxed); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The cached statement for `sql`, which must be one of the constants
    // above (the cache is keyed by address).
    sqlite3_stmt* Prepare(const char* sql)
    {
        if (auto it = m_statements.find(sql); it != m_statements.end())
            return it->second;
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK)
            throw SqlFailure {rc};
        m_statements.emplace(sql, stmt);
        return stmt;
    }

    void Exec(const char* sql)
    {
        const int rc = Run(sql);
        if (rc != SQLITE_OK)
            throw SqlFailure {rc};
    }

    // For clean-up paths that must not throw.
    void ExecQuietly(const char* sql) { Run(sql); }

    // Runs `sql`, a constant like Prepare's. A single statement (the
    // transaction control run around every snapshot and write) is prepared
    // once and kept; several run through sqlite3_exec.
    int Run(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (auto it = m_statements.find(sql); it != m_statements.end()) {
            stmt = it->second;
        } else {
            const char* tail = nullptr;
            const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
            if (rc != SQLITE_OK)
                return rc;
            while (tail && (*tail == ' ' || *tail == '\n' || *tail == '\t' || *tail == '\r' || *tail == ';'))
                ++tail;
            if (!stmt || (tail && *tail)) {
                sqlite3_finalize(stmt);
                return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
            }
            m_statements.emplace(sql, stmt);
        }
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
    }

    bool InTransaction() const { return sqlite3_get_autocommit(db) == 0; }

    // Path cache: folded path from the root -> key id. Entries may go stale
    // when another connection deletes a key; see RegKeyObject::verified. Key
    // ids are AUTOINCREMENT, so a stale entry names no key at all, except
    // for ids handed out in a transaction that was rolled back.
    std::optional<int64_t> CachedPath(const QString& foldedPath) const
    {
        if (auto it = m_paths.find(foldedPath); it != m_paths.end())
            return it->second;
        return std::nullopt;
    }
    void CachePath(const QString& foldedPath, int64_t id)
    {
        if (m_paths.size() >= kMaxCachedPaths)
            m_paths.clear();
        m_paths[foldedPath] = id;
    }
    void ForgetPath(const QString& foldedPath) { m_paths.erase(foldedPath); }
    // Ids are reused after a rollback, so every rollback forgets the cache.
    void ForgetPaths() { m_paths.clear(); }

    sqlite3* const db;
    const QString path;
    const uint64_t generation;
    const bool writable;
    // Opened with immutable=1 because the -wal/-shm files were missing or
    // unreadable while the log was empty; reopened once a writer fills it.
    const bool immutable;

    int batchDepth = 0;
    // Whether it holds the turn of a thread that shares connections.
    bool lent = false;
    bool batchRollback = false;
    // A read transaction opened for the thread's RegReadSnapshot.
    bool snapshotOpen = false;

    // Read cache: what reads inside snapshots found, kept across snapshots
    // for as long as the store stays unchanged: no other connection has
    // committed (PRAGMA data_version) and this one has changed no row
    // (sqlite3_total_changes64; a write also ends the snapshot first). It
    // is only used inside a snapshot whose read transaction has been checked.
    struct CachedValue {
        bool found = false;
        DWORD type = 0;
        QByteArray data;
    };
    bool CacheUsable() const { return snapshotOpen && m_cacheChecked; }
    // Starts the snapshot's read transaction and decides whether what is
    // cached still holds.
    void CheckCache(const char* dataVersionSql)
    {
        m_cacheChecked = false;
        sqlite3_stmt* stmt = Prepare(dataVersionSql);
        const bool read = sqlite3_step(stmt) == SQLITE_ROW;
        const int64_t version = read ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_reset(stmt);
        if (!read)
            return;
        const int64_t changes = sqlite3_total_changes64(db);
        if (version != m_cacheVersion || changes != m_cacheChanges) {
            ForgetReads();
            m_cacheVersion = version;
            m_cacheChanges = changes;
            stamp = g_stamps.fetch_add(1, std::memory_order_relaxed);
        }
        m_cacheChecked = true;
    }
    void EndCacheUse() { m_cacheChecked = false; }

    // The store's wal-index header as it stands (read before a snapshot's
    // read transaction begins); false when it cannot be read.
    bool ReadHeader(WalIndexHeader& out) const { return ReadWalIndexHeader(m_shm.get(), out); }
    // Ties the stamp CheckCache settled on to the header read before the
    // transaction began: the state the stamp names is that one or newer.
    void KeepStampHeader(bool known, const WalIndexHeader& header)
    {
        m_stampHeaderKnown = known && m_cacheChecked;
        m_stampHeader = header;
    }
    // The stamp still names the store's state without a read transaction:
    // the header is the one read before the stamp's snapshot began, so no
    // connection has committed since, and this one has changed no row.
    bool StampStillHolds() const
    {
        if (!m_stampHeaderKnown || snapshotOpen || batchDepth > 0 || InTransaction()
            || sqlite3_total_changes64(db) != m_cacheChanges)
            return false;
        WalIndexHeader now;
        return ReadHeader(now) && now == m_stampHeader;
    }
    void ForgetReads()
    {
        m_values.clear();
        m_existingKeys.clear();
        m_absentKeys.clear();
    }
    const CachedValue* FindValue(int64_t key, const QString& folded) const
    {
        const auto it = m_values.find(ValueSlot(key, folded));
        return it == m_values.end() ? nullptr : &it->second;
    }
    void KeepValue(int64_t key, const QString& folded, CachedValue value)
    {
        if (m_values.size() >= kMaxCachedReads)
            m_values.clear();
        m_values.insert_or_assign(ValueSlot(key, folded), std::move(value));
    }
    bool KnownToExist(int64_t key) const { return m_existingKeys.count(key) != 0; }
    void KeepExisting(int64_t key)
    {
        if (m_existingKeys.size() >= kMaxCachedReads)
            m_existingKeys.clear();
        m_existingKeys.insert(key);
    }
    // A path below an existing key that names no key.
    bool KnownAbsent(int64_t parent, const QString& foldedSubPath) const
    {
        return m_absentKeys.count(ValueSlot(parent, foldedSubPath)) != 0;
    }
    void KeepAbsent(int64_t parent, const QString& foldedSubPath)
    {
        if (m_absentKeys.size() >= kMaxCachedReads)
            m_absentKeys.clear();
        m_absentKeys.insert(ValueSlot(parent, foldedSubPath));
    }

private:
    // A key id and a folded name, as one string: the id's 8 bytes, then the name.
    static QString ValueSlot(int64_t key, const QString& folded)
    {
        QString slot(4 + folded.size(), Qt::Uninitialized);
        for (int i = 0; i < 4; ++i)
            slot[i] = QChar(char16_t(uint64_t(key) >> (16 * i)));
        std::copy(folded.cbegin(), folded.cend(), slot.begin() + 4);
        return slot;
    }

    static constexpr size_t kMaxCachedPaths = 4096;
    static constexpr size_t kMaxCachedReads = 16384;
    static inline std::atomic<int> s_writableOpen {0};
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;
    std::unordered_map<QString, int64_t> m_paths;
public:
    // The stamp of the store's state this connection's reads are cached for.
    uint64_t stamp = 0;

private:
    bool m_cacheChecked = false;
    UniqueFd m_shm;
    bool m_stampHeaderKnown = false;
    WalIndexHeader m_stampHeader {};
    int64_t m_cacheVersion = -1;
    int64_t m_cacheChanges = -1;
    std::unordered_map<QString, CachedValue> m_values;
    std::unordered_set<int64_t> m_existingKeys;
    std::unordered_set<QString> m_absentKeys;
};

void CheckpointAtEnd(const std::vector<std::unique_ptr<Connection>>& idle);

// Connections of threads that have ended, kept for the threads that start
// next: opening one (WAL set-up, schema, prepared statements) costs far more
// than what a short-lived thread, such as a web connection's, reads. A
// connection is used by one thread at a time; the pool's mutex orders the
// hand-over. At exit the log is checkpointed whole and emptied, then the kept
// connections are closed, so the last one out removes the log and its index.
// A thread still running at exit keeps its connection open; the log is empty
// all the same.
class ConnectionPool {
public:
    static ConnectionPool& Instance()
    {
        // Never destroyed: threads may end after the exit handlers ran.
        static ConnectionPool* const pool = [] {
            auto* made = new ConnectionPool;
            std::atexit([] { Instance().Drain(true); });
            return made;
        }();
        return *pool;
    }
    // A lent connection is kept before its turn is returned: the sharing
    // thread that takes the turn next finds it rather than opening another.
    void Give(std::unique_ptr<Connection> connection)
    {
        if (!connection)
            return;
        const bool lent = connection->lent;
        connection->lent = false;
        Keep(std::move(connection));
        if (lent)
            LentConnections::Instance().Return();
    }
    std::unique_ptr<Connection> Take()
    {
        std::lock_guard lock(m_mutex);
        if (m_idle.empty())
            return nullptr;
        std::unique_ptr<Connection> connection = std::move(m_idle.back());
        m_idle.pop_back();
        return connection;
    }
    // Closes the kept connections (those of an older store, or all at exit).
    void Drain(bool forGood = false)
    {
        std::vector<std::unique_ptr<Connection>> idle;
        std::lock_guard lock(m_mutex);
        m_closed = m_closed || forGood;
        idle.swap(m_idle);
        if (forGood)
            CheckpointAtEnd(idle);
    }

private:
    void Keep(std::unique_ptr<Connection> connection)
    {
        if (connection->batchDepth > 0 || connection->InTransaction()
            || connection->generation != g_generation.load(std::memory_order_acquire))
            return;
        {
            std::lock_guard lock(m_mutex);
            if (!m_closed && m_idle.size() < kMaxIdle) {
                m_idle.push_back(std::move(connection));
                return;
            }
        }
    }

    static constexpr size_t kMaxIdle = 16;
    std::mutex m_mutex;
    bool m_closed = false;
    std::vector<std::unique_ptr<Connection>> m_idle;
};

// The calling thread's connection; handed to the pool when the thread ends.
class ThreadConnection {
public:
    ~ThreadConnection() { ConnectionPool::Instance().Give(std::move(m_connection)); }
    std::unique_ptr<Connection> release() { return std::move(m_connection); }
    Connection* get() const { return m_connection.get(); }
    Connection* operator->() const { return m_connection.get(); }
    explicit operator bool() const { return bool(m_connection); }
    void reset() { m_connection.reset(); }
    ThreadConnection& operator=(std::unique_ptr<Connection> connection)
    {
        m_connection = std::move(connection);
        return *this;
    }

private:
    std::unique_ptr<Connection> m_connection;
};

thread_local ThreadConnection t_connection;

// How many RegReadSnapshot scopes the calling thread is in.
thread_local int t_snapshotDepth = 0;
// Whether the thread shares a few connections with others like it.
thread_local bool t_sharesConnections = false;

// Inside a RegReadSnapshot, the reads of the thread share one read
// transaction, opened at the first read; outside a batch only.
void EnterSnapshot(Connection& c)
{
    if (t_snapshotDepth == 0 || c.snapshotOpen || c.batchDepth > 0 || c.InTransaction())
        return;
    WalIndexHeader before;
    const bool known = c.ReadHeader(before);
    if (c.Run("BEGIN") != SQLITE_OK)
        return;
    c.snapshotOpen = true;
    c.CheckCache(kDataVersion);
    c.KeepStampHeader(known, before);
}

// A write ends the snapshot first: upgrading a read transaction to a write
// would fail for good once another connection has written since it began.
// The next read opens a new one, which sees the write.
void LeaveSnapshot(Connection& c)
{
    if (!c.snapshotOpen)
        return;
    c.snapshotOpen = false;
    c.EndCacheUse();
    c.ExecQuietly("ROLLBACK");
}

// A cached statement in use; reset when it goes out of scope so that it
// releases its read snapshot. Text is bound as UTF-8 that the Query keeps, and
// blobs from the caller's buffer, both without a copy by SQLite: its
// allocator takes a process-wide lock, which the read path avoids.
class Query {
public:
    Query(Connection& c, const char* sql)
        : m_stmt(c.Prepare(sql))
    {
    }
    ~Query()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& Bind(int index, int64_t value)
    {
        return Check(sqlite3_bind_int64(m_stmt, index, value));
    }
    Query& BindNull(int index) { return Check(sqlite3_bind_null(m_stmt, index)); }
    Query& Bind(int index, const QString& text)
    {
        if (index < 1 || index > kMaxParameters)
            throw SqlFailure {SQLITE_RANGE};
        const QByteArray& utf8 = m_text[index - 1] = text.toUtf8();
        return Check(sqlite3_bind_text(
            m_stmt, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_STATIC));
    }
    // Binds a BLOB, also when empty (a null pointer would bind NULL). The
    // bytes must stay valid until the Query ends.
    Query& BindBlob(int index, const void* data, size_t size)
    {
        static const char kEmpty = 0;
        return Check(
            sqlite3_bind_blob64(m_stmt, index, size ? data : &kEmpty, size, SQLITE_STATIC));
    }

    // True for a row, false at the end.
    bool Step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw SqlFailure {rc};
    }

    int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    bool IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    QString Text(int column) const
    {
        // Names are stored as UTF-8 and decoded here, a leading U+FEFF kept
        // as text: SQLite's own UTF-16 turns U+FFFE into U+FFFD, and
        // QString::fromUtf8 and fromUtf16 take a leading U+FEFF (fromUtf16
        // also U+FFFE) for a byte-order mark.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        const int bytes = sqlite3_column_bytes(m_stmt, column);
        QStringDecoder utf8(QStringDecoder::Utf8,
            QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        return utf8.decode(QByteArrayView(text, bytes));
    }
    // Valid until the next Step or the end of the Query.
    std::pair<const void*, size_t> Blob(int column) const
    {
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int bytes = sqlite3_column_bytes(m_stmt, column);
        return {data, static_cast<size_t>(bytes)};
    }

private:
    Query& Check(int rc)
    {
        if (rc != SQLITE_OK)
            throw SqlFailure {rc};
        return *this;
    }

    static constexpr int kMaxParameters = 5;
    sqlite3_stmt* m_stmt;
    std::array<QByteArray, kMaxParameters> m_text;
};

// A write transaction, or a savepoint inside a batch's transaction, so that a
// failed operation never leaves half its changes.
class WriteTxn {
public:
    explicit WriteTxn(Connection& c)
        : m_c(c)
        , m_savepoint((LeaveSnapshot(c), c.InTransaction()))
    {
        c.Exec(m_savepoint ? "SAVEPOINT reg_op" : "BEGIN IMMEDIATE");
        m_open = true;
    }
    ~WriteTxn()
    {
        if (!m_open)
            return;
        if (m_savepoint) {
            m_c.ExecQuietly("ROLLBACK TO reg_op");
            m_c.ExecQuietly("RELEASE reg_op");
        } else {
            m_c.ExecQuietly("ROLLBACK");
        }
        m_c.ForgetPaths();
    }
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;

    void Commit()
    {
        m_c.Exec(m_savepoint ? "RELEASE reg_op" : "COMMIT");
        m_open = false;
    }

private:
    Connection& m_c;
    const bool m_savepoint;
    bool m_open = false;
};

// One read snapshot for operations that run several statements.
class ReadTxn {
public:
    explicit ReadTxn(Connection& c)
        : m_c(c)
        , m_own(!c.InTransaction())
    {
        if (m_own)
            c.Exec("BEGIN");
    }
    ~ReadTxn()
    {
        if (m_own)
            m_c.ExecQuietly("ROLLBACK");
    }
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;

private:
    Connection& m_c;
    const bool m_own;
};

// Runs `body` (which returns a Win32 result and may throw SqlFailure) until it
// gets past a busy database, within kBusyBudget. A busy database therefore
// surfaces as ERROR_BUSY at worst, never as a missing key or value.
template <class Body> LONG Retrying(Body&& body)
{
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (int attempt = 0;; ++attempt) {
        try {
            return body();
        } catch (const SqlFailure& failure) {
            const auto now = std::chrono::steady_clock::now();
            if (!deadline)
                deadline = now + kBusyBudget;
            if (!IsBusy(failure.rc) || now >= *deadline)
                return Win32FromSqlite(failure.rc);
        }
        NotifyBusy();
        std::this_thread::sleep_for(BusyBackoff(attempt));
    }
}

int Run(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// The first integer column of the first row of `sql`, or `fallback`.
int64_t ScalarOf(sqlite3* db, const char* sql, int* rc, int64_t fallback = 0)
{
    sqlite3_stmt* stmt = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    int64_t value = fallback;
    if (*rc == SQLITE_OK) {
        *rc = sqlite3_step(stmt);
        if (*rc == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
            *rc = SQLITE_OK;
        } else if (*rc == SQLITE_DONE) {
            *rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return value;
}

void Configure(sqlite3* db)
{
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, BusyHandler, nullptr);
}

// Retries `step` (a SQLite result producer) while the database is busy.
template <class Step> int RetryingRc(Step&& step)
{
    const auto deadline = std::chrono::steady_clock::now() + kBusyBudget;
    for (int attempt = 0;; ++attempt) {
        const int rc = step();
        if (!IsBusy(rc) || std::chrono::steady_clock::now() >= deadline)
            return rc;
        NotifyBusy();
        std::this_thread::sleep_for(BusyBackoff(attempt));
    }
}

// Opens the store for writing: write-ahead log, foreign keys, and the schema
// when the file is new (created empty by DecideAccess).
LONG OpenWritable(const QString& path, uint64_t generation, sqlite3** out)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        NativePath(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> guard(db, sqlite3_close_v2);
    if (rc != SQLITE_OK)
        return Win32FromSqlite(rc);
    Configure(db);
    rc = RetryingRc([&] { return Run(db, "PRAGMA journal_mode = WAL"); });
    if (rc == SQLITE_OK)
        rc = Run(db, "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
    int64_t appId = 0;
    if (rc == SQLITE_OK)
        rc = RetryingRc([&] {
            int r = SQLITE_OK;
            appId = ScalarOf(db, "PRAGMA application_id", &r);
            return r;
        });
    if (rc == SQLITE_OK && appId != kApplicationId) {
        // A new file: create the schema, unless another connection did first.
        rc = RetryingRc([&] { return Run(db, "BEGIN IMMEDIATE"); });
        if (rc == SQLITE_OK) {
            appId = ScalarOf(db, "PRAGMA application_id", &rc);
            const int64_t tables = ScalarOf(db, "SELECT count(*) FROM sqlite_master", &rc);
            if (rc == SQLITE_OK && appId != kApplicationId)
                rc = tables == 0 ? Run(db, kSchemaSql) : SQLITE_NOTADB;
            rc = rc == SQLITE_OK ? Run(db, "COMMIT") : (Run(db, "ROLLBACK"), rc);
        }
        if (rc == SQLITE_NOTADB) {
            WarnOnce(
                generation, "registry: %s is not a settings store", NativePath(path).constData());
            NoteOpenFault(generation, QStringLiteral("not a settings store"));
            return ERROR_NOT_REGISTRY_FILE;
        }
    }
    if (rc != SQLITE_OK) {
        WarnOnce(generation, "registry: cannot open %s: %s", NativePath(path).constData(),
            sqlite3_errmsg(db));
        NoteOpenFault(generation, QString::fromUtf8(sqlite3_errmsg(db)));
        return Win32FromSqlite(rc);
    }
    NarrowCompanionFiles(path);
    ShareCompanionFiles(path);
    *out = guard.release();
    return ERROR_SUCCESS;
}

// The store's orderly end: copies every frame of the log into the database
// and empties the log (TRUNCATE), through a kept connection of the current
// store or, when threads still hold theirs, a short one of its own. A reader
// in the middle of a transaction can keep the log from being emptied; the
// busy handler waits a little for it, then the end goes on.
void CheckpointAtEnd(const std::vector<std::unique_ptr<Connection>>& idle)
{
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    for (const auto& c : idle) {
        if (c->writable && c->generation == generation) {
            sqlite3_wal_checkpoint_v2(c->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            return;
        }
    }
    if (Connection::WritableOpen() == 0)
        return;
    QString path;
    {
        QMutexLocker lock(&g_storeMutex);
        if (g_access != StoreAccess::Writable)
            return;
        path = StorePathLocked();
    }
    sqlite3* db = nullptr;
    if (OpenWritable(path, generation, &db) != ERROR_SUCCESS)
        return;
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close_v2(db);
}

// Checks that `db` can be read and holds our schema.
int ProbeReadable(sqlite3* db)
{
    return RetryingRc([&] {
        int rc = SQLITE_OK;
        const int64_t appId = ScalarOf(db, "PRAGMA application_id", &rc);
        if (rc == SQLITE_OK && appId != kApplicationId)
            return SQLITE_NOTADB;
        return rc;
    });
}

// Opens a store this process may not write. SQLite reads a database in WAL
// mode read-only when its -wal and -shm files exist and can be read; when
// they are missing (the last writer closed and removed them) and cannot be
// created, or left unreadable while empty, the database file alone is
// complete and is opened immutable. Such a connection is reopened as soon as
// a writer fills the log again (see AcquireConnection).
LONG OpenReadOnly(const QString& path, uint64_t generation, sqlite3** out, bool* immutable)
{
    for (const bool asImmutable : {false, true}) {
        if (asImmutable && WalHasFrames(path))
            break;
        sqlite3* db = nullptr;
        const QByteArray uri = SqliteUri(path, asImmutable ? "immutable=1" : "mode=ro");
        int rc = sqlite3_open_v2(uri.constData(), &db,
            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> guard(db, sqlite3_close_v2);
        if (rc == SQLITE_OK) {
            Configure(db);
            rc = ProbeReadable(db);
        }
        if (rc == SQLITE_OK) {
            Run(db, "PRAGMA query_only = ON");
            *immutable = asImmutable;
            *out = guard.release();
            return ERROR_SUCCESS;
        }
        if ((rc & 0xff) == SQLITE_NOTADB) {
            WarnOnce(
                generation, "registry: %s is not a settings store", NativePath(path).constData());
            NoteOpenFault(generation, QStringLiteral("not a settings store"));
            return ERROR_NOT_REGISTRY_FILE;
        }
        NoteOpenFault(generation, QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
    WarnOnce(generation, "registry: cannot read %s", NativePath(path).constData());
    return ERROR_ACCESS_DENIED;
}

// An empty store in memory for a process that can neither read nor create the
// file: every lookup misses and every write is refused.
LONG OpenEmpty(sqlite3** out)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> guard(db, sqlite3_close_v2);
    if (rc == SQLITE_OK)
        rc = Run(db, kSchemaSql);
    if (rc != SQLITE_OK)
        return Win32FromSqlite(rc);
    Configure(db);
    *out = guard.release();
    return ERROR_SUCCESS;
}

// The calling thread's connection to the current store, opened or reopened
// as needed. A thread inside a batch keeps its connection until the batch ends.
LONG AcquireConnection(Connection** out)
{
    Connection* current = t_connection.get();
    // A sharing thread without a connection waits for its turn first.
    bool turn = false;
    if (!current) {
        if (t_sharesConnections) {
            LentConnections::Instance().Take();
            turn = true;
        }
        t_connection = ConnectionPool::Instance().Take();
        current = t_connection.get();
        if (current)
            current->lent = turn;
    }
    if (current) {
        const bool fresh = current->generation == g_generation.load(std::memory_order_acquire)
            && !(current->immutable && WalHasFrames(current->path));
        if (fresh || current->batchDepth > 0) {
            *out = current;
            return ERROR_SUCCESS;
        }
        // The stale connection returns its turn; the new one takes one.
        t_connection.reset();
        turn = false;
        if (t_sharesConnections) {
            LentConnections::Instance().Take();
            turn = true;
        }
    }

    QString path;
    uint64_t generation = 0;
    StoreAccess access = StoreAccess::Unknown;
    {
        QMutexLocker lock(&g_storeMutex);
        path = StorePathLocked();
        generation = g_generation.load();
        if (g_access == StoreAccess::Unknown)
            g_access = DecideAccess(path);
        access = g_access;
    }

    sqlite3* db = nullptr;
    bool immutable = false;
    LONG result = ERROR_ACCESS_DENIED;
    switch (access) {
    case StoreAccess::Writable:
        result = OpenWritable(path, generation, &db);
        break;
    case StoreAccess::ReadOnly:
        result = OpenReadOnly(path, generation, &db, &immutable);
        break;
    case StoreAccess::Absent:
        result = OpenEmpty(&db);
        break;
    case StoreAccess::Unknown:
    case StoreAccess::Unreadable:
        WarnOnce(generation, "registry: cannot read %s", NativePath(path).constData());
        break;
    }
    if (result != ERROR_SUCCESS) {
        if (turn)
            LentConnections::Instance().Return();
        return result;
    }
    t_connection = std::make_unique<Connection>(
        db, path, generation, access == StoreAccess::Writable, immutable);
    t_connection->lent = turn;
    *out = t_connection.get();
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Paths and keys

// Checks a subkey path: "\"-separated names, "/" ordinary, one trailing
// backslash ignored; a leading backslash or an empty name inside is
// ERROR_BAD_PATHNAME. Returns the path without its trailing backslash.
LONG CheckPath(const QString& subKey, QString* cleaned)
{
    QStringView view(subKey);
    if (view.startsWith(u'\\'))
        return ERROR_BAD_PATHNAME;
    if (view.endsWith(u'\\'))
        view.chop(1);
    if (view.endsWith(u'\\') || view.contains(u"\\\\"))
        return ERROR_BAD_PATHNAME;
    // Shares the caller's string unless a backslash was cut off.
    *cleaned = view.size() == subKey.size() ? subKey : view.toString();
    return ERROR_SUCCESS;
}

bool KeyExists(Connection& c, int64_t id)
{
    Query q(c, kKeyExists);
    q.Bind(1, id);
    return q.Step();
}

std::optional<int64_t> FindChild(Connection& c, int64_t parent, const QString& folded)
{
    Query q(c, kFindChild);
    q.Bind(1, parent).Bind(2, folded);
    if (!q.Step())
        return std::nullopt;
    return q.Int(0);
}

enum class Missing { Fail, Create };

// Walks `path` (checked by CheckPath) from key `base`. Creating takes a write
// transaction; finding existing keys does not. Call inside Retrying().
LONG Resolve(Connection& c, int64_t base, const QString& path, Missing missing, bool mayCreate,
    int64_t* id, bool* created)
{
    *created = false;
    if (path.isEmpty()) {
        if (base != kRootKeyId && !KeyExists(c, base))
            return ERROR_KEY_DELETED;
        *id = base;
        return ERROR_SUCCESS;
    }
    const QStringList names = path.split(u'\\');
    int64_t at = base;
    qsizetype found = 0;
    for (; found < names.size(); ++found) {
        const std::optional<int64_t> child = FindChild(c, at, names[found].toCaseFolded());
        if (!child)
            break;
        at = *child;
    }
    if (found == names.size()) {
        *id = at;
        return ERROR_SUCCESS;
    }
    if (missing == Missing::Fail)
        return ERROR_FILE_NOT_FOUND;
    if (!c.writable || !mayCreate)
        return ERROR_ACCESS_DENIED;

    WriteTxn txn(c);
    at = base;
    for (const QString& name : names) {
        const QString folded = name.toCaseFolded();
        if (const std::optional<int64_t> child = FindChild(c, at, folded)) {
            at = *child;
            continue;
        }
        Query insert(c, kInsertKey);
        insert.Bind(1, at).Bind(2, name).Bind(3, folded);
        insert.Step();
        at = sqlite3_last_insert_rowid(c.db);
        *created = true;
    }
    txn.Commit();
    *id = at;
    return ERROR_SUCCESS;
}

// Checks a handle for use by an operation that needs `rights`, and gets the
// thread's connection.
LONG Prologue(HKEY key, REGSAM rights, Connection** c)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    if (const LONG result = AcquireConnection(c); result != ERROR_SUCCESS)
        return result;
    if (key->kind == RegKeyObject::Kind::Key && key->generation != (*c)->generation)
        return ERROR_INVALID_HANDLE;
    if ((key->access & rights) != rights)
        return ERROR_ACCESS_DENIED;
    EnterSnapshot(**c);
    return ERROR_SUCCESS;
}

// Prologue for a change: also refuses a store this process may not write.
LONG WritePrologue(HKEY key, REGSAM rights, Connection** c)
{
    if (const LONG bad = Prologue(key, rights, c); bad != ERROR_SUCCESS)
        return bad;
    LeaveSnapshot(**c);
    return (*c)->writable ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool IsAbsence(LONG result)
{
    return result == ERROR_FILE_NOT_FOUND || result == ERROR_NO_MORE_ITEMS
        || result == ERROR_KEY_DELETED;
}

// Runs `op(keyId)` for the key of `key`, retrying a busy database. When the
// result says something is missing, it checks that the key itself still
// exists: a deleted key gives ERROR_KEY_DELETED, and a handle from the path
// cache whose key was replaced is looked up again and the operation rerun.
template <class Op> LONG OnKey(Connection& c, RegKeyObject* key, Op&& op)
{
    for (int attempt = 0;; ++attempt) {
        const int64_t id = key->keyId.load();
        const LONG result = Retrying([&] { return op(id); });
        // Every operation's success (and a value too large for the buffer)
        // has found the key in the database.
        if (result == ERROR_SUCCESS || result == ERROR_MORE_DATA)
            key->verified = true;
        if (!IsAbsence(result) || id == kRootKeyId)
            return result;
        bool exists = false;
        if (const LONG check = Retrying([&] {
                exists = KeyExists(c, id);
                return ERROR_SUCCESS;
            });
            check != ERROR_SUCCESS) {
            return check;
        }
        if (exists) {
            key->verified = true;
            return result;
        }
        if (key->verified.load() || attempt > 0)
            return ERROR_KEY_DELETED;

        c.ForgetPath(key->foldedPath);
        const Missing missing = key->createIfMissing ? Missing::Create : Missing::Fail;
        int64_t fresh = 0;
        bool created = false;
        const LONG found = Retrying([&] {
            return Resolve(c, kRootKeyId, key->pathFromRoot, missing, true, &fresh, &created);
        });
        if (found != ERROR_SUCCESS)
            return ERROR_KEY_DELETED;
        c.CachePath(key->foldedPath, fresh);
        key->keyId = fresh;
        key->verified = true;
    }
}

// Copies a value's bytes by the Win32 buffer rules.
LONG CopyData(const void* bytes, size_t size, void* data, DWORD* dataSize)
{
    if (!dataSize)
        return ERROR_SUCCESS;
    const auto needed = static_cast<DWORD>(size);
    if (data && *dataSize < needed) {
        *dataSize = needed;
        return ERROR_MORE_DATA;
    }
    if (data && needed)
        std::memcpy(data, bytes, needed);
    *dataSize = needed;
    return ERROR_SUCCESS;
}

REGSAM Granted(REGSAM requested, bool writable)
{
    if (requested & MAXIMUM_ALLOWED)
        return writable ? KEY_ALL_ACCESS : KEY_READ;
    return requested;
}

enum class OpenMode { Open, Create };

LONG OpenKey(HKEY parent, const QString& subKey, REGSAM access, OpenMode mode, HKEY* result,
    DWORD* disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (parent == HKEY_CURRENT_USER)
        return mode == OpenMode::Create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    QString path;
    if (const LONG bad = CheckPath(subKey, &path); bad != ERROR_SUCCESS)
        return bad;
    Connection* c = nullptr;
    if (const LONG bad = Prologue(parent, 0, &c); bad != ERROR_SUCCESS)
        return bad;
    const REGSAM granted = Granted(access, c->writable);
    if ((granted & kWriteRights) && !c->writable)
        return ERROR_ACCESS_DENIED;

    auto handle = std::make_unique<RegKeyObject>(RegKeyObject::Kind::Key);
    handle->generation = c->generation;
    handle->access = granted;
    handle->createIfMissing = mode == OpenMode::Create;
    if (path.isEmpty()) {
        handle->pathFromRoot = parent->pathFromRoot;
        handle->foldedPath = parent->foldedPath;
    } else if (parent->pathFromRoot.isEmpty()) {
        handle->pathFromRoot = path;
        handle->foldedPath = path.toCaseFolded();
    } else {
        handle->pathFromRoot = parent->pathFromRoot + u'\\' + path;
        handle->foldedPath = parent->foldedPath + u'\\' + path.toCaseFolded();
    }

    // A known path opens without walking it. RegCreateKeyEx trusts the cache
    // and checks the handle when it first misses (see OnKey); RegOpenKeyEx
    // confirms the key with one lookup, so that a key deleted elsewhere is
    // ERROR_FILE_NOT_FOUND here. A handle opened below a key that was deleted
    // and created again may thus reach the new key by its path.
    const bool cacheable = !path.isEmpty();
    const bool readCache = mode == OpenMode::Open && c->CacheUsable();
    const int64_t parentId = parent->keyId.load();
    QString foldedSubPath;
    if (readCache) {
        foldedSubPath = path.toCaseFolded();
        if (cacheable && c->KnownAbsent(parentId, foldedSubPath))
            return ERROR_FILE_NOT_FOUND;
    }
    if (cacheable) {
        if (const std::optional<int64_t> cached = c->CachedPath(handle->foldedPath)) {
            bool exists = mode == OpenMode::Create || (readCache && c->KnownToExist(*cached));
            if (!exists) {
                const LONG check = Retrying([&] {
                    exists = KeyExists(*c, *cached);
                    return ERROR_SUCCESS;
                });
                if (check != ERROR_SUCCESS)
                    return check;
                if (exists && readCache && c->CacheUsable())
                    c->KeepExisting(*cached);
            }
            if (exists) {
                handle->keyId = *cached;
                handle->verified = mode == OpenMode::Open;
                if (disposition)
                    *disposition = REG_OPENED_EXISTING_KEY;
                *result = handle.release();
                return ERROR_SUCCESS;
            }
            c->ForgetPath(handle->foldedPath);
        }
    }

    const Missing missing = mode == OpenMode::Create ? Missing::Create : Missing::Fail;
    const bool mayCreate = (parent->access & KEY_CREATE_SUB_KEY) != 0;
    int64_t id = 0;
    bool created = false;
    int64_t resolvedFrom = 0;
    const LONG found = OnKey(*c, parent, [&](int64_t base) {
        resolvedFrom = base;
        return Resolve(*c, base, path, missing, mayCreate, &id, &created);
    });
    // Not found below a parent that exists (see OnKey), in this state of the store.
    if (found == ERROR_FILE_NOT_FOUND && readCache && cacheable && resolvedFrom == parentId
        && c->CacheUsable())
        c->KeepAbsent(parentId, foldedSubPath);
    if (found != ERROR_SUCCESS)
        return found;
    if (readCache && c->CacheUsable())
        c->KeepExisting(id);
    if (cacheable)
        c->CachePath(handle->foldedPath, id);
    handle->keyId = id;
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = handle.release();
    return ERROR_SUCCESS;
}

// Finds the key `subKey` below `parent` for a delete, without creating it.
LONG FindForDelete(Connection& c, HKEY parent, const QString& subKey, int64_t* id)
{
    QString path;
    if (const LONG bad = CheckPath(subKey, &path); bad != ERROR_SUCCESS)
        return bad;
    bool created = false;
    return OnKey(c, parent,
        [&](int64_t base) { return Resolve(c, base, path, Missing::Fail, false, id, &created); });
}

// Deletes every value and subkey below `id`, keeping `id`.
void DeleteContents(Connection& c, int64_t id)
{
    Query values(c, kDeleteDescendantValues);
    values.Bind(1, id);
    values.Step();
    Query own(c, kDeleteKeyValues);
    own.Bind(1, id);
    own.Step();
    Query keys(c, kDeleteDescendantKeys);
    keys.Bind(1, id);
    keys.Step();
}

// ---------------------------------------------------------------------------
// Saved subtrees

struct SubtreeKey {
    int64_t id;
    int64_t parent; // 0 for the subtree's root
    QString name;
};

struct SubtreeValue {
    int64_t key;
    QString name;
    DWORD type;
    QByteArray data;
};

// Keys with parents before children (the root first), values in creation order.
struct Subtree {
    std::vector<SubtreeKey> keys;
    std::vector<SubtreeValue> values;
};

void ReadSubtree(Connection& c, int64_t root, Subtree* tree)
{
    tree->keys.clear();
    tree->values.clear();
    Query keys(c, kSubtreeKeys);
    keys.Bind(1, root);
    while (keys.Step())
        tree->keys.push_back({keys.Int(0), keys.Int(0) == root ? 0 : keys.Int(1), keys.Text(2)});
    Query values(c, kSubtreeValues);
    values.Bind(1, root);
    while (values.Step()) {
        const auto [bytes, size] = values.Blob(3);
        tree->values.push_back({values.Int(0), values.Text(1), static_cast<DWORD>(values.Int(2)),
            QByteArray(static_cast<const char*>(bytes), static_cast<qsizetype>(size))});
    }
}

// Inserts `tree` below `target`, whose contents were deleted: the tree's root
// becomes `target`, every other key a new key.
void InsertSubtree(Connection& c, int64_t target, const Subtree& tree)
{
    std::unordered_map<int64_t, int64_t> ids;
    for (const SubtreeKey& key : tree.keys) {
        if (key.parent == 0) {
            ids[key.id] = target;
            continue;
        }
        Query insert(c, kInsertKey);
        insert.Bind(1, ids.at(key.parent)).Bind(2, key.name).Bind(3, key.name.toCaseFolded());
        insert.Step();
        ids[key.id] = sqlite3_last_insert_rowid(c.db);
    }
    for (const SubtreeValue& value : tree.values) {
        Query insert(c, kInsertValue);
        insert.Bind(1, ids.at(value.key))
            .Bind(2, value.name)
            .Bind(3, value.name.toCaseFolded())
            .Bind(4, static_cast<int64_t>(value.type))
            .BindBlob(5, value.data.constData(), static_cast<size_t>(value.data.size()));
        insert.Step();
    }
}

// Writes `tree` to a new database file at `filePath` in the store's schema,
// with its root as key 1. Removes the file again on failure.
LONG WriteSubtreeFile(const QString& filePath, const Subtree& tree)
{
    const QByteArray native = NativePath(filePath);
    const int fd = ::open(native.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return ERROR_ALREADY_EXISTS;
        if (errno == ENOENT || errno == ENOTDIR)
            return ERROR_PATH_NOT_FOUND;
        return errno == EACCES || errno == EPERM || errno == EROFS ? ERROR_ACCESS_DENIED
                                                                   : ERROR_CANTWRITE;
    }
    ::fchmod(fd, 0600);
    ::close(fd);

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(
        native.constData(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    LONG result = ERROR_SUCCESS;
    {
        Connection file(raw, filePath, 0, true, false);
        if (rc != SQLITE_OK) {
            result = Win32FromSqlite(rc);
        } else {
            sqlite3_extended_result_codes(raw, 1);
            try {
                file.Exec("BEGIN");
                file.Exec(kSchemaSql);
                // Dense ids in tree order; the root is the schema's key 1.
                std::unordered_map<int64_t, int64_t> ids;
                for (const SubtreeKey& key : tree.keys) {
                    if (key.parent == 0) {
                        ids[key.id] = kRootKeyId;
                        continue;
                    }
                    const int64_t id = static_cast<int64_t>(ids.size()) + 1;
                    Query insert(file, kInsertKeyWithId);
                    insert.Bind(1, id)
                        .Bind(2, ids.at(key.parent))
                        .Bind(3, key.name)
                        .Bind(4, key.name.toCaseFolded());
                    insert.Step();
                    ids[key.id] = id;
                }
                for (const SubtreeValue& value : tree.values) {
                    Query insert(file, kInsertValue);
                    insert.Bind(1, ids.at(value.key))
                        .Bind(2, value.name)
                        .Bind(3, value.name.toCaseFolded())
                        .Bind(4, static_cast<int64_t>(value.type))
                        .BindBlob(
                            5, value.data.constData(), static_cast<size_t>(value.data.size()));
                    insert.Step();
                }
                file.Exec("COMMIT");
            } catch (const SqlFailure& failure) {
                result = Win32FromSqlite(failure.rc);
            }
        }
    }
    if (result != ERROR_SUCCESS)
        ::unlink(native.constData());
    return result;
}

uint32_t BigEndian32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Checks the fixed 100-byte database header of a saved file before SQLite
// reads it: magic, our application id, a page size SQLite allows, a file
// length that matches the page count (a truncated copy fails here), and the
// rollback-journal format that RegSaveKey writes.
LONG CheckSavedHeader(const QString& filePath)
{
    const int fd = ::open(NativePath(filePath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    struct stat st { };
    unsigned char header[100] = {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool complete = regular && ::pread(fd, header, sizeof header, 0) == sizeof header;
    ::close(fd);
    if (!complete || std::memcmp(header, "SQLite format 3", 16) != 0
        || BigEndian32(header + 68) != static_cast<uint32_t>(kApplicationId)) {
        return ERROR_NOT_REGISTRY_FILE;
    }
    uint32_t pageSize = (uint32_t(header[16]) << 8) | header[17];
    if (pageSize == 1)
        pageSize = 65536;
    const uint32_t pageCount = BigEndian32(header + 28);
    const bool countValid = std::memcmp(header + 24, header + 92, 4) == 0 && pageCount != 0;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || !countValid
        || static_cast<uint64_t>(st.st_size) != uint64_t(pageSize) * pageCount || header[18] != 1
        || header[19] != 1) {
        return ERROR_REGISTRY_CORRUPT;
    }
    return ERROR_SUCCESS;
}

bool HasColumns(Connection& file, const char* sql, std::initializer_list<const char*> expected)
{
    sqlite3_stmt* stmt = file.Prepare(sql);
    std::vector<QByteArray> names;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        throw SqlFailure {rc};
    return std::equal(names.begin(), names.end(), expected.begin(), expected.end(),
        [](const QByteArray& a, const char* b) { return a == b; });
}

// Reads and checks a whole saved file: schema, SQLite's integrity check, the
// type and shape of every row, unique folded names, and keys that form one
// tree under a single root. The file is damaged or hostile until proven
// otherwise.
LONG ReadSubtreeFile(const QString& filePath, Subtree* tree)
{
    if (const LONG bad = CheckSavedHeader(filePath); bad != ERROR_SUCCESS)
        return bad;

    sqlite3* raw = nullptr;
    const QByteArray uri = SqliteUri(filePath, "immutable=1");
    const int rc = sqlite3_open_v2(uri.constData(), &raw,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection file(raw, filePath, 0, false, true);
    if (rc != SQLITE_OK)
        return ERROR_NOT_REGISTRY_FILE;
    sqlite3_extended_result_codes(raw, 1);

    static const char* const kUserVersion = "PRAGMA user_version";
    static const char* const kIntegrity = "PRAGMA integrity_check";
    static const char* const kKeysInfo = "PRAGMA table_info(keys)";
    static const char* const kValsInfo = "PRAGMA table_info(vals)";
    static const char* const kAllKeys
        = "SELECT id, parent, name, typeof(id), typeof(parent), typeof(name) FROM keys";
    static const char* const kAllValues
        = "SELECT key, name, type, data, typeof(key), typeof(name), typeof(type), typeof(data) "
          "FROM vals ORDER BY id";
    try {
        {
            Query version(file, kUserVersion);
            if (!version.Step() || version.Int(0) != kSchemaVersion)
                return ERROR_REGISTRY_CORRUPT;
        }
        if (!HasColumns(file, kKeysInfo, {"id", "parent", "name", "folded"})
            || !HasColumns(file, kValsInfo, {"id", "key", "name", "folded", "type", "data"})) {
            return ERROR_REGISTRY_CORRUPT;
        }
        {
            Query integrity(file, kIntegrity);
            if (!integrity.Step() || integrity.Text(0) != QLatin1String("ok") || integrity.Step())
                return ERROR_REGISTRY_CORRUPT;
        }

        std::vector<SubtreeKey> keys;
        std::unordered_map<int64_t, std::vector<size_t>> children;
        std::unordered_set<QString> seen;
        int64_t root = 0;
        int roots = 0;
        {
            Query rows(file, kAllKeys);
            while (rows.Step()) {
                const bool isRoot = rows.IsNull(1);
                if (rows.Int(0) <= 0 || rows.Text(3) != u"integer" || rows.Text(5) != u"text"
                    || (!isRoot && rows.Text(4) != u"integer")) {
                    return ERROR_REGISTRY_CORRUPT;
                }
                const QString name = rows.Text(2);
                if (isRoot) {
                    root = rows.Int(0);
                    ++roots;
                    if (!name.isEmpty())
                        return ERROR_REGISTRY_CORRUPT;
                } else if (name.isEmpty() || name.contains(u'\\')) {
                    return ERROR_REGISTRY_CORRUPT;
                }
                // Parent ids are decimal-prefixed so that no parent/name pair
                // can collide with another.
                if (!isRoot
                    && !seen.insert(QString::number(rows.Int(1)) + u'\\' + name.toCaseFolded())
                            .second) {
                    return ERROR_REGISTRY_CORRUPT;
                }
                keys.push_back({rows.Int(0), isRoot ? 0 : rows.Int(1), name});
                if (!isRoot)
                    children[rows.Int(1)].push_back(keys.size() - 1);
            }
        }
        if (roots != 1)
            return ERROR_REGISTRY_CORRUPT;

        // Breadth-first from the root; a key not reached has a missing parent
        // or sits on a cycle.
        std::unordered_map<int64_t, size_t> indexOf;
        for (size_t i = 0; i < keys.size(); ++i)
            indexOf[keys[i].id] = i;
        tree->keys.clear();
        tree->keys.push_back(keys[indexOf.at(root)]);
        for (size_t next = 0; next < tree->keys.size(); ++next) {
            auto it = children.find(tree->keys[next].id);
            if (it == children.end())
                continue;
            for (size_t child : it->second)
                tree->keys.push_back(keys[child]);
            children.erase(it);
        }
        if (tree->keys.size() != keys.size())
            return ERROR_REGISTRY_CORRUPT;

        tree->values.clear();
        seen.clear();
        Query rows(file, kAllValues);
        while (rows.Step()) {
            if (rows.Text(4) != u"integer" || rows.Text(5) != u"text" || rows.Text(6) != u"integer"
                || rows.Text(7) != u"blob") {
                return ERROR_REGISTRY_CORRUPT;
            }
            const int64_t key = rows.Int(0);
            const int64_t type = rows.Int(2);
            const QString name = rows.Text(1);
            if (!indexOf.contains(key) || type < 0 || type > int64_t(UINT32_MAX)
                || !seen.insert(QString::number(key) + u'\\' + name.toCaseFolded()).second) {
                return ERROR_REGISTRY_CORRUPT;
            }
            const auto [bytes, size] = rows.Blob(3);
            tree->values.push_back({key, name, static_cast<DWORD>(type),
                QByteArray(static_cast<const char*>(bytes), static_cast<qsizetype>(size))});
        }
    } catch (const SqlFailure& failure) {
        const int primary = failure.rc & 0xff;
        return primary == SQLITE_NOMEM ? ERROR_OUTOFMEMORY : ERROR_REGISTRY_CORRUPT;
    }
    return ERROR_SUCCESS;
}

} // namespace

HKEY const HKEY_LOCAL_MACHINE = &g_localMachine;
HKEY const HKEY_CURRENT_USER = &g_currentUser;

void RegSetBusyObserverForTest(RegBusyObserver observer)
{
    g_busyObserver = observer;
}

void RegUseStore(const QString& filePath)
{
    {
        QMutexLocker lock(&g_storeMutex);
        g_explicitPath = filePath;
        g_access = StoreAccess::Unknown;
        g_created = false;
        g_openFault.clear();
        g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // Other threads reopen on their next call; this one and the kept
    // connections let go of the old file now, unless inside a batch.
    if (t_connection && t_connection->batchDepth == 0)
        t_connection.reset();
    ConnectionPool::Instance().Drain();
}

void RegShareThreadConnections()
{
    t_sharesConnections = true;
}

void RegReleaseThreadConnection()
{
    if (!t_connection || t_connection->batchDepth > 0 || t_connection->InTransaction()
        || t_snapshotDepth > 0)
        return;
    ConnectionPool::Instance().Give(t_connection.release());
}

QString RegStorePath()
{
    QMutexLocker lock(&g_storeMutex);
    return StorePathLocked();
}

namespace {

// SQLite's quick check of the whole file: empty when it finds nothing wrong.
QString QuickCheckFault(sqlite3* db)
{
    QString fault;
    const int rc = RetryingRc([&] {
        sqlite3_stmt* stmt = nullptr;
        int r = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
        if (r == SQLITE_OK) {
            r = sqlite3_step(stmt);
            if (r == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                fault = text && qstrcmp(text, "ok") != 0 ? QString::fromUtf8(text) : QString();
                // One line: SQLite heads its report with the database's name.
                fault.remove(QStringLiteral("*** in database main ***\n"));
                fault.replace(u'\n', QStringLiteral("; "));
                r = SQLITE_OK;
            }
        }
        sqlite3_finalize(stmt);
        return r;
    });
    if (rc != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return fault;
}

} // namespace

RegStoreState RegCheckStore()
{
    Connection* c = nullptr;
    const LONG opened = AcquireConnection(&c);
    RegStoreState state;
    StoreAccess access = StoreAccess::Unknown;
    {
        QMutexLocker lock(&g_storeMutex);
        state.path = StorePathLocked();
        access = g_access;
        state.reason = g_openFault;
        if (g_created)
            state.condition = RegStoreCondition::Created;
    }
    if (opened != ERROR_SUCCESS || access == StoreAccess::Absent) {
        const bool damaged = opened == ERROR_NOT_REGISTRY_FILE || opened == ERROR_REGISTRY_CORRUPT
            || (opened != ERROR_SUCCESS && access == StoreAccess::Writable);
        state.condition = damaged ? RegStoreCondition::Damaged : RegStoreCondition::Unreadable;
        return state;
    }
    state.reason = QuickCheckFault(c->db);
    if (!state.reason.isEmpty())
        state.condition = RegStoreCondition::Damaged;
    else if (!c->writable)
        state.condition = RegStoreCondition::ReadOnly;
    return state;
}

bool RegStoreWritable()
{
    Connection* c = nullptr;
    return AcquireConnection(&c) == ERROR_SUCCESS && c->writable;
}

LONG RegCreateKeyEx(
    HKEY parent, const QString& subKey, DWORD, REGSAM access, HKEY* result, DWORD* disposition)
{
    return OpenKey(parent, subKey, access, OpenMode::Create, result, disposition);
}

LONG RegOpenKeyEx(HKEY parent, const QString& subKey, DWORD, REGSAM access, HKEY* result)
{
    return OpenKey(parent, subKey, access, OpenMode::Open, result, nullptr);
}

LONG RegCloseKey(HKEY key)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    // The roots are static; every other handle was allocated by OpenKey.
    if (key->kind == RegKeyObject::Kind::Key)
        std::unique_ptr<RegKeyObject> {key}.reset();
    return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const QString& valueName, DWORD* type, void* data, DWORD* dataSize)
{
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    if (key == HKEY_CURRENT_USER)
        return ERROR_FILE_NOT_FOUND;
    Connection* c = nullptr;
    if (const LONG bad = Prologue(key, KEY_QUERY_VALUE, &c); bad != ERROR_SUCCESS)
        return bad;
    const QString folded = valueName.toCaseFolded();
    const bool cached = c->CacheUsable();
    if (cached) {
        if (const Connection::CachedValue* hit = c->FindValue(key->keyId.load(), folded)) {
            // The key was found in this state of the store.
            key->verified = true;
            if (!hit->found)
                return ERROR_FILE_NOT_FOUND;
            if (type)
                *type = hit->type;
            return CopyData(hit->data.constData(), size_t(hit->data.size()), data, dataSize);
        }
    }
    int64_t readId = 0;
    Connection::CachedValue read;
    const LONG result = OnKey(*c, key, [&](int64_t id) -> LONG {
        readId = id;
        Query q(*c, kSelectValue);
        q.Bind(1, id).Bind(2, folded);
        if (!q.Step()) {
            read = {};
            return ERROR_FILE_NOT_FOUND;
        }
        if (type)
            *type = static_cast<DWORD>(q.Int(0));
        const auto [bytes, size] = q.Blob(1);
        if (cached) {
            read.found = true;
            read.type = static_cast<DWORD>(q.Int(0));
            read.data = QByteArray(static_cast<const char*>(bytes), qsizetype(size));
        }
        return CopyData(bytes, size, data, dataSize);
    });
    // A missing value is only reported for a key that exists (see OnKey).
    if (cached && c->CacheUsable()
        && (result == ERROR_SUCCESS || result == ERROR_MORE_DATA || result == ERROR_FILE_NOT_FOUND))
        c->KeepValue(readId, folded, std::move(read));
    return result;
}

LONG RegSetValueEx(HKEY key, const QString& valueName, DWORD type, const void* data, DWORD dataSize)
{
    if (!data && dataSize)
        return ERROR_INVALID_PARAMETER;
    if (key == HKEY_CURRENT_USER)
        return ERROR_ACCESS_DENIED;
    Connection* c = nullptr;
    if (const LONG bad = WritePrologue(key, KEY_SET_VALUE, &c); bad != ERROR_SUCCESS)
        return bad;
    const QString folded = valueName.toCaseFolded();
    // One statement: atomic on its own, and the foreign key refuses a deleted key.
    return OnKey(*c, key, [&](int64_t id) -> LONG {
        Query q(*c, kUpsertValue);
        q.Bind(1, id).Bind(2, valueName).Bind(3, folded).Bind(4, static_cast<int64_t>(type));
        q.BindBlob(5, data, dataSize);
        q.Step();
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteValue(HKEY key, const QString& valueName)
{
    if (key == HKEY_CURRENT_USER)
        return ERROR_FILE_NOT_FOUND;
    Connection* c = nullptr;
    if (const LONG bad = WritePrologue(key, KEY_SET_VALUE, &c); bad != ERROR_SUCCESS)
        return bad;
    const QString folded = valueName.toCaseFolded();
    return OnKey(*c, key, [&](int64_t id) -> LONG {
        Query q(*c, kDeleteValue);
        q.Bind(1, id).Bind(2, folded);
        q.Step();
        return sqlite3_changes(c->db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LONG RegDeleteKey(HKEY parent, const QString& subKey)
{
    if (parent == HKEY_CURRENT_USER)
        return ERROR_FILE_NOT_FOUND;
    Connection* c = nullptr;
    if (const LONG bad = Prologue(parent, 0, &c); bad != ERROR_SUCCESS)
        return bad;
    if (!c->writable)
        return ERROR_ACCESS_DENIED;
    int64_t id = 0;
    if (const LONG bad = FindForDelete(*c, parent, subKey, &id); bad != ERROR_SUCCESS)
        return bad;
    if (id == kRootKeyId)
        return ERROR_ACCESS_DENIED;
    return Retrying([&]() -> LONG {
        WriteTxn txn(*c);
        if (!KeyExists(*c, id))
            return ERROR_FILE_NOT_FOUND;
        {
            Query children(*c, kHasChild);
            children.Bind(1, id);
            if (children.Step())
                return ERROR_ACCESS_DENIED;
        }
        {
            Query values(*c, kDeleteKeyValues);
            values.Bind(1, id);
            values.Step();
        }
        {
            Query key(*c, kDeleteKey);
            key.Bind(1, id);
            key.Step();
        }
        txn.Commit();
        c->ForgetPaths();
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteTree(HKEY key, const QString& subKey)
{
    if (key == HKEY_CURRENT_USER)
        return ERROR_FILE_NOT_FOUND;
    Connection* c = nullptr;
    if (const LONG bad = WritePrologue(key, 0, &c); bad != ERROR_SUCCESS)
        return bad;
    if (subKey.isEmpty()) {
        return OnKey(*c, key, [&](int64_t id) -> LONG {
            WriteTxn txn(*c);
            if (!KeyExists(*c, id))
                return ERROR_KEY_DELETED;
            DeleteContents(*c, id);
            txn.Commit();
            c->ForgetPaths();
            return ERROR_SUCCESS;
        });
    }
    int64_t id = 0;
    if (const LONG bad = FindForDelete(*c, key, subKey, &id); bad != ERROR_SUCCESS)
        return bad;
    return Retrying([&]() -> LONG {
        WriteTxn txn(*c);
        if (!KeyExists(*c, id))
            return ERROR_FILE_NOT_FOUND;
        DeleteContents(*c, id);
        {
            Query own(*c, kDeleteKey);
            own.Bind(1, id);
            own.Step();
        }
        txn.Commit();
        c->ForgetPaths();
        return ERROR_SUCCESS;
    });
}

LONG RegEnumKeyEx(HKEY key, DWORD index, QString* name)
{
    if (key == HKEY_CURRENT_USER)
        return ERROR_NO_MORE_ITEMS;
    Connection* c = nullptr;
    if (const LONG bad = Prologue(key, KEY_ENUMERATE_SUB_KEYS, &c); bad != ERROR_SUCCESS)
        return bad;
    return OnKey(*c, key, [&](int64_t id) -> LONG {
        Query q(*c, kEnumKey);
        q.Bind(1, id).Bind(2, static_cast<int64_t>(index));
        if (!q.Step())
            return ERROR_NO_MORE_ITEMS;
        if (name)
            *name = q.Text(0);
        return ERROR_SUCCESS;
    });
}

LONG RegEnumValue(HKEY key, DWORD index, QString* name, DWORD* type, void* data, DWORD* dataSize)
{
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    if (key == HKEY_CURRENT_USER)
        return ERROR_NO_MORE_ITEMS;
    Connection* c = nullptr;
    if (const LONG bad = Prologue(key, KEY_QUERY_VALUE, &c); bad != ERROR_SUCCESS)
        return bad;
    return OnKey(*c, key, [&](int64_t id) -> LONG {
        Query q(*c, kEnumValue);
        q.Bind(1, id).Bind(2, static_cast<int64_t>(index));
        if (!q.Step())
            return ERROR_NO_MORE_ITEMS;
        if (name)
            *name = q.Text(0);
        if (type)
            *type = static_cast<DWORD>(q.Int(1));
        const auto [bytes, size] = q.Blob(2);
        return CopyData(bytes, size, data, dataSize);
    });
}

LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
    DWORD* maxValueNameLen, DWORD* maxValueLen)
{
    DWORD counts[5] = {};
    LONG result = ERROR_SUCCESS;
    if (key != HKEY_CURRENT_USER) {
        Connection* c = nullptr;
        result = Prologue(key, KEY_QUERY_VALUE, &c);
        if (result == ERROR_SUCCESS) {
            result = OnKey(*c, key, [&](int64_t id) -> LONG {
                std::fill(std::begin(counts), std::end(counts), 0);
                ReadTxn txn(*c);
                if (!KeyExists(*c, id))
                    return ERROR_KEY_DELETED;
                Query keys(*c, kChildNames);
                keys.Bind(1, id);
                while (keys.Step()) {
                    ++counts[0];
                    counts[1] = std::max(counts[1], static_cast<DWORD>(keys.Text(0).size()));
                }
                Query vals(*c, kValueSizes);
                vals.Bind(1, id);
                while (vals.Step()) {
                    ++counts[2];
                    counts[3] = std::max(counts[3], static_cast<DWORD>(vals.Text(0).size()));
                    counts[4] = std::max(counts[4], static_cast<DWORD>(vals.Int(1)));
                }
                return ERROR_SUCCESS;
            });
        }
    }
    if (result != ERROR_SUCCESS)
        return result;
    DWORD* outputs[5] = {subKeys, maxSubKeyLen, values, maxValueNameLen, maxValueLen};
    for (int i = 0; i < 5; ++i) {
        if (outputs[i])
            *outputs[i] = counts[i];
    }
    return ERROR_SUCCESS;
}

LONG RegSaveKey(HKEY key, const QString& filePath)
{
    if (key == HKEY_CURRENT_USER)
        return ERROR_FILE_NOT_FOUND;
    Connection* c = nullptr;
    if (const LONG bad = Prologue(key, 0, &c); bad != ERROR_SUCCESS)
        return bad;
    Subtree tree;
    const LONG read = OnKey(*c, key, [&](int64_t id) -> LONG {
        ReadTxn txn(*c);
        ReadSubtree(*c, id, &tree);
        return tree.keys.empty() ? ERROR_KEY_DELETED : ERROR_SUCCESS;
    });
    if (read != ERROR_SUCCESS)
        return read;
    return WriteSubtreeFile(filePath, tree);
}

LONG RegRestoreKey(HKEY key, const QString& filePath)
{
    if (key == HKEY_CURRENT_USER)
        return ERROR_ACCESS_DENIED;
    Connection* c = nullptr;
    if (const LONG bad = WritePrologue(key, 0, &c); bad != ERROR_SUCCESS)
        return bad;
    Subtree tree;
    if (const LONG bad = ReadSubtreeFile(filePath, &tree); bad != ERROR_SUCCESS)
        return bad;
    return OnKey(*c, key, [&](int64_t id) -> LONG {
        WriteTxn txn(*c);
        if (!KeyExists(*c, id))
            return ERROR_KEY_DELETED;
        DeleteContents(*c, id);
        InsertSubtree(*c, id, tree);
        txn.Commit();
        c->ForgetPaths();
        return ERROR_SUCCESS;
    });
}

uint64_t RegSnapshotStamp()
{
    if (t_snapshotDepth == 0)
        return 0;
    try {
        Connection* c = nullptr;
        if (AcquireConnection(&c) != ERROR_SUCCESS)
            return 0;
        // Nothing committed since the stamp was settled: it holds without a
        // read transaction. Otherwise the snapshot's read starts here when no
        // read has started it yet, as the next read would.
        if (c->StampStillHolds())
            return c->stamp;
        EnterSnapshot(*c);
        return c->CacheUsable() ? c->stamp : 0;
    } catch (const SqlFailure&) {
        return 0;
    }
}

RegReadSnapshot::RegReadSnapshot()
{
    ++t_snapshotDepth;
}

RegReadSnapshot::~RegReadSnapshot()
{
    if (--t_snapshotDepth > 0)
        return;
    if (Connection* c = t_connection.get())
        LeaveSnapshot(*c);
}

RegBatch::RegBatch()
{
    Connection* c = nullptr;
    if (AcquireConnection(&c) != ERROR_SUCCESS)
        return;
    m_active = true;
    if (c->batchDepth++ > 0)
        return;
    LeaveSnapshot(*c);
    c->batchRollback = false;
    // A read-only store has nothing to group: its writes are refused anyway.
    if (c->writable) {
        const LONG begun = Retrying([&] {
            c->Exec("BEGIN IMMEDIATE");
            return ERROR_SUCCESS;
        });
        if (begun != ERROR_SUCCESS)
            qWarning("registry: cannot start a batch (error %d)", static_cast<int>(begun));
    }
}

RegBatch::~RegBatch()
{
    Commit();
}

void RegBatch::Rollback()
{
    m_rollback = true;
}

LONG RegBatch::Commit()
{
    if (!m_active)
        return ERROR_SUCCESS;
    m_active = false;
    Connection* c = t_connection.get();
    if (!c)
        return ERROR_INVALID_HANDLE;
    if (m_rollback)
        c->batchRollback = true;
    if (--c->batchDepth > 0)
        return ERROR_SUCCESS;
    // Rolled back because an inner batch asked for it, not this one.
    const bool doomed = c->batchRollback && !m_rollback;
    if (!c->InTransaction())
        return doomed ? ERROR_CANTWRITE : ERROR_SUCCESS;
    if (c->batchRollback) {
        c->ExecQuietly("ROLLBACK");
        c->ForgetPaths();
        return doomed ? ERROR_CANTWRITE : ERROR_SUCCESS;
    }
    const LONG committed = Retrying([&] {
        c->Exec("COMMIT");
        return ERROR_SUCCESS;
    });
    if (committed != ERROR_SUCCESS) {
        c->ExecQuietly("ROLLBACK");
        c->ForgetPaths();
    }
    return committed;
}

} // namespace zk
