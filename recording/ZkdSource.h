#pragma once
// Where zkd readers take their bytes from: a clip file opened read-only and
// never locked (so a reader never blocks the writer that is still appending),
// or bytes in memory (tests, fuzzing).
//
// Threading: one object per reading thread.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zk::zkd {

class ZkdSource {
public:
    virtual ~ZkdSource() = default;
    // The length as last seen; RefreshLength looks again (a clip may grow).
    virtual int64_t Length() const = 0;
    virtual int64_t RefreshLength() = 0;
    // Reads up to `out.size()` bytes at `offset`; returns the count read (short
    // at the end, 0 beyond it or on an error).
    virtual size_t ReadAt(int64_t offset, std::span<uint8_t> out) = 0;
};

class ZkdFileSource final : public ZkdSource {
public:
    ZkdFileSource() = default;
    ~ZkdFileSource() override;
    ZkdFileSource(const ZkdFileSource&) = delete;
    ZkdFileSource& operator=(const ZkdFileSource&) = delete;

    // Opens read-only; returns 0 or the errno of the failure.
    int Open(const QString& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    int64_t Length() const override { return m_length; }
    int64_t RefreshLength() override;
    size_t ReadAt(int64_t offset, std::span<uint8_t> out) override;

    // For a reader that walks the whole file front to back (trim and
    // export): the read-ahead window grows to `bytes`, and payloads up to a
    // quarter of it are served from the window too, so the file is read in
    // large sequential pieces instead of one read per record.
    void SetSequentialReadAhead(size_t bytes);
    // `length` bytes at `offset` inside the read-ahead window (filled from
    // the file when needed), without a copy; valid until the next read. Empty
    // when they cannot be served that way (too long, or past the end).
    std::span<const uint8_t> View(int64_t offset, size_t length);

private:
    size_t ReadFile(int64_t offset, std::span<uint8_t> out);
    // Makes [offset, offset + length) part of the window if it can; false
    // when the file ends first.
    bool FillWindow(int64_t offset, size_t length);

    int m_fd = -1;
    int64_t m_length = 0;
    // Read-ahead for the small reads of record headers and search blocks. A
    // clip is only ever appended to, so bytes once read stay valid.
    std::vector<uint8_t> m_cache;
    int64_t m_cacheStart = 0;
    size_t m_readAheadBytes = 65536;
    size_t m_cachedReadBytes = 4096;
};

class ZkdMemorySource final : public ZkdSource {
public:
    explicit ZkdMemorySource(std::span<const uint8_t> bytes)
        : m_bytes(bytes)
    {
    }
    int64_t Length() const override { return int64_t(m_bytes.size()); }
    int64_t RefreshLength() override { return int64_t(m_bytes.size()); }
    size_t ReadAt(int64_t offset, std::span<uint8_t> out) override;

private:
    std::span<const uint8_t> m_bytes;
};

} // namespace zk::zkd
