/*
 * Records short synthetic clips through CMovieFile and reads the .zkd files back to check record
 * order, times, close attributes, refusals and failures. The test thread opens a clip and hands in
 * frames and audio, while a writer thread creates the file and writes the queued nodes. That makes
 * some results asynchronous: OpenWrite can return S_OK before the file is refused, so tests wait
 * for Status or for the peers' call counts. A WriterGate, attached before OpenWrite, holds the
 * writer at a known record so that the queue's content is predictable. ReadClip looks at the file
 * after Close has finished it.
 */
#include "recording/MovieFile.h"
#include "app/RegistryHelpers.h"
#include "platform/errors/Errors.h"
#include "platform/paths/ClipAttributes.h"
#include "recording/ClipQueue.h"
#include "recording/Compressor.h"
#include "app/XvidCodec.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/resource.h>
#include <thread>

using namespace zk;
using namespace zk::test;

namespace {

// Small pictures keep the many clips quick to encode; tests that depend on the amount of data
// written choose their own size.
constexpr int kW = 32;
constexpr int kH = 32;

// Mono at 8,000 samples a second, so one millisecond is 8 samples at either sample width. With 16
// bits the block align is 2 and a second takes 16,000 bytes. The expected padding lengths and the
// 5 s limit below are worked out from this rate.
WAVEFORMATEX Pcm(uint16_t bits)
{
    const uint16_t align = uint16_t(bits / 8);
    return {WAVE_FORMAT_PCM, 1, 8000, 8000u * align, align, bits, 18};
}

// --- Timing ---

struct Op {
    // A script of these is played in order on one clip. Pause ends a run, and the next frame
    // begins a new one.
    enum Kind { Frame, Audio, Pause } kind;
    uint32_t value = 0; // frame: time in ms; audio: sample frames
};
Op F(uint32_t t)
{
    return {Op::Frame, t};
}
Op A(uint32_t samples)
{
    return {Op::Audio, samples};
}
Op P()
{
    return {Op::Pause, 0};
}

// One expected record of the finished file. Flags are compared as a whole, so an unexpected extra
// flag fails the case too.
struct Rec {
    uint32_t flags;
    // Milliseconds from the clip's first frame for video, but a count of sample frames for audio.
    // Both go on across a pause: the time the pause itself lasted is left out.
    uint32_t time;
    // The silence reaches from the end of the recorded audio to the end of the last video
    // interval. One frame at 100 ms covers 800 samples, so after 100 recorded samples 700 are
    // padded.
    uint32_t paddingSamples = 0; // an audio record of silence of this length
};

// recordingUs is the interval asked for and cameraUs the interval at which the camera delivers;
// their relation decides which frames are dropped and how fast the clip plays.
struct TimingCase {
    const char* name;
    uint32_t recordingUs;
    uint32_t cameraUs;
    uint16_t audioBits; // 0: no audio
    std::vector<Op> ops;
    // The interval stored in the clip's header, which may be shorter than recordingUs. The 1 s
    // time-lapse of a 10 fps camera stores 50000, so frames taken 1 s apart stand 50 ms apart in
    // the file.
    uint32_t headerUs;
    std::vector<Rec> records; // in file order
    // Interval numbers the writer's nodes carry. Frames at 1000, 1200 and again 1200 ms get 0, 2
    // and 3: the second 1200 moves on to the next position although its record time stays 200.
    std::vector<int32_t> videoPositions;
};

// A frame that opens a run, at the start or after a pause, carries the first-of-run flag as well.
constexpr uint32_t V0
    = zkd::kFlagFirstOfRun | zkd::kFlagKeyFrame; // every MJPG frame is a key frame
constexpr uint32_t V = zkd::kFlagKeyFrame;
constexpr uint32_t AU = zkd::kFlagAudio;
// Differs from both silence values, 0x80 and 0x00, so recorded sound and padding cannot be
// mistaken for each other.
constexpr uint8_t kAudioFill = 0x11;

// The writer is held at the first frame, so everything after it is queued
// before it is written: the file shows the queue's order.
TEST(MovieFile, TimingTable)
{
    // In the last case 900 samples last 112.5 ms and overrun the only frame's 100 ms interval. The
    // video is therefore counted on to two intervals, 1,600 samples, which leaves 700 to pad; the
    // next run's frame lands on position 2 at 200 ms, and position 1 stays empty. In the cases
    // before it, two frames already cover 1,600 samples, so 200 recorded ones need 1,400 more.
    const std::vector<TimingCase> cases = {
        {"two frames in one interval take the next position; time 0 is a frame time", 100000,
            100000, 0, {F(0), F(10), F(100)}, 100000, {{V0, 0}, {V, 10}, {V, 100}}, {0, 1, 2}},
        {"time-lapse drops the second frame of an interval", 100000, 50000, 0,
            {F(1000), F(1010), F(1100), F(1200)}, 100000, {{V0, 0}, {V, 100}, {V, 200}}, {0, 1, 2}},
        {"an earlier time is dropped, an equal one accepted", 100000, 100000, 0,
            {F(1000), F(1200), F(1100), F(1200)}, 100000, {{V0, 0}, {V, 200}, {V, 200}}, {0, 2, 3}},
        {"1 fps without audio plays at 2 fps", 1000000, 1000000, 0, {F(1000), F(2000), F(3000)},
            500000, {{V0, 0}, {V, 500}, {V, 1000}}, {0, 1, 2}},
        {"1 s time-lapse of a 10 fps camera plays at 20 fps", 1000000, 100000, 0,
            {F(1000), F(1100), F(2000), F(3000)}, 50000, {{V0, 0}, {V, 50}, {V, 100}}, {0, 1, 2}},
        {"audio before the first frame of a run is neither recorded nor counted", 100000, 100000,
            16, {A(100), F(1000), A(100), P(), A(100), F(5000), A(100)}, 100000,
            {{V0, 0}, {AU, 0}, {AU, 100, 700}, {V0, 100}, {AU, 800}}, {0, 1}},
        {"a pause pads 8-bit audio with 0x80 and the next run continues", 100000, 100000, 8,
            {F(1000), A(100), F(1100), A(100), P(), F(5000)}, 100000,
            {{V0, 0}, {AU, 0}, {AU, 100}, {AU, 200, 1400}, {V, 100}, {V0, 200}}, {0, 1, 2}},
        {"a pause pads 16-bit audio with 0", 100000, 100000, 16,
            {F(1000), A(100), F(1100), A(100), P(), F(5000)}, 100000,
            {{V0, 0}, {AU, 0}, {AU, 100}, {AU, 200, 1400}, {V, 100}, {V0, 200}}, {0, 1, 2}},
        {"video catches up with longer audio before the padding", 100000, 100000, 16,
            {F(1000), A(900), P(), F(5000)}, 100000, {{V0, 0}, {AU, 0}, {AU, 900, 700}, {V0, 200}},
            {0, 2}},
    };
    const auto frame = TestFrame(kW, kH, 1);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDataRoot root;
        FakePeers peers;
        CMovieFile movie(peers);
        WriterGate gate;
        // Attached before OpenWrite, because the writer may already be running when that call
        // returns.
        gate.Attach(movie);
        // A clip without audio still gets a valid block align here; OpenWrite is given no format
        // in that case.
        const WAVEFORMATEX pcm = Pcm(c.audioBits ? c.audioBits : 16);
        const QString path = root.file(QStringLiteral("t.zkd"));
        ASSERT_EQ(movie.OpenWrite(c.recordingUs, c.cameraUs, path, &format,
                      c.audioBits ? &pcm : nullptr, {}, QStringLiteral("MJPG"), 70, 0, 0x80, 30),
            S_OK);
        bool first = true;
        for (const Op& op : c.ops) {
            if (op.kind == Op::Frame) {
                // S_OK is expected for dropped frames too. A drop shows only in the records and
                // positions compared below.
                EXPECT_EQ(movie.AddVideoFrame(frame.data(), op.value), S_OK);
                EXPECT_TRUE(movie.HasContent());
                // Waits once, after the first frame and not after the first step: one case begins
                // with audio, which is not recorded before a frame and so would never bring the
                // writer to the gate.
                if (std::exchange(first, false))
                    gate.WaitEntered();
            } else if (op.kind == Op::Audio) {
                // The script counts sample frames while AddAudio takes bytes, so 100 samples
                // become 100 bytes at 8 bits and 200 at 16.
                const std::vector<uint8_t> block(size_t(op.value) * pcm.nBlockAlign, kAudioFill);
                EXPECT_EQ(movie.AddAudio(block.data(), uint32_t(block.size())), S_OK);
            } else {
                movie.Pause();
                // A pause clears the content flag even though frames are already recorded; the
                // next frame sets it again.
                EXPECT_FALSE(movie.HasContent());
            }
        }
        // Must come before Close, which waits for the writer to empty the queue and would
        // otherwise wait on the held record.
        gate.Open();
        EXPECT_EQ(movie.Close(false), S_OK);

        const ReadClipResult clip = ReadClip(path);
        ASSERT_TRUE(clip.parsed);
        EXPECT_TRUE(clip.endedCleanly);
        EXPECT_EQ(clip.clip.header.frameIntervalUs, c.headerUs);
        EXPECT_EQ(clip.clip.hasAudio, c.audioBits != 0);
        // Records stand in order of play time, not of arrival. Padding that begins at sample 200
        // plays at 25 ms and so comes before the frame at 100 ms, although the pause came after
        // that frame. The count is asserted because the loop indexes both lists.
        ASSERT_EQ(clip.records.size(), c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            const ReadRecord& r = clip.records[i];
            EXPECT_EQ(r.flags, c.records[i].flags);
            EXPECT_EQ(r.time, c.records[i].time);
            if (r.flags & zkd::kFlagAudio) {
                const bool padding = c.records[i].paddingSamples != 0;
                if (padding) {
                    EXPECT_EQ(r.payload.size(), c.records[i].paddingSamples * pcm.nBlockAlign);
                }
                // Silence is the middle of the range: 0x80 for unsigned 8-bit samples, 0 for
                // signed 16-bit ones.
                const uint8_t fill = !padding ? kAudioFill : c.audioBits == 8 ? 0x80 : 0x00;
                EXPECT_EQ(std::count(r.payload.begin(), r.payload.end(), fill),
                    ptrdiff_t(r.payload.size()));
            } else {
                // A whole JPEG.
                ASSERT_GT(r.payload.size(), 4u);
                // FF D8 is the marker that starts a JPEG stream.
                EXPECT_EQ(r.payload[0], 0xFF);
                EXPECT_EQ(r.payload[1], 0xD8);
            }
        }
        std::vector<int32_t> positions;
        // Positions are compared on the nodes the gate saw the writer take, audio nodes left out.
        for (const TakenNode& n : gate.Taken()) {
            if (!n.audio)
                positions.push_back(n.position);
        }
        EXPECT_EQ(positions, c.videoPositions);
    }
}

