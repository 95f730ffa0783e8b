// The motion detector on the camera's test clock, with its settings in the
// store: allocation, cadence, threshold, make and break times, lapse, stall
// and hold-off, profiles, masks, the digital input, the group cross-trigger
// through the layout window, painting, and the threads that share it.
#include "camera/MotionDetector.h"
#include "tests/camera/CameraFixture.h"

#include <atomic>
#include <thread>

namespace zk::test {
namespace {

const QString kCamera = QStringLiteral("cam");
const QString kMotionKey = QStringLiteral("Cameras\\cam\\Motion");
constexpr uint8_t kGrey = 128;

// White cells on grey, in picture coordinates (row 0 at the top).
struct Box {
    int col, row, cols, rows;
};

class MotionDetectorTest : public CameraFixture {
protected:
    MotionDetectorTest()
    {
        m_detector.SetLinks({[this] { return m_dio.load(); }, nullptr});
        Set("enabled", 1);
    }

    void Set(const char* name, DWORD value, const QString& sub = {})
    {
        SetRegDword(kRegistryRoot, kMotionKey + sub, QString::fromLatin1(name), value);
    }
    void SetMaskBits(const std::vector<uint8_t>& bits, const QString& sub = {})
    {
        UniqueHKEY key(OpenAppSubKey(kRegistryRoot, kMotionKey + sub));
        ASSERT_TRUE(key);
        ASSERT_EQ(RegSetValueEx(key.get(), QStringLiteral("maskbits"), REG_BINARY, bits.data(),
                      DWORD(bits.size())),
            ERROR_SUCCESS);
    }
    void Start(int width = 320, int height = 240, int profile = 1)
    {
        // As a camera's stop and start do.
        m_detector.Free();
        m_width = width;
        m_height = height;
        ASSERT_EQ(m_detector.Allocate(MakeRgb32Header(width, height)), S_OK);
        ASSERT_EQ(m_detector.LoadSettings(kCamera, profile), S_OK);
    }
    int Cell() const { return m_detector.Read().cellSize; }

    // A grey 32-bit bottom-up picture with white boxes of cells.
    std::vector<uint8_t> Picture(std::initializer_list<Box> boxes = {}) const
    {
        std::vector<uint8_t> picture(size_t(m_width) * size_t(m_height) * 4, kGrey);
        const int cell = m_detector.Read().cellSize;
        for (const Box& box : boxes)
            for (int y = box.row * cell; y < (box.row + box.rows) * cell; ++y)
                for (int x = box.col * cell; x < (box.col + box.cols) * cell; ++x)
                    std::fill_n(&picture[(size_t(m_height - 1 - y) * size_t(m_width) + size_t(x)) * 4], 3, 255);
        return picture;
    }
    // One frame `ms` after the last; true when it was analysed.
    bool Step(const std::vector<uint8_t>& picture, uint64_t ms = 25)
    {
        m_clock.Advance(ms);
        // The detector may draw on the frame: it gets a copy, made in one
        // buffer kept for the fixture's life (a sanitized build maps and
        // faults in every large allocation afresh).
        m_picture.assign(picture.begin(), picture.end());
        return m_detector.ProcessFrame(m_picture.data());
    }
    // Frames every `step` ms for `ms`: the analyses.
    int Run(const std::vector<uint8_t>& picture, uint64_t ms, uint64_t step = 25)
    {
        int analyses = 0;
        for (uint64_t t = 0; t < ms; t += step)
            analyses += Step(picture, step);
        return analyses;
    }
    // The five analyses that learn the grey background.
    void Learn() { ASSERT_EQ(Run(Picture(), 2500), 5); }
    // Frames until the next analysis; its time.
    uint64_t NextAnalysis(const std::vector<uint8_t>& picture)
    {
        for (int i = 0; i < 100; ++i)
            if (Step(picture))
                return m_clock.NowMs();
        ADD_FAILURE() << "no analysis";
        return 0;
    }

