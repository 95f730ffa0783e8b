// The video filter catalogue against the linked libavfilter and its golden
// list, the option rules (clamped numbers, no text reaching the filter graph
// as syntax), the chain on single pictures, and the chain inside the capture
// graph on a fake V4L2 device fed with ffmpeg's testsrc2.

#include "sources/VideoFilters.h"
#include "sources/CaptureGraph.h"
#include "tests/support/FakeV4l2Kernel.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include "platform/media/V4l2CaptureDevice.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linux/videodev2.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <map>
#include <set>
#include <thread>

using namespace zk;
using namespace zk::vfilters;
using zk::test::FakeV4l2Device;
using zk::test::FakeV4l2Kernel;

namespace {

// The ids are stored in upper case, as RunningIds gives them back, while FindEntry also takes the
// lower-case spelling. The last one, kForeign, matches no catalogue entry, so a chain must leave
// it out.
const QString kHflip = QStringLiteral("{B888DEE6-B14C-59DC-9EB3-DFA4474A530D}");
const QString kEq = QStringLiteral("{7B475540-63C5-5E9E-998C-101DC1147F10}");
const QString kNegate = QStringLiteral("{B11082E4-C922-542E-8487-4201D24766A8}");
const QString kEdges = QStringLiteral("{9BAE8828-E645-5685-97E5-1CEE8B32B4D7}");
const QString kBlur = QStringLiteral("{049A172C-9614-5929-B8C6-AA8BCCF95617}");
const QString kForeign = QStringLiteral("{58C1FE30-DD8E-11D3-9057-000000000000}");

// Collects what a chain or graph logs. The mutex is there because lines can come from a capture
// thread while the test thread reads them. Fn hands out a function that holds this object's
// address, so a Log has to be declared before the chain that uses it and so outlive it.
struct Log {
    std::mutex lock;
    std::vector<std::pair<QString, int>> lines;
    VideoFilterChain::LogFn Fn()
    {
        return [this](const QString& text, int level) {
            std::lock_guard l(lock);
            lines.emplace_back(text, level);
        };
    }
    size_t Count()
    {
        std::lock_guard l(lock);
        return lines.size();
    }
};

// A grey BGRX picture with a white marker pixel at (2, 2) of its rows.
std::vector<uint8_t> Marked(int w, int h, uint8_t grey = 40)
{
    // The fourth byte of each pixel gets the grey value too. The marker needs a picture of at
    // least 3 x 3; for w = 64 it starts at byte (2 * 64 + 2) * 4 = 520.
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 4, grey);
    uint8_t* m = &p[(size_t(2) * size_t(w) + 2) * 4];
    m[0] = m[1] = m[2] = 255;
    return p;
}

// Averages the three colour bytes of each BGRX pixel and leaves the padding byte out, so a filter
// that rewrites the padding cannot shift the result. An empty buffer gives 0.
double Mean(const uint8_t* p, size_t bytes)
{
    double sum = 0;
    size_t n = 0;
    // The bound asks for a whole pixel, so a cut-off tail is skipped: 8 bytes give n = 2 and a
    // division by 6, and 7 bytes give n = 1.
    for (size_t i = 0; i + 3 < bytes; i += 4, ++n)
        sum += p[i] + p[i + 1] + p[i + 2];
    return n ? sum / double(n * 3) : 0;
}

// `count` BGRX frames of ffmpeg's testsrc2.
std::vector<std::vector<uint8_t>> TestSource(int w, int h, int count)
{
    // The directory and the raw file in it go away on return, so the frames are copied out before
    // that.
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("frames.raw"));
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc2=size=%1x%2:rate=25").arg(w).arg(h),
            QStringLiteral("-frames:v"), QString::number(count), QStringLiteral("-pix_fmt"),
            QStringLiteral("bgr0"), QStringLiteral("-f"), QStringLiteral("rawvideo"), out});
    // A missing program, a run over 30 s or a non-zero exit marks the test as failed and gives an
    // empty list. The function returns a value, so it cannot use ASSERT; a caller checks the size
    // before it indexes.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        ADD_FAILURE() << p.readAllStandardError().toStdString();
        return {};
    }
    QFile f(out);
    f.open(QIODevice::ReadOnly);
    const QByteArray all = f.readAll();
    std::vector<std::vector<uint8_t>> frames;
    const size_t size = size_t(w) * size_t(h) * 4;
    // Takes whole frames only. At 64 x 48 a frame is 12288 bytes, so four frames are read from a
    // file of 49152 bytes.
    for (size_t at = 0; at + size <= size_t(all.size()); at += size)
        frames.emplace_back(all.begin() + qsizetype(at), all.begin() + qsizetype(at + size));
    return frames;
}

} // namespace

