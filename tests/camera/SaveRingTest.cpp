// SaveRingThread's replay over a fake compressed history: thirty Motion JPEG
// entries become thirty frames one thirtieth of a second apart (+ 1 ms),
// each with the entry's backslash-split texts drawn by the text items.
#include "camera/SaveRing.h"
#include "app/MessageLog.h"
#include "app/SharedStatusBlock.h"
#include "camera/OverlayRenderer.h"
#include "platform/errors/Errors.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <cerrno>

namespace zk::test {
namespace {

// The history pictures, the job's header and the expected images share this size; the raw frame
// bytes are read back with it, so they have to change together.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Serves the same text and the same audio block for each index, and a picture of its own per
// entry. The pictures are encoded once in the constructor and stay owned here, so the pointers
// handed out hold as long as the history does.
class FakeHistory final : public IRingHistory {
public:
    FakeHistory(int entries, const QString& text)
        : m_text(text)
    {
        for (int i = 0; i < entries; ++i) {
            QImage picture(kWidth, kHeight, QImage::Format_RGB32);
            picture.fill(QColor(40 + i, 80, 120));
            QByteArray jpeg;
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            picture.save(&buffer, "JPG", 90);
            m_entries.push_back(jpeg);
        }
    }
    bool GetHistoryEntry(int index, const uint8_t** data, uint32_t* size, QString* text,
        double* seconds) const override
    {
        // The index is checked on both sides before the outputs are touched; past the last entry
        // the caller gets false and unchanged variables.
        if (index < 0 || index >= int(m_entries.size()))
            return false;
        *data = reinterpret_cast<const uint8_t*>(m_entries[size_t(index)].constData());
        *size = uint32_t(m_entries[size_t(index)].size());
        *text = m_text;
        *seconds = index / 30.0;
        return true;
    }
    bool GetHistoryAudio(int index, const uint8_t** data, uint32_t* length) const override
    {
        *data = m_audio.data();
        *length = uint32_t(m_audio.size());
        audioAsked.push_back(index);
        return true;
    }
    // Mutable because the interface method is const; the order and number of the requests are what
    // the tests look at.
    mutable std::vector<int> audioAsked;

private:
    std::vector<QByteArray> m_entries;
    // Integer division makes this 533 bytes (16000 / 30), so thirty slots give 15990 bytes in the
    // clip.
    std::vector<uint8_t> m_audio = std::vector<uint8_t>(8000 * 2 / 30, 0);
    QString m_text;
};

// A clip writer that keeps what it is given.
class CapturingClip final : public CMovieFile {
public:
    zk::HRESULT OpenWrite(uint32_t recordingUs, uint32_t cameraUs, const QString& path,
        const zk::BITMAPINFOHEADER* format, const WAVEFORMATEX* audio, CodecState,
        const QString& codec, int quality, int frameSize, uint32_t attributes, int keyRate) override
    {
        // The order here is the one the test compares: recording and camera interval, quality,
        // frame size, attributes, key rate.
        openedWith = {recordingUs, cameraUs, uint32_t(quality), uint32_t(frameSize), attributes,
            uint32_t(keyRate)};
        openedPath = path;
        openedCodec = codec;
        hadAudio = audio != nullptr;
        m_format = *format;
        // HRESULT success codes are zero or above. E_FAIL is negative, so a refused open also
        // leaves IsOpen false.
        m_isOpen = openResult >= 0;
        return openResult;
    }
    zk::HRESULT AddVideoFrame(const uint8_t* bits, uint32_t timeMs) override
    {
        // AddVideoFrame gets no length, so it is worked out from the header kept at opening: 320 x
        // 240 x 4 is 307200 bytes. This needs a positive biHeight and an OpenWrite before the
        // first frame.
        const size_t bytes = size_t(m_format.biWidth) * size_t(m_format.biHeight) * 4;
        // The pixels are copied, because the caller's buffer need not outlive the call.
        frames.emplace_back(std::vector<uint8_t>(bits, bits + bytes), timeMs);
        return 0;
    }
    zk::HRESULT AddAudio(const uint8_t*, uint32_t length) override
    {
        audioBytes += length;
        return 0;
    }
    zk::HRESULT Close(bool abort) override
    {
        // Set by a normal close alone; a clip that was aborted or not closed at all leaves it
        // false.
        closed = !abort;
        m_isOpen = false;
        return 0;
    }
    bool IsOpen() const override { return m_isOpen; }

