#pragma once
// Positioned reads and writes of little-endian fields, for the clip finisher
// (InterruptedClip.h). Each read or write is whole or fails.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace zk::recording::detail::io {

inline uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

inline uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t Le64(const uint8_t* p)
{
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}

inline void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline void PutLe64(uint8_t* p, uint64_t v)
{
    PutLe32(p, uint32_t(v));
    PutLe32(p + 4, uint32_t(v >> 32));
}

// Repeats `transfer` (pread or pwrite) until `length` bytes at `position`
// are done; a signal is retried, an end of file or an error fails.
template <class Transfer, class Byte>
bool TransferAt(Transfer transfer, int fd, int64_t position, Byte* bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = transfer(fd, bytes + done, length - done, off_t(position + int64_t(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

inline bool ReadAt(int fd, int64_t position, void* buffer, size_t length)
{
    return TransferAt(::pread, fd, position, static_cast<uint8_t*>(buffer), length);
}

inline bool WriteAt(int fd, int64_t position, const void* buffer, size_t length)
{
    return TransferAt(::pwrite, fd, position, static_cast<const uint8_t*>(buffer), length);
}

inline bool WriteLe32At(int fd, int64_t position, uint32_t value)
{
    uint8_t bytes[4];
    PutLe32(bytes, value);
    return WriteAt(fd, position, bytes, 4);
}

} // namespace zk::recording::detail::io