TEST(VideoFilterCatalogue, IdsMatchTheGoldenListAndEveryFilterKeepsTheSize)
{
    // The golden list holds one "id filter" pair a line. Both lists are compared in order, so
    // moving a catalogue entry fails the test just as a changed id does.
    QFile golden(test::SourcePath(QStringLiteral("tests/fixtures/video-filters.txt")));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList expected;
    for (const QByteArray& line : golden.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            expected << QString::fromLatin1(line.trimmed());
    QStringList actual;
    std::set<QString> ids;
    for (const CatalogueEntry& e : Catalogue()) {
        actual << QStringLiteral("%1 %2").arg(QLatin1String(e.id), QLatin1String(e.filter));
        // Upper-cased first, so two ids that differ only in case count as a duplicate and make the
        // set smaller than the catalogue.
        ids.insert(QString::fromLatin1(e.id).toUpper());
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(ids.size(), Catalogue().size());

    // Odd in both directions, so a filter that can only work on even sizes, as with subsampled
    // chroma, is noticed.
    constexpr int w = 641, h = 479;
    for (const CatalogueEntry& e : Catalogue()) {
        SCOPED_TRACE(e.filter);
        const AVFilter* f = avfilter_get_by_name(e.filter);
        // An ASSERT, because the lines below read through f. It ends the whole loop, and the trace
        // names the filter that is missing.
        ASSERT_NE(f, nullptr);
        // The second argument picks the side, 0 for inputs and 1 for outputs. The chain is a
        // straight line, so a filter with two inputs or two outputs has no place in it.
        ASSERT_EQ(avfilter_filter_pad_count(f, 0), 1u);
        ASSERT_EQ(avfilter_filter_pad_count(f, 1), 1u);
        EXPECT_EQ(avfilter_pad_get_type(f->inputs, 0), AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(avfilter_pad_get_type(f->outputs, 0), AVMEDIA_TYPE_VIDEO);
        // Every offered option is one of the filter's own.
        for (const OptionSpec& o : e.options)
            EXPECT_NE(av_opt_find(const_cast<AVClass**>(&f->priv_class), o.name, nullptr, 0,
                          AV_OPT_SEARCH_FAKE_OBJ),
                nullptr)
                << o.name;
        // One picture in, one picture of the same size out, at once.
        Log log;
        // With no options given, the filter has to run on its own defaults. The empty log below
        // shows that the id was known and that building it raised no complaint.
        VideoFilterChain chain({{QLatin1String(e.id), {}}}, log.Fn());
        std::vector<uint8_t> picture = Marked(w, h);
        EXPECT_TRUE(chain.Process(picture.data(), long(picture.size()), w, h));
        EXPECT_EQ(chain.FilterCount(), 1);
        EXPECT_EQ(log.Count(), 0u);
    }
}

TEST(VideoFilterOptions, StoredTextIsANumberInRangeOrNothing)
{
    // Looked up in lower case on purpose: ids are found whatever their case.
    const CatalogueEntry& eq = *FindEntry(kEq.toLower());
    const CatalogueEntry& edges = *FindEntry(kEdges);
    const struct {
        const CatalogueEntry* entry;
        const char* name;
        const char* text;
        const char* value; // empty: dropped
    } rows[] = {
        {&eq, "brightness", "0.3", "0.3"},
        {&eq, "brightness", " 7 ", "1"},
        {&eq, "contrast", "-9", "-2"},
        {&eq, "brightness", ",movie=a.mp4", ""},
        {&eq, "brightness", "1:contrast=9", ""},
        {&eq, "brightness", "0.1[out];[in]", ""},
        {&eq, "brightness", "nan", ""},
        {&eq, "brightness", "inf", ""},
        {&eq, "filename", "a.mp4", ""},
        {&edges, "mode", "canny", "canny"},
        {&edges, "mode", "canny+wires", ""},
        {&edges, "low", "0.5", "0.5"},
        {FindEntry(kBlur), "steps", "300.6", "6"},
        {FindEntry(kBlur), "steps", "1.6", "2"},
        {FindEntry(QStringLiteral("{51E3B007-AF4A-5358-84AA-F816EC819275}")), "pl", "5", "1"},
    };
    // Numbers are trimmed, then clamped: " 7 " becomes 1 for a brightness that ends at 1.
    // Whole-number options are rounded as well, so 1.6 steps give 2 and 300.6 gives the limit 6.
    // Text that only begins with a number, such as "1:contrast=9", is dropped whole and not cut
    // down to its 1, and a named choice must match exactly.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "=" + row.text);
        const Options out
            = NormaliseOptions(*row.entry, {{QLatin1String(row.name), QLatin1String(row.text)}});
        // An empty expected value means that the option must vanish from the result, not that it
        // stays with an empty text.
        if (*row.value == 0) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].second, QLatin1String(row.value));
        }
    }
}

