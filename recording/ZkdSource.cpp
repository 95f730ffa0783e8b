/*
 * Serves byte ranges of a clip from a file descriptor through one window of recently read bytes,
 * or straight from memory. For files, ReadAt and View answer from the window when it holds the
 * whole range and otherwise refill it through FillWindow, while ReadAt calls above the cached-read
 * limit go directly to ReadFile and leave the window alone.
 */
#include "recording/ZkdSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::zkd {

ZkdFileSource::~ZkdFileSource()
{
    Close();
}

int ZkdFileSource::Open(const QString& path)
{
    // Closing first releases an earlier descriptor and drops its window, whose bytes would
    // otherwise be served as the new file's.
    Close();
    const QByteArray name = path.toUtf8();
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the cause is saved before it.
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    // The members change only after every check, so a failed Open leaves the source closed with
    // length 0.
    m_fd = fd;
    m_length = st.st_size;
    return 0;
}

void ZkdFileSource::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_length = 0;
    m_cache.clear();
    m_cacheStart = 0;
}

int64_t ZkdFileSource::RefreshLength()
{
    struct stat st { };
    if (m_fd >= 0 && ::fstat(m_fd, &st) == 0)
        m_length = st.st_size;
    return m_length;
}

void ZkdFileSource::SetSequentialReadAhead(size_t bytes)
{
    m_readAheadBytes = std::max<size_t>(bytes, 65536);
    // A 1 MiB window, for example, serves reads of up to 256 KiB.
    m_cachedReadBytes = m_readAheadBytes / 4;
}

size_t ZkdFileSource::ReadAt(int64_t offset, std::span<uint8_t> out)
{
    // An empty read (a zero-length record) copies nothing: its span may
    // have no storage at all.
    if (m_fd < 0 || offset < 0 || out.empty())
        return 0;
    const int64_t cacheEnd = m_cacheStart + int64_t(m_cache.size());
    // A range reaching past the window's end is a miss even when its start is cached, so bytes
    // appended since the last fill are read from the file.
    if (offset >= m_cacheStart && offset + int64_t(out.size()) <= cacheEnd) {
        std::memcpy(out.data(), m_cache.data() + (offset - m_cacheStart), out.size());
        return out.size();
    }
    if (out.size() > m_cachedReadBytes)
        return ReadFile(offset, out);
    FillWindow(offset, out.size());
    const int64_t skip = offset - m_cacheStart;
    if (skip < 0 || int64_t(m_cache.size()) <= skip)
        return 0;
    const size_t n = std::min(out.size(), m_cache.size() - size_t(skip));
    std::memcpy(out.data(), m_cache.data() + skip, n);
    return n;
}

std::span<const uint8_t> ZkdFileSource::View(int64_t offset, size_t length)
{
    if (m_fd < 0 || offset < 0 || length > m_cachedReadBytes)
        return {};
    const int64_t cacheEnd = m_cacheStart + int64_t(m_cache.size());
    if (!(offset >= m_cacheStart && offset + int64_t(length) <= cacheEnd)
        && !FillWindow(offset, length))
        return {};
    return std::span<const uint8_t>(m_cache).subspan(size_t(offset - m_cacheStart), length);
}

bool ZkdFileSource::FillWindow(int64_t offset, size_t length)
{
    // Searches read backwards block by block: a read before the window fills
    // a window that ends with it, so the blocks before it hit too.
    int64_t start = offset;
    // With a window starting at 100000, a read of 2048 bytes at 98000 starts the new one at 98000
    // + 2048 - 65536 = 34512.
    if (offset < m_cacheStart)
        start = std::max<int64_t>(0, offset + int64_t(length) - int64_t(m_readAheadBytes));
    m_cache.resize(m_readAheadBytes);
    m_cache.resize(ReadFile(start, m_cache));
    m_cacheStart = start;
    return offset + int64_t(length) <= m_cacheStart + int64_t(m_cache.size());
}

size_t ZkdFileSource::ReadFile(int64_t offset, std::span<uint8_t> out)
{
    size_t done = 0;
    while (done < out.size()) {
        // pread may deliver less than asked, so the loop goes on until the span is full, the file
        // ends or an error occurs; bytes already read still count.
        const ssize_t n
            = ::pread(m_fd, out.data() + done, out.size() - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

size_t ZkdMemorySource::ReadAt(int64_t offset, std::span<uint8_t> out)
{
    if (offset < 0 || offset >= int64_t(m_bytes.size()) || out.empty())
        return 0;
    const size_t n = std::min(out.size(), m_bytes.size() - size_t(offset));
    std::memcpy(out.data(), m_bytes.data() + offset, n);
    return n;
}

} // namespace zk::zkd
