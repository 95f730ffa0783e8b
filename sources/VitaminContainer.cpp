/*
 * Drives a viewer control through numbered properties and methods, and passes the frames and audio
 * blocks from its events on to the camera's targets. Connect sends a model-dependent list of puts
 * and then invokes the connect method. Each media event is dropped unless the targets are live and
 * the block holds a usable byte count. Close sends the stop method once, whether it is called
 * directly or by the destructor.
 */
#include "sources/VitaminContainer.h"

#include <algorithm>

namespace {

bool OneOf(int model, std::initializer_list<int> models)
{
    return std::find(models.begin(), models.end(), model) != models.end();
}

// The byte count of an event's data: element 2 of the first array, cut to
// the bytes the data really holds.
std::optional<long> BlockBytes(const ViewerBlock& block)
{
    // Element 2 is read only when the array has it; a negative count is refused because it later
    // serves as a length.
    if (block.info.size() < 3 || block.info[2] < 0)
        return std::nullopt;
    return std::min<long>(block.info[2], long(block.data.size()));
}

} // namespace

std::vector<ViewerPut> ViewerPutSequence(const ViewerConnectSettings& s)
{
    // These four go to every model; the later puts depend on the model and on audio. Model 125,
    // for example, gets 244 = 2 and 247 = 3, but neither 1 nor 265.
    std::vector<ViewerPut> puts {
        {34, s.user}, {22, s.password}, {3, s.host}, {18, int32_t(s.port)}};
    const bool older = s.model == 10 || s.model == 13;
    const bool newer = OneOf(s.model, {20, 66, 179, 184, 231, 241});
    if (older)
        puts.push_back({1, QString()});
    if (s.model == 10 || s.model == 125)
        puts.push_back({244, int32_t(2)});
    else if (s.model == 13)
        puts.push_back({244, int32_t(1)});
    if (newer)
        puts.push_back({265, true});
    puts.push_back({212, int32_t(s.audio ? 3 : 1)});
    puts.push_back({214, int32_t(4)});
    puts.push_back({213, true});
    puts.push_back({28, true});
    puts.push_back({43, false});
    if (newer || s.model == 125)
        puts.push_back({247, int32_t(3)});
    if (s.audio) {
        puts.push_back({42, true});
        puts.push_back({224, true});
    }
    return puts;
}

std::optional<QSize> ViewerFrameSizeGuess(int64_t bytes)
{
    for (QSize size : {QSize(352, 240), QSize(320, 240), QSize(704, 480), QSize(640, 480),
             QSize(352, 288), QSize(704, 576)}) {
        // The six products all differ, so the order of the list does not matter: 230400 bytes can
        // only be 320 x 240 x 3.
        if (int64_t(size.width()) * size.height() * 3 == bytes)
            return size;
    }
    return std::nullopt;
}

WAVEFORMATEX ViewerAudioFormat()
{
    WAVEFORMATEX format {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = 16;
    // One channel of 16 bits makes 2 bytes a sample, and 8000 samples of 2 bytes make the 16000
    // bytes a second below.
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = 16000;
    return format;
}

CVitaminContainerDlg::CVitaminContainerDlg(
    IXServerCamera* camera, std::unique_ptr<IViewerControl> control, ViewerTargets targets)
    : m_camera(camera)
    , m_control(std::move(control))
    , m_targets(std::move(targets))
{
}

CVitaminContainerDlg::~CVitaminContainerDlg()
{
    Close();
}

bool CVitaminContainerDlg::Connect(const ViewerConnectSettings& s)
{
    for (const ViewerPut& put : ViewerPutSequence(s))
        m_control->Put(put.dispatchId, put.value);
    // A connect that returns no result counts as failed, with -1 as the error code.
    const int32_t result = m_control->Invoke(kViewerConnect).value_or(-1);
    if (result == 0)
        return true;
    if (m_camera)
        m_camera->SetError(zk::HRESULT(result), QStringLiteral("D-Link connection failed"));
    return false;
}

void CVitaminContainerDlg::Close()
{
    if (m_stopped || !m_control)
        return;
    // Set before the invoke, so a Close reached from within the stop call returns at once.
    m_stopped = true;
    m_control->Invoke(kViewerStop);
}

void CVitaminContainerDlg::OnVideoFrame(
    bool flag, bool valid, const std::optional<ViewerBlock>& data)
{
    (void)flag;
    if (!Live() || !valid || !data)
        return;
    const std::optional<long> bytes = BlockBytes(*data);
    if (!bytes)
        return;
    if (m_camera) {
        const QSize size = m_camera->FrameSize();
        // With the camera at 640 x 480 a frame of 230400 bytes does not match 921600, so a restart
        // at 320 x 240 is requested. A length that fits no known size requests nothing.
        if (*bytes != int64_t(size.width()) * size.height() * 3) {
            if (const std::optional<QSize> guess = ViewerFrameSizeGuess(*bytes))
                m_camera->RequestSizeRestart(*guess);
        }
    }
    if (m_targets.video) {
        // The target takes a writable pointer, so it gets a separate copy, which is valid only
        // during the call.
        QByteArray frame = data->data.first(*bytes);
        m_targets.video(reinterpret_cast<uint8_t*>(frame.data()), *bytes);
    }
}

void CVitaminContainerDlg::OnAudioBlock(const std::optional<ViewerBlock>& data)
{
    if (!Live() || !data)
        return;
    const std::optional<long> bytes = BlockBytes(*data);
    if (!bytes)
        return;
    // The format is set up only while the queue has counted no blocks since its reset, and before
    // this block is delivered. A coding other than integer 1 or 2 skips the setup, but the block
    // is still passed on.
    if (m_targets.audioCallbacks && m_targets.audioCallbacks() == 0) {
        const std::optional<ViewerValue> coding = m_control->Get(kViewerAudioCoding);
        const int32_t* value = coding ? std::get_if<int32_t>(&*coding) : nullptr;
        if (value && (*value == 1 || *value == 2) && m_targets.resetAudio)
            m_targets.resetAudio(ViewerAudioFormat());
    }
    if (m_targets.audio) {
        QByteArray block = data->data.first(*bytes);
        m_targets.audio(reinterpret_cast<uint8_t*>(block.data()), *bytes);
    }
}

void CVitaminContainerDlg::OnConnectionError(int32_t code)
{
    if (m_camera)
        m_camera->SetError(zk::HRESULT(uint32_t(code) | 0x80000000u),
            QStringLiteral("Connection broken; wrong port or device type?"));
}