TEST(VideoFilterChain, MirrorsBrightensAndSkipsWhatItDoesNotKnow)
{
    constexpr int w = 64, h = 48;
    Log log;
    // An unknown id and hostile stored values: the rest runs, nothing more.
    VideoFilterChain chain({{kForeign, {}}, {kHflip, {}},
                               {kEq,
                                   {{QStringLiteral("brightness"), QStringLiteral(",movie=a.mp4")},
                                       {QStringLiteral("contrast"), QStringLiteral("1:contrast=9")},
                                       {QStringLiteral("frei0r"), QStringLiteral("x")}}}},
        log.Fn());
    // The eq filter stays although all three of its stored options are dropped; it then runs on
    // its defaults.
    EXPECT_EQ(chain.RunningIds(), (QStringList {kHflip, kEq}));
    // The single line is for the unknown id. Dropped option values are not logged.
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_TRUE(log.lines[0].first.contains(kForeign));
    EXPECT_EQ(log.lines[0].second, 1);

    std::vector<uint8_t> picture = Marked(w, h);
    ASSERT_TRUE(chain.Process(picture.data(), long(picture.size()), w, h));
    EXPECT_EQ(chain.FilterCount(), 2);
    // The marker moved to the mirrored column of its row.
    const uint8_t* moved = &picture[(size_t(2) * w + size_t(w - 3)) * 4];
    // Mirroring sends column 2 to w - 1 - 2 = 61, which is w - 3. The green byte is compared with
    // wide limits, as the way through the filters' pixel formats and back can shift values a
    // little.
    EXPECT_GT(moved[1], 200);
    EXPECT_LT(picture[(size_t(2) * w + 2) * 4 + 1], 100);
    // Measured on the output and not on the input, so both sides of the later comparison have been
    // through the same filters and conversions.
    const double before = Mean(picture.data(), picture.size());

    // Brightness through the running filter: a command, no rebuild.
    chain.PostOptions(1, {{QStringLiteral("brightness"), QStringLiteral("0.3")}});
    // Process works in place, so the picture has to be made afresh. PostOptions counts among the
    // running filters: index 1 is eq here, although eq was third in the list given to the chain.
    picture = Marked(w, h);
    ASSERT_TRUE(chain.Process(picture.data(), long(picture.size()), w, h));
    // A brightness of 0.3 is about 76 steps of an 8-bit range, so a rise of 30 leaves a wide
    // margin for clipping and rounding.
    EXPECT_GT(Mean(picture.data(), picture.size()), before + 30);
    EXPECT_EQ(chain.Builds(), 1);

    // A filter without commands is built anew with its new value.
    Log log2;
    VideoFilterChain edges({{kEdges, {}}}, log2.Fn());
    picture = Marked(w, h);
    ASSERT_TRUE(edges.Process(picture.data(), long(picture.size()), w, h));
    edges.PostOptions(0, {{QStringLiteral("mode"), QStringLiteral("colormix")}});
    // The input is the first call's output, which does no harm: only the number of builds is
    // looked at. The new mode takes effect in this call, giving one build for the start and one
    // for the change.
    ASSERT_TRUE(edges.Process(picture.data(), long(picture.size()), w, h));
    EXPECT_EQ(edges.Builds(), 2);
    // Only unknown ids: no chain to run.
    VideoFilterChain none({{kForeign, {}}}, nullptr);
    // The chain has an unknown id to report and a null log function, so this also covers running
    // without a log.
    EXPECT_TRUE(none.Empty());
    EXPECT_FALSE(none.Process(picture.data(), long(picture.size()), w, h));
}

// ---------------------------------------------------------------------------
// In the capture graph