// --- Close ---

class ClipFolders {
public:
    // Registers New as the clip folder and leaves Other outside it, so a test can compare a clip
    // the clip list covers with one it does not.
    ClipFolders()
    {
        QDir().mkpath(root.file(QStringLiteral("New")));
        QDir().mkpath(root.file(QStringLiteral("Other")));
        SetRegString(kRegistryRoot, QStringLiteral("clips"), root.file(QStringLiteral("New")),
            QStringLiteral("path"));
    }
    TempDataRoot root;
};

// Opens the clip and records one frame; returns once the writer has created
// the clip and taken the frame.
void RecordOneFrame(
    CMovieFile& movie, WriterGate& gate, const QString& path, uint32_t closeAttributes)
{
    // Built once and shared, since the tests need some valid frame and not a particular picture.
    static const auto frame = TestFrame(kW, kH, 2);
    static const BITMAPINFOHEADER kFormat = MakeRgb32Header(kW, kH);
    gate.Attach(movie);
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &kFormat, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, closeAttributes, 30),
        S_OK);
    ASSERT_EQ(movie.AddVideoFrame(frame.data(), 50000), S_OK);
    // Without this wait a caller could look at the file's attributes, or change them, before the
    // writer has created it.
    gate.WaitEntered();
}

// The pause has already cleared HasContent when Close runs, yet the clip still counts as one with
// a frame: it gets its attributes and its backup.
TEST(MovieFile, ClipClosedWhilePausedIsProtectedBackedUpAndIndexed)
{
    for (const bool sidecar : {false, true}) {
        SCOPED_TRACE(sidecar ? "sidecar" : "extended attribute");
        // Chooses where attributes are stored, in a sidecar file or an extended attribute. The
        // setting belongs to no object, so it is switched back at the end of the loop body.
        detail::ForceClipAttributeSidecar(sidecar);
        ClipFolders folders;
        FakePeers peers;
        const QString inNew = folders.root.file(QStringLiteral("New/cam.zkd"));
        const QString outside = folders.root.file(QStringLiteral("Other/cam.zkd"));
        for (const QString& path : {inNew, outside}) {
            // With false the gate only reports that the writer arrived and does not hold it, so
            // Close needs no Open first.
            WriterGate gate(false);
            CMovieFile movie(peers);
            RecordOneFrame(movie, gate, path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
            EXPECT_EQ(peers.AddClipCalls(path), 2u); // created, first frame
            movie.Pause();
            EXPECT_FALSE(movie.HasContent());
            // While it is written the clip is normal.
            EXPECT_EQ(GetClipAttributes(path), FILE_ATTRIBUTE_NORMAL);
            EXPECT_TRUE(IsOpenForWriting(path));
            // Counted just before Close to separate its own call from the two made while
            // recording. Only the clip inside the registered folder is announced again.
            const size_t before = peers.AddClipCalls(path);
            EXPECT_EQ(movie.Close(false), S_OK);
            EXPECT_FALSE(IsOpenForWriting(path));
            EXPECT_EQ(GetClipAttributes(path), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
            EXPECT_EQ(peers.AddClipCalls(path), before + (path == inNew ? 1 : 0));
            EXPECT_EQ(QFile::exists(SidecarPath(path)), sidecar);
        }
        // One backup for each clip, in the order they were closed, whether or not it lies in the
        // clip folder.
        EXPECT_EQ(peers.pane.Backups(), (std::vector<QString> {inNew, outside}));
        detail::ForceClipAttributeSidecar(false);
    }
}

// With no frame recorded, Close applies no attributes, asks for no backup and does not announce
// the clip again; the one call counted is from its creation.
TEST(MovieFile, CloseWithoutFrameLeavesAttributesAlone)
{
    ClipFolders folders;
    FakePeers peers;
    const QString path = folders.root.file(QStringLiteral("New/empty.zkd"));
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &format, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, 0x21, 30),
        S_OK);
    // The writer thread creates the file, so its creation has to be awaited before the counts mean
    // anything.
    ASSERT_TRUE(WaitUntil([&] { return peers.AddClipCalls(path) == 1; }));
    EXPECT_FALSE(movie.HasContent());
    EXPECT_EQ(movie.Close(false), S_OK);
    EXPECT_EQ(GetClipAttributes(path), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(peers.pane.Backups().empty());
    EXPECT_EQ(peers.AddClipCalls(path), 1u);
    EXPECT_EQ(ReadClip(path).records.size(), 0u);
}

// Protected while it was recorded (the user's protect command): the read-only
// bit stays, other bits give way to the close attributes.
TEST(MovieFile, CurrentReadOnlyBitIsKeptAtClose)
{
    ClipFolders folders;
    FakePeers peers;
    struct Case {
        // The result is the read-only bit of the current attributes joined with the close
        // attributes: 0x03 keeps 0x01 and loses 0x02, and with 0x20 makes 0x21.
        uint32_t during, close, expected;
    } cases[] = {
        {0x03, 0x20, 0x21},
        {0x02, 0x20, 0x20},
        {0x01, 0x80, 0x81},
    };
    for (const auto& c : cases) {
        // A file of its own for each case, because a clip left read-only by one case would be
        // refused to the next.
        const QString path = folders.root.file(QStringLiteral("Other/%1.zkd").arg(c.during));
        WriterGate gate(false);
        CMovieFile movie(peers);
        RecordOneFrame(movie, gate, path, c.close);
        ASSERT_TRUE(SetClipAttributes(path, c.during));
        movie.Close(false);
        EXPECT_EQ(GetClipAttributes(path), c.expected) << c.during;
    }
}

// Audio the clip cannot take is refused; a block of the largest record size
// is taken.
TEST(MovieFile, AudioRefusals)
{
    TempDataRoot root;
    FakePeers peers;
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    const WAVEFORMATEX pcm = Pcm(16); // 8,000 Hz mono: 5 s are 80,000 bytes
    const auto frame = TestFrame(kW, kH, 0);
    // One 16-bit sample more than the 80,000 bytes that are still accepted.
    const std::vector<uint8_t> bytes(80002, 0);
    struct Case {
        bool withAudio;
        uint32_t length;
        HRESULT expected;
    } cases[] = {
        {false, 160, E_FAIL},
        {true, 0, E_FAIL},
        {true, 80002, E_FAIL},
        {true, 80000, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        CMovieFile movie(peers);
        ASSERT_EQ(movie.OpenWrite(100000, 100000, root.file(QStringLiteral("a.zkd")), &format,
                      c.withAudio ? &pcm : nullptr, {}, QStringLiteral("MJPG"), 70, 0, 0x80, 30),
            S_OK);
        // Audio ahead of the first frame is not recorded, so the frame must come first for the
        // accepted block to reach the file.
        ASSERT_EQ(movie.AddVideoFrame(frame.data(), 1000), S_OK);
        EXPECT_EQ(movie.AddAudio(bytes.data(), c.length), c.expected);
        movie.Close(false);
        const ReadClipResult clip = ReadClip(root.file(QStringLiteral("a.zkd")));
        const auto audio = std::count_if(clip.records.begin(), clip.records.end(),
            [](const ReadRecord& r) { return (r.flags & zkd::kFlagAudio) != 0; });
        EXPECT_EQ(audio, c.expected == S_OK ? 1 : 0);
    }
}

// --- Queue and writer thread ---

TEST(ClipQueue, EqualTimesKeepTheirOrder)
{
    // Nodes leave by time, and those with equal times in the order they were inserted, audio and
    // video alike. Position holds the insertion index, so the output shows the order directly:
    // time 0 is index 6, time 1 is index 4, the two 3s are 1 and 5, and the four 5s are 0, 2, 3
    // and 7.
    recording::ClipQueue queue;
    const uint32_t times[] = {5, 3, 5, 5, 1, 3, 0, 5};
    for (size_t i = 0; i < std::size(times); ++i) {
        auto node = std::make_unique<recording::ClipQueueNode>();
        node->time = times[i];
        node->position = int32_t(i);
        node->audio = uint8_t(i % 2);
        ASSERT_TRUE(queue.Insert(std::move(node)));
    }
    EXPECT_EQ(queue.Length(), 8);
    EXPECT_EQ(queue.VideoNodes(), 4);
    // With draining set, Next reports stop once the queue is empty, which ends the loop below.
    std::atomic<int32_t> draining {1};
    std::vector<int32_t> order;
    for (;;) {
        bool stop = false;
        auto node = queue.Next(draining, &stop);
        if (stop)
            break;
        ASSERT_TRUE(node);
        order.push_back(node->position);
    }
    EXPECT_EQ(order, (std::vector<int32_t> {6, 4, 1, 5, 0, 2, 3, 7}));
    EXPECT_EQ(queue.Length(), 0);
    EXPECT_EQ(queue.VideoNodes(), 0);
}

// The limit counts waiting video only. Audio has no such limit here, since a lost block would
// shift the sound that follows it.
TEST(MovieFile, QueueHoldsAtMost150VideoRecordsAndEveryAudioBlock)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    WriterGate gate;
    gate.Attach(movie);
    const BITMAPINFOHEADER format = MakeRgb32Header(16, 16);
    const WAVEFORMATEX pcm = Pcm(16);
    const auto frame = TestFrame(16, 16, 3);
    const QString path = root.file(QStringLiteral("q.zkd"));
    ASSERT_EQ(movie.OpenWrite(
                  10000, 10000, path, &format, &pcm, {}, QStringLiteral("MJPG"), 50, 0, 0x80, 30),
        S_OK);
    ASSERT_EQ(movie.AddVideoFrame(frame.data(), 0), S_OK);
    gate.WaitEntered(); // the first frame is in the writer's hand
    const std::vector<uint8_t> block(160, kAudioFill);
    // Times 10 ms apart match the recording interval, so no frame is dropped for sharing an
    // interval and the queue limit alone decides. The last 10 of the 160 frames find it full, yet
    // AddVideoFrame still returns S_OK.
    for (uint32_t i = 1; i <= 160; ++i) {
        EXPECT_EQ(movie.AddVideoFrame(frame.data(), i * 10), S_OK);
        EXPECT_EQ(movie.AddAudio(block.data(), uint32_t(block.size())), S_OK);
    }
    gate.Open();
    movie.Close(false);
    const ReadClipResult clip = ReadClip(path);
    const auto video = std::count_if(clip.records.begin(), clip.records.end(),
        [](const ReadRecord& r) { return zkd::IsStreamVideo(r.flags); });
    // The frame in the writer's hand has left the queue and does not count towards the 150.
    EXPECT_EQ(video, 1 + 150);
    EXPECT_EQ(ptrdiff_t(clip.records.size()) - video, 160);
}

TEST(MovieFile, AbortStopsAfterTheRecordInHand)
{
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    WriterGate gate;
    gate.Attach(movie);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    const auto frame = TestFrame(kW, kH, 4);
    const QString path = root.file(QStringLiteral("abort.zkd"));
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &format, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, 0x20, 30),
        S_OK);
    ASSERT_EQ(movie.AddVideoFrame(frame.data(), 0), S_OK);
    gate.WaitEntered();
    for (uint32_t i = 1; i <= 10; ++i)
        ASSERT_EQ(movie.AddVideoFrame(frame.data(), i * 100), S_OK);
    // Close(true) blocks this thread until the writer ends, so another thread has to open the
    // gate. It waits for status 2, which Close sets; opened sooner, the writer could go on to the
    // ten queued frames.
    std::thread opener([&] {
        WaitUntil([&] { return movie.Status() == 2; }, 10000, 1);
        gate.Open();
    });
    EXPECT_EQ(movie.Close(true), S_OK);
    opener.join();
    EXPECT_EQ(gate.Taken().size(), 1u);
    const ReadClipResult clip = ReadClip(path);
    ASSERT_EQ(clip.records.size(), 1u);
    EXPECT_EQ(clip.records[0].flags, V0);
    // An aborted clip that had a frame still gets its close attributes.
    EXPECT_EQ(GetClipAttributes(path), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_FALSE(movie.IsOpen());
}