    CMotionDetector m_detector {m_clock};
    std::vector<uint8_t> m_picture;
    std::atomic<uint8_t> m_dio {0};
    int m_width = 0, m_height = 0;
};

TEST_F(MotionDetectorTest, AllocateTakesThreeFormatsFromQvga)
{
    const struct {
        int width, height, bits;
        HRESULT hr;
    } rows[] = {{320, 240, 32, S_OK}, {320, 240, 24, S_OK}, {320, 240, 16, S_OK},
        {159, 120, 32, E_FAIL}, {160, 119, 32, E_FAIL}, {320, 240, 8, E_FAIL},
        {320, -240, 32, E_FAIL}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << "x" << r.bits);
        BITMAPINFOHEADER format = MakeRgb32Header(r.width, r.height);
        format.biBitCount = uint16_t(r.bits);
        ASSERT_EQ(m_detector.Allocate(MakeRgb32Header(320, 240)), S_OK);
        EXPECT_EQ(m_detector.Allocate(format), r.hr);
        // Refused: the buffers are gone, so settings cannot load.
        EXPECT_EQ(m_detector.LoadSettings(kCamera, 1), r.hr);
        if (r.hr == S_OK) {
            EXPECT_EQ(m_detector.Read().cellSize, 8);
        }
    }
    m_detector.Free();
    EXPECT_EQ(m_detector.LoadSettings(kCamera, 1), E_FAIL);
}

TEST_F(MotionDetectorTest, AnalysesEvery500MsAnd125WhileMotion)
{
    Set("blobs", 0);
    Start();
    Learn();
    EXPECT_EQ(Run(Picture(), 2000), 4);
    NextAnalysis(Picture({{10, 10, 10, 10}}));
    ASSERT_TRUE(m_detector.Read().motion);
    EXPECT_EQ(Run(Picture({{10, 10, 10, 10}}), 1000), 8);
}

// Blobs off, so the value is the changed fraction of the 1200 cells.
TEST_F(MotionDetectorTest, ThresholdOfTheSensitivity)
{
    const struct {
        DWORD sense;
        Box box;
        bool motion;
    } rows[] = {
        {4000, {0, 0, 15, 5}, true}, // 75 cells: 0.0625
        {4000, {0, 0, 37, 2}, false}, // 74 cells: 0.0617
        {0, {0, 0, 40, 30}, true}, // the whole picture: 1.0
        {0, {0, 0, 40, 29}, false}, // all but a row
    };
    Set("blobs", 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sense << " " << r.box.cols << "x" << r.box.rows);
        Set("sense", r.sense);
        Start();
        Learn();
        NextAnalysis(Picture({r.box}));
        const CMotionDetector::Reading reading = m_detector.Read();
        EXPECT_EQ(reading.threshold, r.sense ? 0.0625 : 1.0);
        EXPECT_EQ(reading.motion, r.motion) << reading.value;
    }
}

// Motion held for the make time (0.5 s) triggers; the trigger ends the break
// time (5 s) after the last motion.
TEST_F(MotionDetectorTest, MakeTimeTriggersAndBreakTimeEnds)
{
    Set("blobs", 0);
    Start();
    Learn();
    const std::vector<uint8_t> box = Picture({{10, 10, 10, 10}});
    const uint64_t start = NextAnalysis(box);
    while (m_clock.NowMs() < start + 475) {
        Step(box);
        ASSERT_FALSE(m_detector.IsTriggered()) << m_clock.NowMs() - start;
    }
    Step(box);
    EXPECT_TRUE(m_detector.IsTriggered());
    // The last analysis that saw the box.
    uint64_t lastMotion = 0;
    for (int i = 0; i < 8; ++i) {
        if (Step(box) && m_detector.Read().value >= m_detector.Read().threshold)
            lastMotion = m_clock.NowMs();
    }
    ASSERT_GT(lastMotion, 0u);
    const std::vector<uint8_t> grey = Picture();
    while (m_clock.NowMs() < lastMotion + 4975) {
        if (Step(grey)) {
            ASSERT_LT(m_detector.Read().value, m_detector.Read().threshold);
        }
        ASSERT_TRUE(m_detector.IsTriggered()) << m_clock.NowMs() - lastMotion;
    }
    Step(grey);
    EXPECT_FALSE(m_detector.IsTriggered());
    EXPECT_FALSE(m_detector.Read().motion);
}

