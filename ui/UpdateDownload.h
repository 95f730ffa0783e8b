#pragma once
// The update downloader: one GET of a file on the update host (the "Options"
// value "updatehost") into a new local file, on its own worker thread, in
// 16384-byte pieces. Nothing downloaded is run here.
//
// Status: 1 before Start and once the whole body (exactly its Content-Length)
// is written; 0 while running; -1 when cancelled; otherwise a failure code
// with the top bit set (an HTTP client error, E_FAIL, or 0x80000000 | errno
// of the file). An answer without a Content-Length, one longer than 32-bit
// counters hold, or a body that ends early fails with E_FAIL.
//
// Threading: the worker writes the counters and the status (atomics); the GUI
// thread reads them. The destructor cancels and waits for the worker.

#include "ui/MainFrameServices.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace zk {
class WorkerThread;
}

class CHttpUpdateDownload final : public CUpdateDownload {
public:
    static constexpr int kCancelled = -1;
    static constexpr std::size_t kPieceBytes = 16384;

    // `port`: the update host's port (80 unless a test says otherwise).
    explicit CHttpUpdateDownload(uint16_t port = 80);
    ~CHttpUpdateDownload() override;
    CHttpUpdateDownload(const CHttpUpdateDownload&) = delete;
    CHttpUpdateDownload& operator=(const CHttpUpdateDownload&) = delete;

    bool Start(const QString& urlPath, const QString& localPath) override;
    void GetProgress(uint32_t& received, int& status, uint32_t& total) override;

private:
    uint32_t Run();

    std::atomic<int> m_status {kFinished};
    std::atomic<bool> m_cancel {false};
    std::atomic<uint32_t> m_contentLength {0};
    std::atomic<uint32_t> m_received {0};
    std::unique_ptr<zk::WorkerThread> m_thread;
    QString m_localPath;
    QString m_urlPath;
    uint16_t m_port;
};