// The child half: a file-size limit makes the writes fail.
TEST(MovieFileChild, WriteFailureStopsTheClip)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs as a child of MovieFile.WriteFailureStopsTheClip";
    TempDataRoot root;
    FakePeers peers;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(64, 48);
    const WAVEFORMATEX pcm = Pcm(16);
    const QString path = root.file(QStringLiteral("limit.zkd"));
    // By default this signal ends the process. Ignored, it lets the write beyond the limit fail
    // with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // Holds for the whole process, and the lowered hard limit cannot be raised again without
    // privilege; that is why the test runs in a child.
    const rlimit limit {16384, 16384};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &format, &pcm, {}, QStringLiteral("MJPG"), 100,
                  0, 0x80, 30),
        S_OK);
    HRESULT last = S_OK;
    // The failure happens on the writer's thread, so frames are accepted until it is noticed. The
    // bound ends the loop should it never come, and the sleep gives the writer time to work.
    for (uint32_t i = 0; i < 2000 && last == S_OK; ++i) {
        const auto frame = TestFrame(64, 48, int(i));
        last = movie.AddVideoFrame(frame.data(), i * 100);
        QThread::msleep(1);
    }
    EXPECT_EQ(last, E_FAIL);
    EXPECT_EQ(movie.Status(), TopBitError(Win32ErrorFromErrno(EFBIG)));
    const std::vector<uint8_t> block(200, 0);
    EXPECT_EQ(movie.AddAudio(block.data(), 200), E_FAIL);
    // Close itself succeeds; the write error stays readable in Status afterwards, and the records
    // written before it can still be read.
    EXPECT_EQ(movie.Close(false), S_OK);
    EXPECT_EQ(movie.Status(), TopBitError(Win32ErrorFromErrno(EFBIG)));
    const ReadClipResult clip = ReadClip(path);
    EXPECT_TRUE(clip.parsed);
    EXPECT_GT(clip.records.size(), 0u);
}

