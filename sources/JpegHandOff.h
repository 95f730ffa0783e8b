#pragma once
// Where polled JPEG snapshots go: the hand-off decodes a picture and passes
// its pixels to the camera's frame ring. Until the decoding exists the
// default hand-off only counts what it is given.

#include <QByteArrayView>
#include <QSize>

#include <atomic>
#include <cstdint>

enum class JpegHandOffResult {
    Delivered,
    SizeChanged, // the picture's size differs from the expected one
    Unreadable,
};

struct JpegHandOffOptions {
    // The camera's configured picture size.
    QSize expectedSize;
};

class JpegHandOff {
public:
    virtual ~JpegHandOff() = default;
    // `pictureSize` receives the decoded size (when readable). Called on the
    // connection thread.
    virtual JpegHandOffResult Deliver(
        QByteArrayView jpeg, const JpegHandOffOptions& options, QSize& pictureSize)
        = 0;
};

// Counts the pictures and reports each as delivered.
class CountingJpegHandOff final : public JpegHandOff {
public:
    JpegHandOffResult Deliver(
        QByteArrayView jpeg, const JpegHandOffOptions& options, QSize& pictureSize) override
    {
        (void)jpeg;
        pictureSize = options.expectedSize;
        m_count.fetch_add(1);
        return JpegHandOffResult::Delivered;
    }
    uint64_t Count() const { return m_count.load(); }

private:
    std::atomic<uint64_t> m_count {0};
};