    zk::HRESULT openResult = 0;
    std::vector<uint32_t> openedWith;
    QString openedPath, openedCodec;
    bool hadAudio = false;
    bool closed = false;
    uint32_t audioBytes = 0;
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> frames;

private:
    zk::BITMAPINFOHEADER m_format {};
    bool m_isOpen = false;
};

// The item's own text must not show up in the replayed frames, which carry the history entry's
// text. The job and the expected picture both build their items here, so position and font agree.
COverlayItem TextItem(int top, int bottom)
{
    COverlayItem item;
    item.m_left = 100;
    item.m_top = top;
    item.m_right = 900;
    item.m_bottom = bottom;
    item.m_text = QStringLiteral("own text");
    item.m_font = QStringLiteral("OCR A Extended");
    item.m_colour = 0xFFFFFF;
    item.m_opacity = 0;
    return item;
}

SaveRingJob Job(std::vector<COverlayItem> overlays)
{
    SaveRingJob job;
    job.format = zk::MakeRgb32Header(kWidth, kHeight);
    // In units of 100 ns; divided by 10 it becomes the 33333 microseconds that the clip is opened
    // with for both intervals.
    job.intervalHns = 333333;
    job.preTriggerLength = 10;
    job.overlays = std::move(overlays);
    return job;
}

TEST(SaveRing, ThirtyEntriesBecomeThirtyFramesWithTheirTexts)
{
    TempDataRoot root;
    const FakeHistory history(30, QStringLiteral("a\\b"));

    // Without overlays: the decoded pictures themselves.
    CapturingClip plain;
    // The run without overlays gives the baseline. Comparing against frames that went through the
    // same JPEG decoding leaves the drawn text as the one difference.
    SaveRing(Job({}), history, plain, QStringLiteral("/clips/ring.zkd"));
    ASSERT_EQ(plain.frames.size(), 30u);

    CapturingClip clip;
    SaveRingJob job = Job({TextItem(100, 300), TextItem(600, 800)});
    job.audio = true;
    MakeWaveFormat(2, job.audioFormat); // 11025 Hz mono 16-bit
    SaveRing(std::move(job), history, clip, QStringLiteral("/clips/ring.zkd"));
    EXPECT_EQ(clip.openedWith, (std::vector<uint32_t> {33333, 33333, 80, 80, 128, 0}));
    EXPECT_EQ(clip.openedPath, QStringLiteral("/clips/ring.zkd"));
    EXPECT_TRUE(clip.openedCodec.isEmpty());
    EXPECT_TRUE(clip.hadAudio);
    EXPECT_TRUE(clip.closed);
    // Audio first, one thirtieth of a second per slot.
    ASSERT_EQ(history.audioAsked.size(), 30u);
    EXPECT_EQ(history.audioAsked.back(), 29);
    EXPECT_EQ(clip.audioBytes, 30u * (8000 * 2 / 30));

    ASSERT_EQ(clip.frames.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        // Multiplying before dividing keeps the rounding from adding up: frame 1 is at 34 ms,
        // frame 2 at 67 and frame 29 at 967.
        EXPECT_EQ(clip.frames[size_t(i)].second, uint32_t(i * 1000 / 30 + 1));
        // The picture is the entry's own: its red level tells which.
        const uint8_t* corner = clip.frames[size_t(i)].first.data();
        // Byte 2 of a BGRX pixel is red, so entry 5 should show about 45. The slack of 3 covers
        // the loss of JPEG encoding.
        EXPECT_NEAR(corner[2], 40 + i, 3);
    }

    // The last item draws the text before the first backslash, the first
    // item the rest.
    QImage expected(
        plain.frames[0].first.data(), kWidth, kHeight, kWidth * 4, QImage::Format_RGB32);
    // The image above only wraps the bytes of the plain frame; the copy has pixels of its own to
    // paint on.
    expected = expected.copy();
    {
        QPainter painter(&expected);
        // Frames are stored bottom row first. The transform sends y to 240 - y, so the text is
        // upright when the frame is shown.
        painter.setTransform(QTransform(1, 0, 0, -1, 0, kHeight));
        COverlayItem first = TextItem(100, 300);
        COverlayItem second = TextItem(600, 800);
        const QString a = QStringLiteral("a");
        const QString b = QStringLiteral("b");
        COverlayRenderer::Draw(&a, second, painter, QRect(0, 0, kWidth, kHeight));
        COverlayRenderer::Draw(&b, first, painter, QRect(0, 0, kWidth, kHeight));
    }
    const QImage drawn(
        clip.frames[0].first.data(), kWidth, kHeight, kWidth * 4, QImage::Format_RGB32);
    EXPECT_EQ(drawn, expected);
    // Keeps the comparison above from passing when neither picture has any text on it.
    EXPECT_NE(drawn.copy(),
        QImage(plain.frames[0].first.data(), kWidth, kHeight, kWidth * 4, QImage::Format_RGB32)
            .copy());
}

class SaveRingLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSharedStatusBlock(*block);
        AttachMessageLog(block.get(), false, [] {});
    }
    void TearDown() override
    {
        // Detached before the fixture's members are destroyed, as the log would otherwise still
        // point at the block. Clearing the records lets the next test start from an empty log.
        DetachMessageLog();
        ClearLog();
    }
    static QStringList Logged()
    {
        QStringList lines;
        for (const LogRecord& record : CopyLogRecords()) {
            lines << QString::fromUtf16(record.source) + u' ' + QString::fromUtf16(record.text)
                    + u' ' + QString::number(record.level);
        }
        return lines;
    }

