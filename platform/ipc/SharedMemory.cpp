/*
 * Lets two processes share a block of memory through a POSIX shared memory object whose name comes
 * from the mapping name and the data root. Create replaces an old name, then makes, sizes and maps
 * the object, and turns to private memory when a step fails; Open maps only an existing object of
 * exactly the expected size. Both go through Name first. Release unmaps the block, and the device
 * and inode kept by the owner decide whether the name is still its own to remove.
 */
#include "platform/ipc/SharedMemory.h"

#include "platform/fd/UniqueFd.h"
#include "platform/ipc/ConsoleGroup.h"
#include "platform/paths/Paths.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zk {

namespace {

// Hex digits of the data root's hash in the name: 64 bits keep data roots
// apart without making the name long.
constexpr qsizetype kRootHashDigits = 16;

// Drops one prefix at most, and only in this exact case. "Global\Local\X" becomes "Local\X", which
// UsableBaseName then refuses for its backslash.
QStringView WithoutNamespace(QStringView mappingName)
{
    for (QStringView prefix : {QStringView(u"Global\\"), QStringView(u"Local\\")}) {
        if (mappingName.startsWith(prefix))
            return mappingName.mid(prefix.size());
    }
    return mappingName;
}

bool UsableBaseName(QStringView name)
{
    if (name.isEmpty())
        return false;
    // A slash inside the name is not portable for shm_open(), and a NUL would cut the C string
    // short, so that different names could meet in one object.
    for (QChar c : name) {
        if (c == u'/' || c == u'\\' || c.isNull())
            return false;
    }
    return true;
}

// errno as a Win32 error, read before any clean-up call can change it.
LONG LastErrorFromErrno(int err)
{
    // An errno that maps to ERROR_SUCCESS would make a failed call look fine in error(), so a
    // general error takes its place.
    const LONG error = Win32ErrorFromErrno(err);
    return error == ERROR_SUCCESS ? ERROR_INVALID_FUNCTION : error;
}

} // namespace

QString SharedMemoryName(QStringView mappingName, QStringView dataRoot)
{
    const QStringView base = WithoutNamespace(mappingName);
    if (!UsableBaseName(base))
        return {};
    const QString root = CanonicalPath(dataRoot);
    if (root.isEmpty())
        return {};
    // SHA-256 gives 32 bytes, 64 hex digits, of which the first 16 go into the name.
    const QByteArray digest
        = QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex();
    return u'/' + base.toString() + u'.' + QString::fromLatin1(digest.left(kRootHashDigits));
}

QString SharedMemoryName(QStringView mappingName)
{
    return SharedMemoryName(mappingName, DataRoot());
}