TEST(MovieFile, WriteFailureStopsTheClip)
{
    QString output;
    // Runs only the named test in the child, whose exit code is 0 when it passes; its output is
    // shown if it does not.
    EXPECT_EQ(RunSelfAsChild(QStringLiteral("MovieFileChild.WriteFailureStopsTheClip"), {},
                  RunAs::Self, &output),
        0)
        << output.toStdString();
}

// --- Opening ---

TEST(MovieFile, QuantiserFromQuality)
{
    // The values lie on a line from 31 at quality 0 to 2 at quality 100, rounded: 50 gives 16.5
    // and so 17, 70 gives 10.7 and so 11.
    const std::pair<int, int> cases[] = {{100, 2}, {0, 31}, {50, 17}, {70, 11}, {99, 2}};
    for (const auto& [quality, quantiser] : cases)
        EXPECT_EQ(recording::QuantiserForQuality(quality), quantiser) << quality;
}

TEST(MovieFile, OpenRefusalsCreateNothing)
{
    TempDataRoot root;
    FakePeers peers;
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    struct Case {
        const char* file;
        const char* codec;
        HRESULT expected;
    } cases[] = {
        {"a.zkd", "DIVX", E_NOINTERFACE},
        {"a.zkd", "XVID", E_NOINTERFACE}, // without xvidcore
        {"a.zkd", "", E_NOINTERFACE},
        {"a.avi", "DIVX", E_NOINTERFACE},
        {"a.nosuchcontainer", "H264", E_FAIL}, // libavformat knows no such muxer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.codec);
        CMovieFile movie(peers);
        const QString path = root.file(QString::fromUtf8(c.file));
        // These refusals come from OpenWrite itself, before a file exists, unlike those that the
        // writer reports later through Status.
        EXPECT_EQ(movie.OpenWrite(1000000, 1000000, path, &format, nullptr, {},
                      QString::fromUtf8(c.codec), 70, 0, 0x80, 30),
            c.expected);
        EXPECT_FALSE(movie.IsOpen());
        EXPECT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, 0).data(), 0), E_FAIL);
        EXPECT_FALSE(QFile::exists(path));
    }
    CMovieFile movie(peers);
    const QString wmv = root.file(QStringLiteral("a.wmv"));
    // No profile: refused before anything is created.
    EXPECT_EQ(movie.OpenWmv(wmv, &format, nullptr, 100000, 0, nullptr, 0x80, 100000), E_FAIL);
    EXPECT_FALSE(QFile::exists(wmv));
}