    TempDataRoot root;
    std::unique_ptr<SharedStatusBlock> block = std::make_unique<SharedStatusBlock>();
};

TEST_F(SaveRingLog, FailedOpenIsLoggedAndWritesNothing)
{
    const FakeHistory history(30, QString());
    CapturingClip clip;
    clip.openResult = zk::E_FAIL;
    SaveRing(Job({TextItem(100, 300)}), history, clip, QStringLiteral("/clips/ring.zkd"));
    EXPECT_TRUE(clip.frames.empty());
    // The clip is opened before any audio is asked for, so a failed open reads nothing from the
    // history and there is no close to make.
    EXPECT_TRUE(history.audioAsked.empty());
    EXPECT_FALSE(clip.closed);
    EXPECT_EQ(Logged(), QStringList {QStringLiteral("SaveRing clip.Create: 80004005 2")});
}

// Without a Motion JPEG decompressor no picture can be replayed: the failure
// is logged with the system's error, the audio history still goes into the
// clip, and the clip is closed as usual.
TEST_F(SaveRingLog, MissingDecompressorIsLoggedAndTheAudioStillWritten)
{
    errno = ENOENT;
    // Taken right after errno is set, before other calls can change it. The code is padded to
    // eight hex digits, so a 2 would read 00000002; the last figure is the record's level.
    const QString expected = QStringLiteral("SaveRing ICOpen: %1 2")
                                 .arg(uint32_t(zk::GetLastError()), 8, 16, QLatin1Char('0'));
    const FakeHistory history(30, QStringLiteral("a\\b"));
    CapturingClip clip;
    SaveRingJob job = Job({TextItem(100, 300)});
    job.audio = true;
    MakeWaveFormat(2, job.audioFormat);
    ::FailMjpegDecompressorForTesting(true);
    // The switch lies outside the fixture, so it is turned off again straight after the run and
    // before the checks, or later tests would find no decompressor either.
    SaveRing(std::move(job), history, clip, QStringLiteral("/clips/ring.zkd"));
    ::FailMjpegDecompressorForTesting(false);
    EXPECT_TRUE(clip.frames.empty());
    EXPECT_EQ(history.audioAsked.size(), 30u);
    EXPECT_EQ(clip.audioBytes, 30u * (8000 * 2 / 30));
    EXPECT_TRUE(clip.closed);
    EXPECT_EQ(Logged(), QStringList {expected});
}

} // namespace
} // namespace zk::test