// Motion ends when no analysis saw it for min(make time / 2, 1 s).
TEST_F(MotionDetectorTest, MotionLapses)
{
    const struct {
        DWORD makeTime; // tenths
        uint64_t lastWithMotion;
    } rows[] = {{5, 250}, {50, 1000}, {0, 0}};
    Set("blobs", 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.makeTime);
        Set("maketime", r.makeTime);
        Start();
        Learn();
        const uint64_t seen = NextAnalysis(Picture({{10, 10, 10, 10}}));
        ASSERT_TRUE(m_detector.Read().motion || r.makeTime == 0);
        const std::vector<uint8_t> grey = Picture();
        uint64_t lastWithMotion = 0;
        for (int i = 0; i < 12; ++i) {
            NextAnalysis(grey);
            if (m_detector.Read().motion)
                lastWithMotion = m_clock.NowMs() - seen;
        }
        EXPECT_EQ(lastWithMotion, r.lastWithMotion);
    }
}

// A gap of 5 s or more between analyses starts over: no comparison, then
// five analyses that learn.
TEST_F(MotionDetectorTest, StallRelearns)
{
    for (const uint64_t gap : {4999u, 5000u}) {
        SCOPED_TRACE(gap);
        Start();
        const std::vector<uint8_t> box = Picture({{10, 10, 10, 10}});
        Learn();
        const bool analysed = Step(box, gap);
        if (gap < 5000) {
            EXPECT_TRUE(analysed);
            EXPECT_GT(m_detector.Read().value, 0);
            continue;
        }
        EXPECT_FALSE(analysed);
        for (int i = 0; i < 5; ++i) {
            NextAnalysis(box);
            EXPECT_EQ(m_detector.Read().value, 0) << "learning " << i;
        }
        NextAnalysis(box);
        EXPECT_EQ(m_detector.Read().value, 0) << "the box is background now";
        NextAnalysis(Picture());
        EXPECT_GT(m_detector.Read().value, 0) << "its going is a change";
    }
}

TEST_F(MotionDetectorTest, HoldOffIgnoresThenLearns)
{
    Start();
    Learn();
    m_detector.HoldOff(8000);
    // Blobs large enough for the threshold: 16 x 12 cells, area 15 x 12.
    const std::vector<uint8_t> left = Picture({{0, 10, 16, 12}});
    const std::vector<uint8_t> right = Picture({{24, 10, 16, 12}});
    // Boxes jumping about for 8 s: nothing analysed.
    for (int i = 0; i < 320; ++i) {
        ASSERT_FALSE(Step(i % 8 < 4 ? left : right)) << i;
        ASSERT_EQ(m_detector.Read().value, 0);
    }
    for (int i = 0; i < 5; ++i) {
        NextAnalysis(i % 2 ? left : right);
        EXPECT_EQ(m_detector.Read().value, 0) << "learning " << i;
    }
    NextAnalysis(left);
    EXPECT_GT(m_detector.Read().value, 0);
    EXPECT_TRUE(m_detector.Read().motion);
}

TEST_F(MotionDetectorTest, ProfileChoosesTheKey)
{
    Set("sense", 1000);
    Set("sense", 2000, QStringLiteral("\\2"));
    Set("sense", 3000, QStringLiteral("\\1"));
    const struct {
        int profile;
        double threshold;
        bool enabled;
    } rows[] = {{1, 0.5, true}, {3, 0.25, true}, {2, 0.125, true}, {4, 0.0625, true},
        {0, 0.5, false}, {-2, 0.5, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.profile);
        Start(320, 240, r.profile);
        EXPECT_EQ(m_detector.Read().threshold, r.threshold);
        EXPECT_EQ(Run(Picture(), 1000) > 0, r.enabled);
    }
}

