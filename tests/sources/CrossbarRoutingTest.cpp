// The crossbar search over a model graph and over a fake V4L2 device.

#include "sources/CrossbarRouting.h"
#include "tests/support/FakeV4l2Kernel.h"

#include "platform/media/V4l2CaptureDevice.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <atomic>
#include <set>
#include <thread>

using namespace zk;
using zk::test::FakeV4l2Device;
using zk::test::FakeV4l2Format;
using zk::test::FakeV4l2Input;
using zk::test::FakeV4l2Kernel;

namespace crossbar_routing_cases {
namespace {

// Declared early because pins point to crossbars and crossbars create pins.
class ModelCrossbar;

// A pin fed by a crossbar output, or by nothing (a connector).
class ModelPin final : public ICrossbarInputPin {
public:
    // Defined after ModelCrossbar, because converting its pointer to the interface type needs the
    // complete class.
    std::shared_ptr<IAMCrossbar> Upstream(long* outputIndex) override;
    // An empty pointer marks a connector, where a search upstream ends. The pin shares ownership
    // of its feeder, so a chain lives as long as its capture pin, and a loop of feeders would
    // never be freed.
    std::shared_ptr<ModelCrossbar> feeder;
    long feederOutput = 0;
};

// A crossbar of typed inputs, each routable to output 0; routes are logged
// as "name:out<-in".
class ModelCrossbar final : public IAMCrossbar, public std::enable_shared_from_this<ModelCrossbar> {
public:
    // The log is not owned and must outlive the crossbar. Several crossbars can share one log,
    // which is how a test sees the order of routes across them.
    ModelCrossbar(std::string name, std::vector<long> types, std::vector<std::string>* log)
        : m_name(std::move(name))
        , m_types(std::move(types))
        , m_log(log)
    {
        // Pin i belongs to type i. The loop reads the member because the types parameter has
        // already been moved from.
        for (size_t i = 0; i < m_types.size(); ++i)
            pins.push_back(std::make_shared<ModelPin>());
    }
    HRESULT get_PinCounts(long* outputs, long* inputs) override
    {
        *outputs = 1;
        *inputs = long(m_types.size());
        return S_OK;
    }
    // A refusal is S_FALSE, which still counts as success for SUCCEEDED, so a caller has to
    // compare with S_OK.
    HRESULT CanRoute(long output, long input) override
    {
        return output == 0 && input < long(m_types.size()) && !unroutable.count(input) ? S_OK
                                                                                       : S_FALSE;
    }
    // Records the call without checking it against CanRoute, so a route that should not have been
    // tried shows up in the log.
    HRESULT Route(long output, long input) override
    {
        m_log->push_back(m_name + ":" + std::to_string(output) + "<-" + std::to_string(input));
        return S_OK;
    }
    // The related index is 100 plus the input number, or 7 for the output, so a test can tell
    // which pin an entry was read from. The index is not range-checked.
    HRESULT get_CrossbarPinInfo(bool isInput, long index, long* related, long* type) override
    {
        *related = isInput ? index + 100 : 7;
        *type = isInput ? m_types[size_t(index)] : kPhysConnVideoDecoder;
        return S_OK;
    }
    std::shared_ptr<ICrossbarInputPin> InputPin(long index) override { return pins[size_t(index)]; }

