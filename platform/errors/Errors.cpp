/*
 * Turns errno values into Win32 error numbers through a single switch, which GetLastError applies
 * to the calling thread's current errno.
 */
#include "platform/errors/Errors.h"

#include <cerrno>

namespace zk {

LONG Win32ErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
    // A file grown past its limit (RLIMIT_FSIZE, the file system's largest
    // file) fails a copy the way a full disk does.
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
        return ERROR_BUSY;
    // EWOULDBLOCK has the same value on Linux, so a case of its own would not compile.
    case EAGAIN:
        return ERROR_NO_DATA;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    // An unlisted value such as EIO becomes 1, so a failure never reads as ERROR_SUCCESS.
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// Successful calls need not clear errno, so use this right after a failed call, before another one
// overwrites it.
LONG GetLastError()
{
    return Win32ErrorFromErrno(errno);
}

} // namespace zk