// A stored mask is used only when it was made for the frame's size.
TEST_F(MotionDetectorTest, MaskOfAnotherSizeIsDropped)
{
    Set("mask", 1);
    Set("blobs", 0);
    const struct {
        DWORD maskWidth, maskHeight;
        bool detected;
    } rows[] = {{320, 240, true}, {640, 480, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.maskWidth);
        Set("maskw", r.maskWidth);
        Set("maskh", r.maskHeight);
        // Everything masked out.
        SetMaskBits(std::vector<uint8_t>(size_t(r.maskWidth) * r.maskHeight / 8, 0));
        Start(640, 480);
        Learn();
        NextAnalysis(Picture({{10, 10, 10, 10}}));
        EXPECT_EQ(m_detector.Read().value > 0, r.detected);
    }
}

// Mask bits run from the top row down, least significant bit first.
TEST_F(MotionDetectorTest, SetMaskTakesOnlyTheFrameSize)
{
    Set("mask", 1);
    Set("blobs", 0);
    Start();
    // The top half masked out: rows 0..119 of the picture.
    std::vector<uint8_t> bits(320 * 240 / 8, 0xFF);
    std::fill_n(bits.begin(), 320 * 120 / 8, 0);
    const std::vector<uint8_t> top = Picture({{10, 2, 10, 10}});
    const std::vector<uint8_t> bottom = Picture({{10, 18, 10, 10}});
    const struct {
        size_t length;
        bool topSeen;
    } rows[] = {{bits.size() - 1, true}, {bits.size() + 1, true}, {0, true}, {bits.size(), false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        Start();
        std::vector<uint8_t> given = bits;
        given.resize(r.length, 0);
        m_detector.SetMask(given);
        Learn();
        NextAnalysis(top);
        EXPECT_EQ(m_detector.Read().value > 0, r.topSeen);
        NextAnalysis(bottom);
        EXPECT_GT(m_detector.Read().value, 0);
    }
}

TEST_F(MotionDetectorTest, EnablingAndDisablingEndTheTrigger)
{
    Start();
    m_detector.Trigger();
    m_detector.SetEnabled(true);
    EXPECT_TRUE(m_detector.IsTriggered()) << "no change";
    m_detector.SetEnabled(false);
    EXPECT_FALSE(m_detector.IsTriggered());
    m_detector.SetEnabled(true);
    m_detector.Trigger();
    ASSERT_EQ(m_detector.LoadSettings(kCamera, 1), S_OK);
    EXPECT_TRUE(m_detector.IsTriggered()) << "still enabled";
    ASSERT_EQ(m_detector.LoadSettings(kCamera, 0), S_OK);
    EXPECT_FALSE(m_detector.IsTriggered());
}

TEST_F(MotionDetectorTest, DigitalInputTriggersWithDetectionOff)
{
    Set("enabled", 0);
    Set("dio", 1);
    // The settings page stores "dio_number", which wins over the older
    // "dionum" (still 9 in the last row).
    const struct {
        const char* name;
        DWORD input;
        uint8_t bits;
        bool triggered;
    } rows[] = {{"dionum", 3, 0x08, true}, {"dionum", 3, 0xF7, false}, {"dionum", 0, 0x01, true},
        {"dionum", 9, 0xFF, false}, {"dio_number", 2, 0x04, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        Set(r.name, r.input);
        Start();
        m_dio = r.bits;
        Step(Picture());
        EXPECT_EQ(m_detector.IsTriggered(), r.triggered);
        // The break time runs from the last time the input was seen.
        m_dio = 0;
        Run(Picture(), 4975);
        EXPECT_EQ(m_detector.IsTriggered(), r.triggered);
        Step(Picture());
        EXPECT_FALSE(m_detector.IsTriggered());
    }
}

// The groups are cross-triggered, lower-cased, through the layout window
// while a trigger by motion holds and on a group trigger; never for the
// digital input or a plain trigger.
TEST_F(MotionDetectorTest, GroupsAreCrossTriggered)
{
    Set("groups", 1);
    SetRegString(kRegistryRoot, kMotionKey, QStringLiteral(";Front;Back;"), QStringLiteral("selgroups"));
    Set("dio", 1);
    Set("dionum", 0);
    Set("blobs", 0);
    Start();
    auto& calls = m_frame.layout.crossTriggers;
    m_dio = 1;
    Step(Picture());
    m_dio = 0;
    m_detector.Trigger();
    EXPECT_TRUE(calls.empty());
    m_detector.TriggerGroup();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, &m_detector);
    EXPECT_EQ(calls[0].second, QStringLiteral(";front;back;"));

    calls.clear();
    Run(Picture(), 6000); // the earlier triggers end; the background is learnt
    ASSERT_FALSE(m_detector.IsTriggered());
    const std::vector<uint8_t> box = Picture({{10, 10, 10, 10}});
    const uint64_t start = NextAnalysis(box);
    Run(box, 475 - (m_clock.NowMs() - start));
    EXPECT_TRUE(calls.empty()) << "before the make time";
    Run(box, 250);
    EXPECT_EQ(calls.size(), 10u) << "each frame while the trigger holds";
    for (const auto& call : calls)
        EXPECT_EQ(call.second, QStringLiteral(";front;back;"));

    calls.clear();
    Set("groups", 0);
    ASSERT_EQ(m_detector.LoadSettings(kCamera, 1), S_OK);
    m_detector.TriggerGroup();
    EXPECT_TRUE(calls.empty());
}

TEST_F(MotionDetectorTest, ShowMotionPaintsChangedCellsBlue)
{
    Set("showmotion", 1);
    Start();
    Learn();
    std::vector<uint8_t> picture = Picture({{10, 10, 2, 2}});
    for (size_t i = 3; i < picture.size(); i += 4)
        picture[i] = 0x5A;
    for (int i = 0; i < 100; ++i) {
        m_clock.Advance(25);
        if (m_detector.ProcessFrame(picture.data()))
            break;
    }
    const int cell = Cell();
    const auto pixel = [&](int x, int y) { return &picture[(size_t(239 - y) * 320 + size_t(x)) * 4]; };
    for (int y = 10 * cell; y < 12 * cell; ++y)
        for (int x = 10 * cell; x < 12 * cell; ++x) {
            const uint8_t* p = pixel(x, y);
            ASSERT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t> {255, 0, 0, 0x5A}))
                << x << "," << y;
        }
    EXPECT_EQ(pixel(9 * cell, 10 * cell)[0], kGrey);
    EXPECT_EQ(pixel(10 * cell, 12 * cell)[0], kGrey);
}

// The schedule reloads the settings, the camera thread analyses and the
// timer triggers, each on its own thread (run under ThreadSanitizer).
TEST_F(MotionDetectorTest, SettingsAnalysisAndTriggersOnThreeThreads)
{
    Set("showmotion", 1);
    Start();
    std::atomic<bool> done {false};
    std::thread settings([&] {
        for (int i = 0; i < 200; ++i)
            m_detector.LoadSettings(kCamera, 1 + i % 3);
    });
    std::thread triggers([&] {
        while (!done) {
            m_detector.Trigger();
            m_detector.IsTriggered();
        }
    });
    const std::vector<uint8_t> a = Picture({{0, 0, 20, 20}});
    const std::vector<uint8_t> b = Picture({{20, 10, 20, 20}});
    for (int i = 0; i < 400; ++i) {
        Step(i % 4 < 2 ? a : b, 130);
        m_detector.Read();
        if (i % 50 == 0)
            m_detector.HoldOff(100);
    }
    settings.join();
    done = true;
    triggers.join();
    EXPECT_TRUE(m_detector.IsTriggered());
}

} // namespace
} // namespace zk::test
