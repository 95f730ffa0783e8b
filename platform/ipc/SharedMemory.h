#pragma once
// Named shared memory in place of a named file mapping: a block of fixed size
// that the owning instance creates and a console of the same data root opens.
//
// A Windows mapping name ("Global\ZorvKelmFileMap") becomes the POSIX shared
// memory object "/ZorvKelmFileMap.<16 hex digits>", the digits being the start
// of the SHA-256 of the canonical data root, so every data root (every test)
// has its own block. The object is created mode 0600.
//
// The layer knows nothing of what the block holds: callers lay their records
// over data() and use atomics for the fields both processes touch.
//
// Threading: the object is not shared between threads while it is created,
// moved or destroyed; the mapped bytes may be used from any thread.

#include "platform/errors/Errors.h"

#include <QString>
#include <QStringView>

#include <cstddef>
#include <sys/types.h>

namespace zk {

// The POSIX name for `mappingName` in `dataRoot`. A leading "Global\" or
// "Local\" is dropped; what remains must be non-empty and hold no "/", "\" or
// NUL. The data root is canonicalised first (CanonicalPath of platform/paths),
// so every spelling of one folder gives one name. Empty when the mapping name
// is not usable or the root cannot be canonicalised.
QString SharedMemoryName(QStringView mappingName, QStringView dataRoot);
// The same for the current data root (DataRoot of platform/paths).
QString SharedMemoryName(QStringView mappingName);

// One mapped block; unmapped when destroyed. Move-only.
class SharedMemory {
public:
    // Owner side (CreateFileMapping). Removes a name left by an earlier owner
    // (a crashed one leaves it behind), then creates the object exclusively,
    // sizes it and maps it shared: the block starts zeroed. When that fails
    // the owner gets a private zeroed block of the same size that no console
    // reaches; isPrivate() tells, and error() keeps why the named one failed.
    // Invalid only when not even the private block could be mapped (or the
    // size is 0).
    static SharedMemory Create(QStringView mappingName, size_t sizeBytes);

    // Console side (OpenFileMapping): maps the existing object of that name.
    // Invalid when it is missing (ERROR_FILE_NOT_FOUND), not accessible
    // (ERROR_ACCESS_DENIED) or not exactly `sizeBytes` long
    // (ERROR_INVALID_DATA: another build's block, or one still being made).
    static SharedMemory Open(QStringView mappingName, size_t sizeBytes);

    SharedMemory() = default;
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    // Unmaps the block. An owner whose name is still in place removes it as
    // UnlinkName() does.
    ~SharedMemory();

    bool isValid() const { return m_data != nullptr; }
    // True for the owner's fallback block that no console can open.
    bool isPrivate() const { return m_private; }
    void* data() const { return m_data; }
    size_t size() const { return m_size; }
    // The POSIX name ("/ZorvKelmFileMap.0123456789abcdef"), also for a private
    // block; empty when the mapping name was not usable.
    const QString& name() const { return m_name; }
    // The Win32 error of the failed create or open (ERROR_SUCCESS otherwise).
    LONG error() const { return m_error; }

    // Owner only: removes the name so that no further console opens the
    // block, while this process keeps using its mapping. The name is removed
    // only while it still names the object this owner created, so a new owner
    // that started meanwhile keeps its block. True when the name was removed.
    bool UnlinkName();

private:
    enum class Role {
        None,
        Owner,
        Console,
    };

    // Checks the size and derives the name; false (with m_error) when either is bad.
    bool Name(QStringView mappingName, size_t sizeBytes);
    bool CreateNamed(size_t sizeBytes);
    bool OpenNamed(size_t sizeBytes);
    bool MapPrivate(size_t sizeBytes);
    void Release() noexcept;

    void* m_data = nullptr;
    size_t m_size = 0;
    QString m_name;
    LONG m_error = ERROR_SUCCESS;
    Role m_role = Role::None;
    bool m_private = false;
    // Owner: whether the name still has to be removed, and the identity of
    // the object it created, so that UnlinkName never removes a later owner's.
    bool m_nameOwned = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

} // namespace zk