namespace {

// The fake device's format, the configured size in Services and the marker positions all rest on
// this one size.
constexpr int kW = 64;
constexpr int kH = 48;

// Runs a capture graph on a fake camera. A frame given to m_kernel passes through the graph to the
// grab function, which stores a copy and raises m_grabs; the test thread waits for that count to
// rise. The graph is a local of each test, so it is gone before the members its functions refer
// to.
class FilteredCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeV4l2Device d;
        d.card = "Fake Camera";
        d.formats = {{V4L2_PIX_FMT_XBGR32, {{kW, kH}}}};
        d.inputs = {{"Camera 1", V4L2_INPUT_TYPE_CAMERA, false}};
        m_kernel.AddDevice(std::move(d));
    }

    CaptureGraphServices Services()
    {
        CaptureGraphServices s;
        // Only the size is configured; every other setting falls back to the default that the
        // graph asks with.
        s.readDword = [](const QString& name, uint32_t fallback) {
            return name == QLatin1String("xres") ? uint32_t(kW)
                : name == QLatin1String("yres")  ? uint32_t(kH)
                                                 : fallback;
        };
        s.log = m_log.Fn();
        // An id with nothing stored gets empty options. The map is read without a lock, so a test
        // fills it before it builds the graph.
        s.readFilterOptions = [this](const QString& id) { return m_stored[id]; };
        // The picture is copied because the buffer belongs to the caller. The bare pointer is kept
        // only to compare addresses and is never read through.
        s.grab = [this](uint8_t* buffer, long length) {
            std::lock_guard lock(m_lock);
            m_last.assign(buffer, buffer + length);
            m_lastPointer = buffer;
            ++m_grabs;
        };
        s.providers = {std::make_shared<V4l2CaptureProvider>(m_kernel.Io())};
        return s;
    }

    CCaptureGraph::Camera Camera(QStringList filters)
    {
        CCaptureGraph::Camera c;
        c.deviceName = QStringLiteral("Fake Camera");
        // 333333 units of 100 ns are 33.3 ms, about 30 pictures a second.
        c.intervalHns = 333333;
        c.videoFilters = std::move(filters);
        return c;
    }

    int Grabs()
    {
        std::lock_guard lock(m_lock);
        return m_grabs;
    }
    // The picture of a frame pushed now.
    std::vector<uint8_t> Push(int node, std::vector<uint8_t> frame)
    {
        // The count is read before the frame goes in. Read afterwards, it could already include
        // this frame, and the wait would be for one that never comes.
        const int seen = Grabs();
        m_kernel.PushFrame(node, std::move(frame));
        return NextPicture(seen);
    }
    // The next picture the grabber gets after the `seen` first ones (by
    // default those seen so far).
    std::vector<uint8_t> NextPicture(int seen = -1)
    {
        if (seen < 0)
            seen = Grabs();
        // On a timeout the test is marked as failed and the last stored picture is returned, which
        // is empty if none ever came.
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                std::lock_guard lock(m_lock);
                return m_grabs > seen;
            },
            15000));
        // The lock was released after the check, so with frames flowing this may be a newer
        // picture than the first one after `seen`.
        std::lock_guard lock(m_lock);
        return m_last;
    }

    FakeV4l2Kernel m_kernel;
    Log m_log;
    std::map<QString, Options> m_stored;
    // Guards m_last, m_lastPointer and m_grabs, which the grab function writes while the test
    // thread reads.
    std::mutex m_lock;
    std::vector<uint8_t> m_last;
    const uint8_t* m_lastPointer = nullptr;
    int m_grabs = 0;
};

} // namespace

TEST_F(FilteredCapture, MirroredMarkerAndStoredBrightness)
{
    // The grabber's rows are bottom-up: the marker of top row 2 is in row
    // kH - 3 of the buffer, mirrored to column kW - 3.
    const auto at = [](int x, int y) { return (size_t(kH - 1 - y) * kW + size_t(x)) * 4; };
    {
        CCaptureGraph graph(Services());
        QSize size;
        ASSERT_EQ(graph.BuildCaptureGraph(Camera({kHflip}), false, size), S_OK);
        const std::vector<uint8_t> picture = Push(0, Marked(kW, kH));
        // An ASSERT, because a timed-out wait gives an empty vector and the next lines index into
        // it. For the marker, at(61, 2) is (45 * 64 + 61) * 4 = 11764.
        ASSERT_EQ(picture.size(), size_t(kW * kH * 4));
        EXPECT_GT(picture[at(kW - 3, 2) + 1], 200);
        EXPECT_LT(picture[at(2, 2) + 1], 100);
        ASSERT_NE(graph.FilterChain(), nullptr);
        EXPECT_EQ(graph.FilterChain()->FilterCount(), 1);
    }
    const std::vector<std::vector<uint8_t>> frames = TestSource(kW, kH, 1);
    ASSERT_EQ(frames.size(), 1u);
    // The reference is the same frame through a graph without filters, so whatever the graph
    // itself does to a picture is on both sides of the comparison.
    double plain = 0;
    {
        CCaptureGraph graph(Services());
        QSize size;
        ASSERT_EQ(graph.BuildCaptureGraph(Camera({}), false, size), S_OK);
        EXPECT_EQ(graph.FilterChain(), nullptr);
        const std::vector<uint8_t> picture = Push(0, frames[0]);
        plain = Mean(picture.data(), picture.size());
    }
    m_stored[kEq] = {{QStringLiteral("brightness"), QStringLiteral("0.3")}};
    CCaptureGraph graph(Services());
    QSize size;
    // The unknown id is left out with one line; the rest runs.
    ASSERT_EQ(graph.BuildCaptureGraph(Camera({kForeign, kEq}), false, size), S_OK);
    const std::vector<uint8_t> picture = Push(0, frames[0]);
    EXPECT_GT(Mean(picture.data(), picture.size()), plain + 30);
    // Declared after the graph, so the lock is released before the graph is torn down, and a line
    // logged during the teardown cannot block on it.
    std::lock_guard lock(m_log.lock);
    EXPECT_EQ(std::count_if(m_log.lines.begin(), m_log.lines.end(),
                  [](const auto& l) { return l.first.contains(kForeign); }),
        1);
}

