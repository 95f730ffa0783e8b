/*
 * Fetches one file over HTTP on a worker thread and writes it to a new local file, while another
 * thread polls the progress. Start sets the shared state and resumes the thread; Run opens the
 * connection and the request, reads the length, creates the file and copies the body. Its local
 * status keeps the first failure, and the later steps run only while it is still kRunning.
 * m_status gets the result last, after the file and the connection are closed.
 */
#include "ui/UpdateDownload.h"

#include "app/HttpClient.h"
#include "platform/errors/Errors.h"
#include "platform/threads/Threads.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace {

// As an int this is the sign bit, so a failure code is negative and cannot be taken for running or
// finished: errno 28 becomes 0x8000001C.
constexpr int kTopBit = int(0x80000000u);

// The value of the response's "Content-Length" header; none when it is missing
// or not a number that fits 32 bits.
std::optional<uint32_t> ContentLength(const QByteArray& rawHeaders)
{
    static const QByteArray kName = "content-length:";
    for (const QByteArray& line : rawHeaders.split('\n')) {
        if (!line.toLower().startsWith(kName))
            continue;
        bool ok = false;
        // trimmed() also removes the carriage return that splitting at line feeds leaves. The
        // first matching line decides: "Content-Length: 1500" gives 1500, while 4294967296 is one
        // too large and gives none.
        const qulonglong value = line.mid(kName.size()).trimmed().toULongLong(&ok);
        if (!ok || value > UINT32_MAX)
            return std::nullopt;
        return uint32_t(value);
    }
    return std::nullopt;
}

// Writes all of `data` to `fd`; 0, or errno.
int WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on with the rest; an interrupted
        // call wrote nothing and is repeated.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        size -= std::size_t(n);
    }
    return 0;
}

} // namespace

CHttpUpdateDownload::CHttpUpdateDownload(uint16_t port)
    : m_port(port)
{
}

CHttpUpdateDownload::~CHttpUpdateDownload()
{
    m_cancel.store(true);
    if (!m_thread)
        return;
    // The worker ends within the client's receive time-out after the cancel;
    // it uses this object, so wait for it however long that takes.
    while (m_thread->IsStillActive() && !m_thread->Join(1000)) { }
}

bool CHttpUpdateDownload::Start(const QString& urlPath, const QString& localPath)
{
    // One object serves one download: m_thread stays set after Run ends, and only a failed Resume
    // clears it for another try.
    if (m_thread)
        return false;
    // All of this comes before Resume, because Run reads the paths without a lock and its final
    // status must not be overwritten by kRunning.
    m_received.store(0);
    m_status.store(kRunning);
    m_cancel.store(false);
    m_urlPath = urlPath;
    m_localPath = localPath;
    m_thread = std::make_unique<zk::WorkerThread>("UpdateDownload", [this] { return Run(); });
    if (!m_thread->Resume()) {
        m_thread.reset();
        m_status.store(kFinished);
        return false;
    }
    return true;
}

// Three separate loads, not one snapshot: a finished status can come with a slightly older byte
// count. `total` is 0 until the length is known, so a percentage must allow for that.
void CHttpUpdateDownload::GetProgress(uint32_t& received, int& status, uint32_t& total)
{
    received = m_received.load();
    status = m_status.load();
    total = m_contentLength.load();
}

uint32_t CHttpUpdateDownload::Run()
{
    int status = kRunning;
    CHttpClient client;
    std::unique_ptr<CHttpFile> file;
    if (const zk::HRESULT hr = client.OpenSession(); hr != 0) {
        status = hr | kTopBit;
    } else if (const zk::HRESULT hr = client.Connect(std::nullopt, m_port, QString(), QString());
               hr != 0) {
        status = hr | kTopBit;
    } else if (const zk::HRESULT hr = client.OpenRequest(m_urlPath, std::nullopt, file); hr != 0) {
        status = hr | kTopBit;
    }
    std::optional<uint32_t> length;
    if (status == kRunning) {
        length = ContentLength(file->RawHeaders());
        if (!length)
            status = zk::E_FAIL;
        else
            m_contentLength.store(*length);
    }
    int fd = -1;
    if (status == kRunning) {
        const QByteArray path = QFile::encodeName(m_localPath);
        // O_EXCL makes an existing file or symbolic link of that name an error, so nothing is
        // overwritten; the mode lets only the owner read and write.
        fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            status = zk::E_FAIL;
    }
    if (status == kRunning) {
        std::vector<char> buffer(kPieceBytes);
        uint32_t received = 0;
        while (received < *length) {
            if (m_cancel.load()) {
                status = kCancelled;
                break;
            }
            // The last piece asks only for what is left: 40000 bytes are read as at most 16384,
            // 16384 and 7232.
            const std::size_t want = std::min<std::size_t>(buffer.size(), *length - received);
            std::size_t got = 0;
            if (const zk::LONG err = file->Read(std::span(buffer.data(), want), got); err != 0) {
                // A read that fails once a cancel was asked for counts as cancelled, not as a
                // network error.
                status = m_cancel.load() ? kCancelled : err | kTopBit;
                break;
            }
            if (got == 0)
                break;
            if (const int err = WriteAll(fd, buffer.data(), got); err != 0) {
                status = err | kTopBit;
                break;
            }
            received += uint32_t(got);
            m_received.store(received);
        }
        // A body that ended before its length is a failed download.
        if (status == kRunning && received != *length)
            status = zk::E_FAIL;
    }
    if (fd >= 0)
        ::close(fd);
    if (file)
        file->Close();
    file.reset();
    client.Close();
    m_status.store(status == kRunning ? kFinished : status);
    return 0;
}
