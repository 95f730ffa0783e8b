#include "remote/LiveEncodedStreams.h"

#include "app/RegistryHelpers.h"
#include "remote/LiveRoutes.h"
#include "remote/WebConnection.h"

#include <cstring>
#include <mutex>

namespace zk::web {

namespace {

void AppendLe32(QByteArray& out, uint32_t n)
{
    const char bytes[4]
        = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
    out.append(bytes, 4);
}

void AppendLe16(QByteArray& out, uint16_t n)
{
    const char bytes[2] = {char(n & 0xFF), char(n >> 8)};
    out.append(bytes, 2);
}

// The encoder's rate for a group's composite.
constexpr double kGroupFramesPerSecond = 30.0;

// The encoder's rate from the camera's frame interval (100-ns units).
double FramesPerSecond(uint32_t intervalHns)
{
    return intervalHns > 0 ? 10000000.0 / intervalHns : 25.0;
}

// The stream has ended: the camera need not hand the connection more.
void EndStream(CWebConnection& connection)
{
    CLiveClient& live = connection.Live();
    live.Close();
    live.Detach();
}

// The unavailable answer after a registration whose first output did not
// come.
void Unavailable(CWebConnection& connection)
{
    EndStream(connection);
    connection.SetStreamType(kStreamNone);
    connection.SendStatusOnly(503);
}

std::shared_ptr<CEncoderSink> EncoderOf(CWebConnection& connection)
{
    if (!connection.HasLive())
        return nullptr;
    return std::dynamic_pointer_cast<CEncoderSink>(connection.Live().Sink());
}

std::shared_ptr<CLiveAudioBuffer> AudioOf(CWebConnection& connection)
{
    if (!connection.HasLive())
        return nullptr;
    return std::dynamic_pointer_cast<CLiveAudioBuffer>(connection.Live().Sink());
}

// The camera may send audio to web clients: it has audio and its
// "audio_webcast" value (default 1) is set.
bool AudioWebcast(const LiveCamera& camera)
{
    return camera.audioEnabled && camera.audioFormat.nChannels > 0
        && camera.audioFormat.nSamplesPerSec > 0
        && GetRegDword(kRegistryRoot, camera.keyPath, QStringLiteral("audio_webcast"), 1,
               KeyOpen::ExistingOnly)
        != 0;
}

// The framed stream of `camera` carries audio for this request and user.
bool OwnStreamAudioAllowed(CWebConnection& connection, const LiveCamera& camera)
{
    return QueryFlagSet(connection.Request().query, QStringLiteral("audio")) && AudioWebcast(camera)
        && connection.Rights().remoteAudio;
}

// Starts an encoder of `type` for the camera and registers the connection
// as its video client; the encoder's first output then, or none with the
// 503 written.
std::optional<QByteArray> StartEncodedStream(
    CWebConnection& connection, const QString& name, int type)
{
    CLiveClient& live = connection.Live();
    live.SetStreamType(type);
    const int encoderType
        = type == kStreamOwn ? CLiveStreamEncoder::kOwnStream : CLiveStreamEncoder::kRawH264;
    // An encoder for frames of `size` (and PCM of `audio`), made the
    // connection's sink; none when it does not start.
    auto startEncoder = [&](QSize size, double fps, const WAVEFORMATEX* audio = nullptr) {
        auto made = std::make_shared<CEncoderSink>(connection.GetClock());
        if (made->Encoder().Start(
                MakeRgb32Header(size.width(), size.height()), fps, encoderType, audio)
            != S_OK)
            return std::shared_ptr<CEncoderSink>();
        live.SetSink(made);
        return made;
    };
    std::shared_ptr<CEncoderSink> sink;
    // A group's composite is encoded at a fixed rate; the camera lookup
    // follows when no group is served.
    if (const std::optional<LiveGroup> group = FindLiveGroup(connection, name)) {
        sink = startEncoder(group->frameSize, kGroupFramesPerSecond);
        if (!sink) {
            connection.SendStatusOnly(503);
            return std::nullopt;
        }
        if (!RegisterLiveGroupClient(connection, *group))
            sink.reset();
    }
    if (!sink) {
        const std::optional<LiveCamera> camera = FindLiveCamera(connection, name);
        if (camera) {
            const bool audio = type == kStreamOwn && OwnStreamAudioAllowed(connection, *camera);
            sink = startEncoder(camera->frameSize, FramesPerSecond(camera->intervalHns),
                audio ? &camera->audioFormat : nullptr);
        }
        // The audio list only when packets of it will come.
        const unsigned lists
            = kVideoList | (sink && sink->Encoder().HasAudio() ? unsigned(kAudioList) : 0u);
        if (!sink || !RegisterLiveClient(connection, *camera, lists)) {
            connection.SendStatusOnly(503);
            return std::nullopt;
        }
    }
    connection.SetStreamType(type);
    QByteArray first;
    if (!sink->Encoder().Drain(first, [&live] { return live.Running(); })) {
        Unavailable(connection);
        return std::nullopt;
    }
    CountSent(connection, uint32_t(first.size()));
    return first;
}

bool RefillEncoded(CWebConnection& connection)
{
    const std::shared_ptr<CEncoderSink> sink = EncoderOf(connection);
    if (!sink)
        return false;
    CLiveClient& live = connection.Live();
    QByteArray part;
    if (!sink->Encoder().Drain(part, [&live] { return live.Running(); })) {
        EndStream(connection);
        return false;
    }
    CountSent(connection, uint32_t(part.size()));
    connection.SetResponseStream(std::move(part));
    return true;
}

bool RefillAudio(CWebConnection& connection)
{
    const std::shared_ptr<CLiveAudioBuffer> audio = AudioOf(connection);
    if (!audio)
        return false;
    CLiveClient& live = connection.Live();
    QByteArray pcm;
    if (!audio->WaitAudio(kAudioWaitMs, pcm, [&live] { return live.Running(); })) {
        EndStream(connection);
        return false;
    }
    connection.SetResponseStream(std::move(pcm));
    return true;
}

} // namespace

CEncoderSink::CEncoderSink(Clock& clock)
    : m_encoder(clock)
{
}

bool CEncoderSink::PushFrame(const zk::live::FramePtr& frame)
{
    if (!frame)
        return false;
    // The pixels keep the frame alive until the encoder has taken them.
    return m_encoder.PushFrame(std::shared_ptr<const uint8_t>(frame, frame->Pixels()),
        frame->Header(), frame->TimeMs(), m_value.load());
}

CLiveAudioBuffer::CLiveAudioBuffer(Clock& clock)
    : m_clock(clock)
{
    m_pcm.reserve(kBufferBytes);
}

bool CLiveAudioBuffer::PushAudio(const uint8_t* data, uint32_t length)
{
    bool ready = false;
    {
        std::lock_guard lock(m_lock);
        if (m_pcm.size() + length > kBufferBytes)
            return false;
        m_pcm.insert(m_pcm.end(), data, data + length);
        ready = m_pcm.size() >= kSendMinBytes;
    }
    if (ready)
        m_changed.notify_all();
    return true;
}

void CLiveAudioBuffer::Wake()
{
    {
        std::lock_guard lock(m_lock);
        m_woken = true;
    }
    m_changed.notify_all();
}

bool CLiveAudioBuffer::WaitAudio(
    uint32_t timeoutMs, QByteArray& out, const std::function<bool()>& keepWaiting)
{
    std::unique_lock lock(m_lock);
    const bool ready = SteppedWait(
        m_clock, lock, m_changed, timeoutMs, kPollMs,
        [this] { return m_pcm.size() >= kSendMinBytes; }, [this] { return m_woken; }, keepWaiting);
    if (!ready) {
        out.clear();
        return false;
    }
    out = QByteArray(reinterpret_cast<const char*>(m_pcm.data()), qsizetype(m_pcm.size()));
    m_pcm.clear();
    return true;
}

QByteArray LiveWavHeader(const WAVEFORMATEX& format)
{
    QByteArray header;
    header.reserve(44);
    header.append("RIFF");
    AppendLe32(header, 0xFFFFFFFFu);
    header.append("WAVEfmt ");
    AppendLe32(header, 16);
    AppendLe16(header, format.wFormatTag);
    AppendLe16(header, format.nChannels);
    AppendLe32(header, format.nSamplesPerSec);
    AppendLe32(header, format.nAvgBytesPerSec);
    AppendLe16(header, format.nBlockAlign);
    AppendLe16(header, format.wBitsPerSample);
    header.append("data");
    AppendLe32(header, 0xFFFFFFFFu);
    return header;
}

void ServeH264Stream(CWebConnection& connection, const QString& name)
{
    const std::optional<QByteArray> first = StartEncodedStream(connection, name, kStreamH264);
    if (!first)
        return;
    // Raw H.264 has no HTTP head at all: players that read the socket as an
    // elementary stream rely on it.
    connection.SetResponseStream(*first);
}

void ServeOwnVideoStream(CWebConnection& connection, const QString& name)
{
    const std::optional<QByteArray> first = StartEncodedStream(connection, name, kStreamOwn);
    if (!first)
        return;
    connection.WriteStatus(200);
    connection.WriteHeader("Content-Type", "video/mpeg");
    connection.AppendText("\r\n");
    connection.SetResponseStream(*first);
}

void ServeLiveAudio(CWebConnection& connection, const QString& name)
{
    CLiveClient& live = connection.Live();
    live.SetStreamType(kStreamWav);
    // Audio does not depend on the camera's JPEG streaming switch.
    const std::optional<LiveCamera> camera = FindLiveCamera(connection, name, false);
    const bool allowed = camera && AudioWebcast(*camera) && connection.Rights().remoteAudio;
    if (!allowed) {
        connection.SendStatusOnly(503);
        return;
    }
    auto audio = std::make_shared<CLiveAudioBuffer>(connection.GetClock());
    live.SetSink(audio);
    if (!RegisterLiveClient(connection, *camera, kAudioList)) {
        connection.SendStatusOnly(503);
        return;
    }
    connection.SetStreamType(kStreamWav);
    QByteArray pcm;
    if (!audio->WaitAudio(kAudioFirstWaitMs, pcm, [&live] { return live.Running(); })) {
        Unavailable(connection);
        return;
    }
    connection.WriteStatus(200);
    connection.WriteHeader("Content-Type", "audio/x-wav");
    connection.AppendText("\r\n");
    connection.SetResponseStream(LiveWavHeader(camera->audioFormat) + pcm);
}

void InstallEncodedRefills()
{
    static std::once_flag once;
    std::call_once(once, [] {
        CWebConnection::SetStreamRefill(kStreamOwn, RefillEncoded);
        CWebConnection::SetStreamRefill(kStreamH264, RefillEncoded);
        CWebConnection::SetStreamRefill(kStreamWav, RefillAudio);
    });
}

} // namespace zk::web