TEST_F(FilteredCapture, OptionsPostedDuringCaptureReachTheFrames)
{
    // The feed supplies frames by itself, so this test waits with NextPicture and never calls
    // Push.
    m_kernel.SetFeed(0, TestSource(kW, kH, 4));
    CCaptureGraph graph(Services());
    QSize size;
    ASSERT_EQ(graph.BuildCaptureGraph(Camera({kNegate, kEq}), false, size), S_OK);
    const auto chain = graph.FilterChain();
    ASSERT_NE(chain, nullptr);
    // Waits until a picture has been through the chain, so the options below are posted to a
    // running one.
    NextPicture();
    // Changes keep coming from this thread while frames flow.
    for (int i = 0; i < 20; ++i) {
        // Index 1 is eq, behind negate. Brightness goes between -0.2 and 0.2, so each round is a
        // real change.
        chain->PostOptions(1,
            {{QStringLiteral("brightness"), QString::number(i % 2 ? 0.2 : -0.2)},
                {QStringLiteral("contrast"), QStringLiteral("1")}});
        NextPicture();
    }
    // Black pictures after the last change, within three frames of it.
    chain->PostOptions(1,
        {{QStringLiteral("brightness"), QStringLiteral("-1")},
            {QStringLiteral("contrast"), QStringLiteral("0")},
            {QStringLiteral("saturation"), QStringLiteral("0")}});
    bool dark = false;
    // A frame already on its way when the options were posted may still show the old values, so up
    // to three pictures are looked at. Since eq comes after negate, its black is not turned back
    // to white.
    for (int i = 0; i < 3 && !dark; ++i) {
        const std::vector<uint8_t> picture = NextPicture();
        dark = Mean(picture.data(), picture.size()) < 20;
    }
    EXPECT_TRUE(dark);
    EXPECT_EQ(chain->FilterCount(), 2);
    graph.StopCaptureGraph();
}

TEST_F(FilteredCapture, YuyvWithoutFiltersReachesTheGrabberUncopied)
{
    // A second device beside the one from SetUp; Push and Device reach it by its node number, 1.
    FakeV4l2Device d;
    d.card = "Yuyv Camera";
    d.node = 1;
    d.formats = {{V4L2_PIX_FMT_YUYV, {{kW, kH}}}};
    m_kernel.AddDevice(std::move(d));
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        CCaptureGraph graph(Services());
        CCaptureGraph::Camera c = Camera(filtered ? QStringList {kHflip} : QStringList {});
        c.deviceName = QStringLiteral("Yuyv Camera");
        QSize size;
        ASSERT_EQ(graph.BuildCaptureGraph(c, false, size), S_OK);
        // YUYV takes two bytes a pixel, 6144 in all. The returned picture is not needed; the call
        // is made for its wait, after which m_lastPointer belongs to this frame.
        Push(1, std::vector<uint8_t>(size_t(kW * kH * 2), 0x80));
        const uint8_t* pointer = nullptr;
        {
            std::lock_guard lock(m_lock);
            pointer = m_lastPointer;
        }
        // Asks whether the grabber was given the address of one of the device's own buffers. The
        // list is read under the fake kernel's lock, as the capture is still running.
        const bool deviceMemory = m_kernel.Locked([&] {
            for (const auto& b : m_kernel.Device(1).buffers)
                if (b.get() == pointer)
                    return true;
            return false;
        });
        // Without filters the device's buffer itself must arrive. With a filter the address must
        // be another one, so the picture is not worked on in the device's memory.
        EXPECT_EQ(deviceMemory, !filtered);
        graph.StopCaptureGraph();
    }
}
