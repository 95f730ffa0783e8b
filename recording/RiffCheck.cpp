/*
 * Checks the outline of an AVI clip without reading its media data. CheckRiffStructure tests the
 * first 12 bytes and then lets Walk hop from one chunk header to the next, with the offsets held
 * in 64 bits. A failed stat or read counts as a corrupt file, just as a broken chunk does.
 */
#include "recording/RiffCheck.h"

#include "recording/InterruptedClipIo.h"

#include <QFile>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::recording {

namespace {

constexpr uint32_t kPlaceholderSize = 0xFFFFFFFF;

using detail::io::Le32;
using detail::io::ReadAt;

// The walk over the top-level chunks from byte 12.
HRESULT Walk(int fd, int64_t fileLength, uint32_t riffSize)
{
    // With the placeholder there is no end to reach, so the walk passes only at a movie list that
    // runs past the file.
    const bool interrupted = riffSize == kPlaceholderSize;
    const int64_t end = int64_t(riffSize) + 8;
    int64_t position = 12;
    while (interrupted || position != end) {
        if (!interrupted && position > end)
            return kFileCorrupt;
        uint8_t header[12];
        if (position + 8 > fileLength || !ReadAt(fd, position, header, 8))
            return kFileCorrupt;
        const uint32_t size = Le32(header + 4);
        const int64_t next = position + 8 + int64_t(size);
        if (next > fileLength) {
            // Only an interrupted recording's movie list may run past the end.
            const bool movieList = std::memcmp(header, "LIST", 4) == 0
                && position + 12 <= fileLength && ReadAt(fd, position + 8, header + 8, 4)
                && std::memcmp(header + 8, "movi", 4) == 0;
            return interrupted && movieList ? S_OK : kFileCorrupt;
        }
        // A 5-byte chunk at 12 leads to 25; the walk stops there if 25 is the end, and otherwise
        // goes on at 26.
        position = next;
        // The pad byte of an odd-sized chunk, unless the walk ends right here.
        if ((size & 1) && position != end)
            position += 1;
    }
    return S_OK;
}

} // namespace

HRESULT CheckRiffStructure(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return E_ACCESSDENIED;
    struct stat st { };
    uint8_t start[12];
    HRESULT result = kFileCorrupt;
    if (::fstat(fd, &st) == 0 && ReadAt(fd, 0, start, 12) && std::memcmp(start, "RIFF", 4) == 0
        && std::memcmp(start + 8, "AVI ", 4) == 0 && Le32(start + 4) != 0)
        result = Walk(fd, int64_t(st.st_size), Le32(start + 4));
    ::close(fd);
    return result;
}

} // namespace zk::recording