    std::vector<std::shared_ptr<ModelPin>> pins;
    // Inputs listed here are refused by CanRoute although they still count as pins. Fill it before
    // the routing object is built, since the search happens then.
    std::set<long> unroutable;

private:
    std::string m_name;
    std::vector<long> m_types;
    std::vector<std::string>* m_log;
};

std::shared_ptr<IAMCrossbar> ModelPin::Upstream(long* outputIndex)
{
    *outputIndex = feederOutput;
    return feeder;
}

// The capture device's video pin, fed by `crossbar`.
std::shared_ptr<ModelPin> CapturePinFedBy(std::shared_ptr<ModelCrossbar> crossbar)
{
    auto capture = std::make_shared<ModelPin>();
    capture->feeder = std::move(crossbar);
    return capture;
}

// Also checks that each index below the reported count has a name.
std::vector<QString> Names(const CCrossbarRouting& r)
{
    int count = 0;
    EXPECT_EQ(r.GetInputCount(&count), S_OK);
    std::vector<QString> names;
    for (int i = 0; i < count; ++i) {
        QString name;
        EXPECT_EQ(r.GetInputName(i, &name), S_OK);
        names.push_back(name);
    }
    return names;
}

} // namespace

// The constructor reports E_FAIL through hr, yet the object stays usable and behaves as an empty
// list.
TEST(CrossbarRouting, UnconnectedCapturePinHasNoInputs)
{
    HRESULT hr = S_OK;
    CCrossbarRouting routing(std::make_shared<ModelPin>(), &hr);
    EXPECT_EQ(hr, E_FAIL);
    // Starts at -1 so that the 0 below must have been written by the call.
    int count = -1;
    EXPECT_EQ(routing.GetInputCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(routing.SetInputIndex(0), E_FAIL);
}

// The audio tuner at input 1 and the type 0x1001 at input 4 are left out, so list positions and
// crossbar inputs drift apart: position 1 is input 2, and position 2 is input 3.
TEST(CrossbarRouting, OneCrossbarListsVideoInputsInOrder)
{
    std::vector<std::string> log;
    auto crossbar = std::make_shared<ModelCrossbar>("x",
        std::vector<long> {kPhysConnVideoTuner, kPhysConnAudioTuner, kPhysConnVideoComposite,
            kPhysConnVideoSVideo, 0x1001},
        &log);
    const auto capture = CapturePinFedBy(crossbar);
    HRESULT hr = E_FAIL;
    CCrossbarRouting routing(capture, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Names(routing),
        (std::vector<QString> {QStringLiteral("Video Tuner"), QStringLiteral("Video Composite"),
            QStringLiteral("Video SVideo")}));
    EXPECT_EQ(routing.SetInputIndex(2), S_OK);
    // Building the list must not route anything; the log holds just the route made by
    // SetInputIndex.
    EXPECT_EQ(log, (std::vector<std::string> {"x:0<-3"}));
    const CCrossbarRouting::Entry& e = routing.Routings()[2].front();
    // 103 is 100 + 3, so the entry was read from crossbar input 3 and not from list position 2.
    EXPECT_EQ(e.inputRelatedIndex, 103);
    EXPECT_EQ(e.outputRelatedIndex, 7);
    EXPECT_EQ(e.outputPhysicalType, kPhysConnVideoDecoder);
}

TEST(CrossbarRouting, TwoCrossbarsRouteTheUpstreamOneFirst)
{
    std::vector<std::string> log;
    // The decoder crossbar next to the capture device: input 0 fed by the
    // tuner crossbar, input 1 a composite connector.
    auto decoder = std::make_shared<ModelCrossbar>(
        "decoder", std::vector<long> {kPhysConnVideoDecoder, kPhysConnVideoComposite}, &log);
    auto tuner = std::make_shared<ModelCrossbar>(
        "tuner", std::vector<long> {kPhysConnVideoTuner, kPhysConnVideoSVideo}, &log);
    // Makes decoder input 0 a link between the crossbars, so it is no longer an input of its own:
    // the tuner's two inputs take its place in the list.
    decoder->pins[0]->feeder = tuner;
    const auto capture = CapturePinFedBy(decoder);
    HRESULT hr = E_FAIL;
    CCrossbarRouting routing(capture, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(Names(routing),
        (std::vector<QString> {QStringLiteral("Video Tuner"), QStringLiteral("Video SVideo"),
            QStringLiteral("Video Composite")}));
    // Position 1, the SVideo input of the tuner crossbar, needs a route on both crossbars. Its
    // first entry has depth 1, the crossbar farther from the capture device.
    ASSERT_EQ(routing.Routings()[1].size(), 2u);
    EXPECT_EQ(routing.Routings()[1][0].depth, 1);
    EXPECT_EQ(routing.SetInputIndex(1), S_OK);
    // Tuner input 1 is connected first, then the decoder input that carries the tuner's output.
    EXPECT_EQ(log, (std::vector<std::string> {"tuner:0<-1", "decoder:0<-0"}));
    int current = -1;
    EXPECT_EQ(routing.GetInputIndex(&current), S_OK);
    EXPECT_EQ(current, 1);
}

TEST(CrossbarRouting, IndexAtTheCountFailsAndKeepsTheCurrentIndex)
{
    std::vector<std::string> log;
    auto crossbar = std::make_shared<ModelCrossbar>(
        "x", std::vector<long> {kPhysConnVideoTuner, kPhysConnVideoComposite}, &log);
    // With the tuner input refused, the list holds only the composite input and its count is 1.
    // Index 1 is then exactly one past the end.
    crossbar->unroutable.insert(0);
    const auto capture = CapturePinFedBy(crossbar);
    // The result pointer may be null when the caller does not need it.
    CCrossbarRouting routing(capture, nullptr);
    EXPECT_EQ(Names(routing), (std::vector<QString> {QStringLiteral("Video Composite")}));
    EXPECT_EQ(routing.SetInputIndex(0), S_OK);
    EXPECT_EQ(routing.SetInputIndex(1), E_FAIL);
    int current = -1;
    routing.GetInputIndex(&current);
    // The failed switch to index 1 must not overwrite the index set before it.
    EXPECT_EQ(current, 0);
    int type = 0;
    EXPECT_EQ(routing.GetInputType(1, &type), E_FAIL);
    EXPECT_EQ(routing.GetInputType(0, nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------
// V4L2

namespace {

// Composite1 and S-Video share the type value 2, so the type alone can't tell them apart; their
// names do.
FakeV4l2Device TvCard()
{
    FakeV4l2Device d;
    d.card = "Fake TV Card";
    d.formats = {FakeV4l2Format {V4L2_PIX_FMT_YUYV, {{640, 480}}, {}, false, 400000}};
    d.inputs = {
        {"Television", V4L2_INPUT_TYPE_TUNER, true}, {"Composite1", 2, true}, {"S-Video", 2, true}};
    return d;
}

} // namespace

TEST(CrossbarRouting, V4l2AnalogueInputsBecomeRoutes)
{
    FakeV4l2Kernel kernel;
    kernel.AddDevice(TvCard());
    FakeV4l2Device webcam;
    // Makes this device /dev/video1, next to the card at /dev/video0.
    webcam.node = 1;
    webcam.formats = TvCard().formats;
    webcam.inputs = {{"Camera 1", V4L2_INPUT_TYPE_CAMERA, false}};
    kernel.AddDevice(std::move(webcam));
    V4l2CaptureProvider provider(kernel.Io());

    auto card = provider.Open({{}, QStringLiteral("/dev/video0")});
    ASSERT_TRUE(card);
    CCrossbarRouting routing(MakeV4l2CrossbarPin(*card, {}), nullptr);
    QString text;
    for (const QString& name : Names(routing))
        text += name + QLatin1Char(';');
    EXPECT_EQ(text, QStringLiteral("Video Tuner;Video Composite;Video SVideo;"));
    EXPECT_EQ(routing.SetInputIndex(2), S_OK);
    // Position 2 maps to device input 2, and it is the sole entry, so neither opening the card nor
    // building the list switched an input.
    EXPECT_EQ(kernel.Locked([&] { return kernel.Device(0).inputsSet; }), std::vector<int> {2});

    auto cam = provider.Open({{}, QStringLiteral("/dev/video1")});
    ASSERT_TRUE(cam);
    // A device with just a camera input has nothing to choose from, so there is no pin to build a
    // routing on.
    EXPECT_EQ(MakeV4l2CrossbarPin(*cam, {}), nullptr);
}

TEST(CrossbarRouting, V4l2BusyInputSwitchRestartsTheStream)
{
    FakeV4l2Kernel kernel;
    FakeV4l2Device d = TvCard();
    // The device refuses to change inputs while it streams, so a switch has to stop the stream,
    // change the input and start again.
    d.inputBusyWhileStreaming = true;
    kernel.AddDevice(std::move(d));
    // One frame of 640 x 480 YUYV at two bytes per pixel, 614,400 bytes.
    kernel.SetFeed(0, {std::vector<uint8_t>(640 * 480 * 2, 0x80)});
    V4l2CaptureProvider provider(kernel.Io());
    auto card = provider.Open({{}, QStringLiteral("/dev/video0")});
    ASSERT_TRUE(card);
    // Declared before routing because the log callback refers to it and has to find it alive.
    std::vector<QString> logged;
    CCrossbarRouting routing(
        MakeV4l2CrossbarPin(*card, [&](const QString& t) { logged.push_back(t); }), nullptr);

    // Shared cameras take turns: the capture thread switches inputs from
    // inside the sink while the test's thread switches too.
    std::atomic<int> frames {0};
    ASSERT_TRUE(card->StartStreaming([&](const CapturedFrame&) {
        const int n = frames.fetch_add(1);
        // The first 20 frames switch through inputs 0, 1 and 2 in turn. Later frames leave the
        // input alone, so the number of restarts stays bounded.
        if (n < 20)
            routing.SetInputIndex(n % 3);
    }));
    // Waits for at most 200 sleeps of 5 ms, about a second, so a stalled stream fails the count
    // below instead of hanging the test.
    for (int i = 0; i < 200 && frames < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The stream must still stop properly after being restarted from inside its own sink. The
    // results are read only after this.
    EXPECT_TRUE(card->StopStreaming());
    EXPECT_GE(frames.load(), 20);
    const auto [inputs, streamOns] = kernel.Locked([&] {
        return std::pair {kernel.Device(0).inputsSet, kernel.Device(0).streamOns};
    });
    EXPECT_GE(inputs.size(), 20u);
    // Each of the 20 switches has to restart the stream, so at least 20 starts must be counted. A
    // switch that merely waited for the device would miss this.
    EXPECT_GE(streamOns, 20);
    EXPECT_TRUE(logged.empty());

    // Not streaming and an input the device refuses: E_FAIL, logged once.
    kernel.Locked([&] {
        // Takes S-Video away from the device while the routing still lists three inputs. Index 2
        // therefore passes the range check and fails at the device itself.
        kernel.Device(0).inputs.pop_back();
        return 0;
    });
    EXPECT_EQ(routing.SetInputIndex(2), E_FAIL);
    EXPECT_EQ(routing.SetInputIndex(2), E_FAIL);
    // The second identical failure returns E_FAIL again but adds no message, so repeated attempts
    // don't flood the log.
    EXPECT_EQ(logged.size(), 1u);
}

} // namespace crossbar_routing_cases