// OpenWrite succeeds because the file is first touched on the writer's thread. The refusal arrives
// in Status, after which frames are rejected, and Close leaves bytes and attributes as they were.
TEST(MovieFile, ExistingReadOnlyClipIsNotOverwritten)
{
    TempDataRoot root;
    FakePeers peers;
    const QString path = root.file(QStringLiteral("kept.zkd"));
    const QByteArray bytes("earlier clip, protected");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ASSERT_TRUE(SetClipAttributes(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &format, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, 0x80, 30),
        S_OK);
    ASSERT_TRUE(WaitUntil([&] { return movie.Status() != 0; }));
    EXPECT_EQ(movie.Status(), E_ACCESSDENIED);
    EXPECT_EQ(movie.AddVideoFrame(TestFrame(kW, kH, 0).data(), 0), E_FAIL);
    EXPECT_EQ(movie.Close(false), S_OK);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bytes);
    EXPECT_EQ(GetClipAttributes(path), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(peers.AddClipCalls(path), 0u);
}

// A clip another writer still holds is not taken over either.
TEST(MovieFile, ClipOfAnotherWriterIsNotOverwritten)
{
    TempDataRoot root;
    FakePeers peers;
    const QString path = root.file(QStringLiteral("busy.zkd"));
    const BITMAPINFOHEADER format = MakeRgb32Header(kW, kH);
    WriterGate gate(false);
    CMovieFile first(peers);
    gate.Attach(first);
    ASSERT_EQ(first.OpenWrite(100000, 100000, path, &format, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, 0x80, 30),
        S_OK);
    ASSERT_EQ(first.AddVideoFrame(TestFrame(kW, kH, 0).data(), 0), S_OK);
    // The first writer must hold the file before the second one tries to create it.
    gate.WaitEntered();
    CMovieFile second(peers);
    ASSERT_EQ(second.OpenWrite(100000, 100000, path, &format, nullptr, {}, QStringLiteral("MJPG"),
                  70, 0, 0x80, 30),
        S_OK);
    ASSERT_TRUE(WaitUntil([&] { return second.Status() != 0; }));
    EXPECT_EQ(second.Status(), E_ACCESSDENIED);
    second.Close(false);
    first.Close(false);
    EXPECT_EQ(ReadClip(path).records.size(), 1u);
}

