#pragma once
// Writes every byte to a descriptor, going on after partial writes and
// signals. False with errno on failure (EIO when the descriptor takes none).

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace zk {

inline bool WriteAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace zk