bool SharedMemory::Name(QStringView mappingName, size_t sizeBytes)
{
    // Tested before the name is derived, so m_name stays empty for a size of 0, a length mmap()
    // refuses as well.
    if (sizeBytes == 0) {
        m_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    m_name = SharedMemoryName(mappingName);
    if (m_name.isEmpty()) {
        m_error = ERROR_INVALID_NAME;
        return false;
    }
    return true;
}

SharedMemory SharedMemory::Create(QStringView mappingName, size_t sizeBytes)
{
    SharedMemory memory;
    memory.m_role = Role::Owner;
    // A bad name and a failed CreateNamed both end in the private block. MapPrivate leaves m_error
    // alone, so the reason for the fallback survives.
    if (memory.Name(mappingName, sizeBytes) && memory.CreateNamed(sizeBytes))
        return memory;
    if (sizeBytes != 0)
        memory.MapPrivate(sizeBytes);
    return memory;
}

SharedMemory SharedMemory::Open(QStringView mappingName, size_t sizeBytes)
{
    SharedMemory memory;
    memory.m_role = Role::Console;
    // No fallback here: a private block would show a console nothing of the owner's data.
    if (memory.Name(mappingName, sizeBytes))
        memory.OpenNamed(sizeBytes);
    return memory;
}

bool SharedMemory::CreateNamed(size_t sizeBytes)
{
    const QByteArray name = QFile::encodeName(m_name);
    // A name that is still there belongs to an owner that did not end cleanly;
    // its consoles keep their old mapping, new ones get the new block.
    ::shm_unlink(name.constData());

    const mode_t mode = IpcObjectMode();
    // O_EXCL makes this fail if another process takes the name just after the unlink, rather than
    // share that process's object.
    UniqueFd fd(::shm_open(name.constData(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        m_error = LastErrorFromErrno(errno);
        return false;
    }
    // From here on a failure must not leave a half-made object that a console
    // could open.
    auto fail = [&](int err) {
        m_error = LastErrorFromErrno(err);
        ::shm_unlink(name.constData());
        return false;
    };
    // Exactly 0600 (0660 with a console group) whatever the umask: a narrower
    // mode would shut out the owner's own consoles.
    if (::fchmod(fd.get(), mode) != 0 || !ShareWithConsoleGroup(fd.get()))
        return fail(errno);
    // Taken from the descriptor, not the name, so it describes this object even if the name has
    // been replaced meanwhile.
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0)
        return fail(errno);
    int rc;
    do {
        // The new object grows from 0 bytes and reads as zeros. A console that opens it before
        // this point sees the wrong size and gets ERROR_INVALID_DATA.
        rc = ::ftruncate(fd.get(), off_t(sizeBytes));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return fail(errno);
    // Reserve the pages now: on a full /dev/shm a later first write would
    // otherwise kill both processes with SIGBUS.
    do {
        // posix_fallocate() returns its error and does not set errno, hence the tests on rc.
        rc = ::posix_fallocate(fd.get(), 0, off_t(sizeBytes));
    } while (rc == EINTR);
    // These two codes can mean that the file system cannot reserve space; the block is then used
    // without the reservation.
    if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL)
        return fail(rc);
    void* data = ::mmap(nullptr, sizeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED)
        return fail(errno);

    // Set only after the last step that can fail, so a failed attempt leaves no data pointer and
    // no claim to the name. The mapping outlives the descriptor, which closes on return.
    m_data = data;
    m_size = sizeBytes;
    m_error = ERROR_SUCCESS;
    m_nameOwned = true;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    return true;
}

bool SharedMemory::OpenNamed(size_t sizeBytes)
{
    const QByteArray name = QFile::encodeName(m_name);
    UniqueFd fd(::shm_open(name.constData(), O_RDWR | O_CLOEXEC, 0));
    if (fd.get() < 0) {
        m_error = LastErrorFromErrno(errno);
        return false;
    }
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0) {
        m_error = LastErrorFromErrno(errno);
        return false;
    }
    // The negative test comes before the cast, which would turn such a size into a huge one. A
    // mapping longer than the object would raise SIGBUS on pages past its end.
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || size_t(st.st_size) != sizeBytes) {
        m_error = ERROR_INVALID_DATA;
        return false;
    }
    void* data = ::mmap(nullptr, sizeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        m_error = LastErrorFromErrno(errno);
        return false;
    }
    // m_nameOwned stays false, so a console never removes the owner's name.
    m_data = data;
    m_size = sizeBytes;
    m_error = ERROR_SUCCESS;
    return true;
}

bool SharedMemory::MapPrivate(size_t sizeBytes)
{
    void* data
        = ::mmap(nullptr, sizeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED)
        return false;
    m_data = data;
    m_size = sizeBytes;
    m_private = true;
    return true;
}

bool SharedMemory::UnlinkName()
{
    if (m_role != Role::Owner || !m_nameOwned)
        return false;
    // Cleared before the checks, so there is one attempt only: whatever comes of it, a later call
    // or Release does not try again.
    m_nameOwned = false;
    const QByteArray name = QFile::encodeName(m_name);
    // Opening by name shows what it stands for now. If this owner made inode 7 and a newer owner
    // has put inode 9 there, the numbers differ and the name stays.
    UniqueFd fd(::shm_open(name.constData(), O_RDONLY | O_CLOEXEC, 0));
    if (fd.get() < 0)
        return false;
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode)
        return false;
    return ::shm_unlink(name.constData()) == 0;
}

void SharedMemory::Release() noexcept
{
    // Removing the name does not touch existing mappings, so consoles that have the block open
    // keep it.
    if (m_nameOwned)
        UnlinkName();
    if (m_data)
        ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

// Clearing m_nameOwned in `other` leaves one object in charge of the name; otherwise the
// destructor of the moved-from one would try to remove it while the block is in use.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_name(std::move(other.m_name))
    , m_error(std::exchange(other.m_error, ERROR_SUCCESS))
    , m_role(std::exchange(other.m_role, Role::None))
    , m_private(std::exchange(other.m_private, false))
    , m_nameOwned(std::exchange(other.m_nameOwned, false))
    , m_device(other.m_device)
    , m_inode(other.m_inode)
{
}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept
{
    if (this != &other) {
        // Must come before the members are overwritten, since it needs the old address, size and
        // name.
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_name = std::move(other.m_name);
        m_error = std::exchange(other.m_error, ERROR_SUCCESS);
        m_role = std::exchange(other.m_role, Role::None);
        m_private = std::exchange(other.m_private, false);
        m_nameOwned = std::exchange(other.m_nameOwned, false);
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

SharedMemory::~SharedMemory()
{
    Release();
}

} // namespace zk