// XVID through the binding the peers hand over, when xvidcore is installed.
TEST(MovieFile, XvidClipWithTheBinding)
{
    // Declared before the peers and the clip, so it is destroyed after them; the peers keep only a
    // pointer to it.
    CXvidCodec binding;
    if (!binding.Load())
        GTEST_SKIP() << "xvidcore is not installed";
    TempDataRoot root;
    FakePeers peers;
    peers.xvid = &binding;
    CMovieFile movie(peers);
    const BITMAPINFOHEADER format = MakeRgb32Header(64, 48);
    const QString path = root.file(QStringLiteral("x.zkd"));
    // The last argument is the key frame distance, 10 here, so 12 frames are enough to reach the
    // second key frame at index 10.
    ASSERT_EQ(movie.OpenWrite(100000, 100000, path, &format, nullptr, {}, QStringLiteral("XVID"),
                  70, 0, 0x80, 10),
        S_OK);
    for (uint32_t i = 0; i < 12; ++i)
        ASSERT_EQ(movie.AddVideoFrame(TestFrame(64, 48, int(i)).data(), i * 100), S_OK);
    movie.Close(false);
    const ReadClipResult clip = ReadClip(path);
    EXPECT_EQ(clip.clip.videoFormat.biCompression, zkd::FourCc("XVID"));
    ASSERT_EQ(clip.records.size(), 12u);
    EXPECT_EQ(clip.records[0].flags, V0);
    EXPECT_EQ(clip.records[10].flags & zkd::kFlagKeyFrame, zkd::kFlagKeyFrame);
}

} // namespace
