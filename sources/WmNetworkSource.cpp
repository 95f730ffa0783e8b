/*
 * Plays a Windows Media stream into a camera: the stream is opened, compared with the camera's
 * stored settings, and its pictures and PCM are then let through. CWmNetworkSource::Open starts a
 * WmReader, waits for its status report, has PlanOpenedStream judge the outputs and ApplyOpened
 * carry out the result; Start then opens the gate for samples. The reader gets its bytes from a
 * CReadStream, either directly or as the fallback behind a URL. The Sink is shared by the
 * connection thread and the reader's thread, with one mutex for the status event and another for
 * the gate and the targets. Open has to succeed before Start, and Stop closes the gate before it
 * ends the reader.
 */
#include "sources/WmNetworkSource.h"

#include "app/RegistryHelpers.h"
#include "sources/JpegHandOff.h"
#include "sources/RtpAudio.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

using zk::FAILED;
using zk::HRESULT;
using zk::SUCCEEDED;

QString WmModel5Url(const QString& host, int port, const QString& path)
{
    const bool hasScheme = host.indexOf(QStringLiteral("://"), 1) > 0;
    return QStringLiteral("%1%2:%3%4")
        .arg(hasScheme ? QString() : QStringLiteral("http://"), host, QString::number(port), path);
}

// ---------------------------------------------------------------------------

CReadStream::CReadStream()
    : m_http(std::make_unique<CHttpClient>())
{
}

// The response is released before the client that produced it is closed. Left to the members' own
// destruction, it would go only after Close had run.
CReadStream::~CReadStream()
{
    m_response.reset();
    m_http->Close();
    if (m_fd >= 0)
        ::close(m_fd);
}

HRESULT CReadStream::Open(const QString& path, const QString& host, int port, const QString& user,
    const QString& password)
{
    m_position = 0;
    if (!host.isEmpty()) {
        HRESULT hr = m_http->OpenSession();
        if (hr != 0)
            return hr;
        // Connect gives a plain positive error number, which FAILED would take for success. The
        // conversion sets the top bit: 12007 (0x2EE7) becomes 0x80072EE7.
        hr = m_http->Connect(host, uint16_t(port), user, password);
        if (hr != 0)
            return zk::HRESULT_FROM_WIN32(hr);
        return m_http->OpenRequest(path, std::nullopt, m_response);
    }
    // Not blocking: a FIFO without a writer would hold the open.
    const QByteArray name = path.toLocal8Bit();
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A missing file is the one cause told apart; every other errno comes back as access denied.
    if (fd < 0)
        return zk::HRESULT_FROM_WIN32(
            errno == ENOENT ? zk::ERROR_FILE_NOT_FOUND : zk::ERROR_ACCESS_DENIED);
    struct stat info {};
    // The check is made on the open descriptor, not on the path, so it describes the very file
    // that will be read even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return zk::E_FAIL;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Set last, once the file is accepted and blocking again: Read, Seek, Stat and Seekable all
    // take m_fd >= 0 to mean a local file, and the destructor closes it.
    m_fd = fd;
    return zk::S_OK;
}

// The end of a file is no error: the call returns S_OK with bytesRead 0. m_position moves with
// each successful read, and Seek depends on that for HTTP.
HRESULT CReadStream::Read(void* buffer, uint32_t count, uint32_t& bytesRead)
{
    bytesRead = 0;
    if (m_fd >= 0) {
        ssize_t n;
        // A signal can interrupt the read before any byte has arrived; that is retried, not
        // reported as a failure.
        do {
            n = ::read(m_fd, buffer, count);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return zk::E_FAIL;
        bytesRead = uint32_t(n);
        m_position += uint64_t(n);
        return zk::S_OK;
    }
    // Neither a file nor a response is there when Open was not called or did not succeed.
    if (!m_response)
        return zk::E_UNEXPECTED;
    size_t n = 0;
    const zk::LONG error = m_response->Read(std::span<char>(static_cast<char*>(buffer), count), n);
    // A transfer error is a failure: a WinINet number is positive.
    if (error != 0)
        return zk::HRESULT_FROM_WIN32(error);
    bytesRead = uint32_t(n);
    m_position += n;
    return zk::S_OK;
}

HRESULT CReadStream::Seek(int64_t distance, int origin, uint64_t& position)
{
    if (m_fd >= 0) {
        // Origins 0, 1 and 2 stand for start, current position and end. They are mapped to the
        // system's constants by name, and any other value is refused before lseek sees it.
        const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
        if (whence < 0)
            return zk::E_INVALIDARG;
        const off_t at = ::lseek(m_fd, off_t(distance), whence);
        if (at < 0)
            return zk::E_INVALIDARG;
        m_position = uint64_t(at);
        position = m_position;
        return zk::S_OK;
    }
    if (origin != 0 && origin != 1)
        return zk::E_INVALIDARG;
    const int64_t target = origin == 0 ? distance : int64_t(m_position) + distance;
    char scrap[16384];
    // Read advances m_position, which brings the loop to its end. Going from 0 to 40000 takes
    // reads of 16384, 16384 and 7232 bytes if each is filled; a short read only adds a round.
    while (target > int64_t(m_position)) {
        const uint32_t want = uint32_t(std::min<int64_t>(target - int64_t(m_position), sizeof scrap));
        uint32_t got = 0;
        const HRESULT hr = Read(scrap, want, got);
        if (FAILED(hr))
            return hr;
        // The stream ended before the target. The call still returns S_OK, so a caller has to
        // compare the returned position with the one it wanted.
        if (got == 0)
            break;
    }
    position = m_position;
    return zk::S_OK;
}

// Only the form without a name is served, as no name is ever filled in. If fstat fails, the size
// stays 0 and the result is still S_OK.
HRESULT CReadStream::Stat(ReadStreamStat& stat, int flag) const
{
    if (flag != STATFLAG_NONAME)
        return zk::E_INVALIDARG;
    stat = {};
    stat.type = STGTY_STREAM;
    if (m_fd >= 0) {
        struct stat info {};
        if (::fstat(m_fd, &info) == 0)
            stat.size = uint64_t(info.st_size);
    } else {
        stat.size = kHttpStreamSize;
    }
    return zk::S_OK;
}

// ---------------------------------------------------------------------------

WmOpenedPlan PlanOpenedStream(
    const std::vector<zk::wm::WmOutput>& outputs, const WmCameraFormat& camera)
{
    using zk::wm::WmOutputType;
    // The decision is made from the arguments alone and touches neither camera nor reader;
    // ApplyOpened carries it out. On E_FAIL the plan is returned half filled, and Open does not
    // apply it.
    WmOpenedPlan plan;
    // The stream's sound is wanted only when audio is on and the type is -1. With any other type
    // the audio output is deselected below.
    const bool wantsAudio = camera.audioOn && camera.audioType == -1;
    std::optional<WmAudioFormat> streamAudio;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const zk::wm::WmOutput& output = outputs[i];
        if (output.type == WmOutputType::Video) {
            // With several outputs of one type the last one wins, because each overwrites the
            // index and format of the one before.
            plan.videoOutput = int(i);
            plan.videoSize = QSize(output.width, output.height);
        } else if (output.type == WmOutputType::Audio) {
            plan.audioOutput = int(i);
            streamAudio = WmAudioFormat {output.channels, output.bitsPerSample, output.sampleRate};
        }
    }
    // A stream without a video output passes this test; only a video output with an unusable size
    // fails the open.
    if (plan.videoOutput >= 0
        && !UsablePictureSize(plan.videoSize.width(), plan.videoSize.height())) {
        plan.result = zk::E_FAIL;
        return plan;
    }
    // The format is checked only if the sound will be delivered, so odd audio that nobody wants
    // does not cost the pictures.
    if (streamAudio && wantsAudio
        && (streamAudio->bits != 16 || !UsableCameraAudio(streamAudio->rate, streamAudio->channels))) {
        plan.result = zk::E_FAIL;
        return plan;
    }
    // The stream's size wins over the stored one: a camera set to 640x480 that gets a 1280x720
    // stream is to be given 1280x720.
    if (plan.videoOutput >= 0 && plan.videoSize != camera.size) {
        plan.writeSize = plan.videoSize;
        plan.armRestart = true;
    }
    if (streamAudio && wantsAudio) {
        plan.deliverAudio = true;
        // One differing field is enough, and then the whole format is written. Against a stored 1
        // channel, 16 bits, 8000 Hz, a stream with 2 channels replaces all three values.
        if (!(*streamAudio == camera.audio)) {
            plan.writeAudio = *streamAudio;
            plan.armRestart = true;
        }
    }
    plan.deselectAudio = streamAudio && !wantsAudio;
    return plan;
}

// ---------------------------------------------------------------------------

// What the reader thread reaches: the event the connection thread waits on
// and the camera's targets behind a gate that Stop closes.
struct CWmNetworkSource::Sink final : zk::wm::WmReaderCallback {
    // The event (auto-reset) and the last status result.
    std::mutex eventMutex;
    std::condition_variable eventCv;
    // Cleared by the wait that sees it, so one report ends one wait. Reports that come close
    // together merge, and statusResult keeps the newest.
    bool eventSet = false;
    HRESULT statusResult = 0;

    // Held while a sample is delivered; Stop closes the gate under it.
    std::mutex gateMutex;
    // False until Start, so samples that arrive while Open is still comparing formats are dropped.
    bool open = false;
    DecodedPictureTarget pictures;
    std::shared_ptr<JpegHandOff> audio;
    int videoOutput = -1;
    int audioOutput = -1;
    bool deliverAudio = false;
    QSize videoSize;
    // -1 is no pixel format, so the first picture always asks for a scaler.
    int scalerFormat = -1;

    // The kind of status is ignored and the result alone decides. Both fields change under the
    // mutex, so WaitEvent sees them together.
    void OnStatus(zk::wm::WmStatus status, HRESULT result) override
    {
        (void)status;
        {
            std::lock_guard lock(eventMutex);
            statusResult = result;
            eventSet = true;
        }
        eventCv.notify_all();
    }

    void OnVideo(int output, const AVFrame* picture) override
    {
        std::lock_guard lock(gateMutex);
        if (!open || output == audioOutput)
            return;
        // Only pictures of the size the stream announced: the ring was made
        // for it.
        if (picture->width != videoSize.width() || picture->height != videoSize.height())
            return;
        // The scaler is made again only when the pixel format changes. If that fails, the old
        // format stays noted and the next picture in the new format tries again.
        if (picture->format != scalerFormat) {
            if (!pictures.createScaler || !pictures.createScaler(picture->format))
                return;
            scalerFormat = picture->format;
        }
        if (pictures.putPicture)
            pictures.putPicture(picture);
    }

    void OnAudio(int output, const uint8_t* pcm, size_t length) override
    {
        std::lock_guard lock(gateMutex);
        if (!open || !deliverAudio || output != audioOutput || !audio || length == 0)
            return;
        audio->DeliverAudio(const_cast<uint8_t*>(pcm), long(length));
    }

    // Taking the mutex makes the caller wait for a sample that is just being delivered. Once this
    // returns, no call into the targets is under way and later samples find the gate closed.
    void CloseGate()
    {
        std::lock_guard lock(gateMutex);
        open = false;
    }
};

CWmNetworkSource::CWmNetworkSource(WmSourceServices services)
    : m_services(std::move(services))
{
}

CWmNetworkSource::~CWmNetworkSource()
{
    Stop();
}

// Ends on a report, on the bound or, while opening, on an interruption. It needs m_sink, so Open
// has to have made one.
HRESULT CWmNetworkSource::WaitEvent(WaitFor kind)
{
    // The open bound is on the services' clock; the stop bound on the real
    // clock, so that a test clock never holds a stop.
    zk::Clock& clock = kind == WaitFor::Open ? *m_services.clock : zk::SystemClock();
    // The open bound was fixed in Open and covers the whole opening, while each stop wait gets a
    // fresh 2000 ms.
    const uint64_t deadline
        = kind == WaitFor::Open ? m_openDeadlineMs : clock.NowMs() + kWmStopWaitMs;
    // Interruption counts only while opening. A stop usually happens because of a quit, and would
    // otherwise not wait for the reader at all.
    const auto quit = [&] {
        return kind == WaitFor::Open && m_services.interrupted && m_services.interrupted();
    };
    Sink& sink = *m_sink;
    std::unique_lock lock(sink.eventMutex);
    for (;;) {
        if (sink.eventSet) {
            sink.eventSet = false;
            // The report is looked at before the bound, so a success that comes in late still
            // counts.
            if (sink.statusResult >= 0)
                return zk::S_OK;
            // The reader's open ends on the same quit and the same bound, and
            // its failure can come before this loop sees either: it is
            // reported as that end, not as a failure of the stream.
            if (quit())
                return kWmOpenAborted;
            if (kind == WaitFor::Open && clock.NowMs() >= deadline)
                return kWaitTimeoutResult;
            return sink.statusResult;
        }
        if (quit())
            return kWmOpenAborted;
        if (clock.NowMs() >= deadline)
            return kWaitTimeoutResult;
        // Neither the interruption nor the services' clock notifies this condition variable, so
        // both are looked at again every 20 ms.
        sink.eventCv.wait_for(lock, std::chrono::milliseconds(20));
    }
}

HRESULT CWmNetworkSource::Open(const QString& path, const QString& host, int port,
    const QString& user, const QString& password)
{
    Stop();
    // Each open gets a new sink. A thread left over from an earlier reader still holds the old
    // one, whose gate is closed, and cannot reach this stream's targets.
    m_sink = std::make_shared<Sink>();
    m_sink->pictures = m_services.pictures;
    m_sink->audio = m_services.audio;
    m_opened = {};
    if (m_services.camera) {
        m_model = int(GetRegDword(m_services.camera->RegistryRoot(), m_services.camera->KeyPath(),
            QStringLiteral("ip_device"), 0, KeyOpen::ExistingOnly));
    }
    // Set before the reader starts, so its own bound, set as it starts, ends
    // no earlier than this one.
    m_openDeadlineMs = m_services.clock->NowMs() + kWmOpenWaitMs;
    zk::wm::WmReaderOptions options;
    options.clock = m_services.clock;
    options.interrupted = m_services.interrupted;
    options.openBoundMs = kWmOpenWaitMs;
    options.pace = m_services.pace;
    m_reader = std::make_unique<zk::wm::WmReader>(options);

    HRESULT hr;
    if (m_model == kWmReaderOpensUrlModel) {
        const QString url = WmModel5Url(host, port, path);
        // When the answer is not framed for MMS over HTTP, the same URL is
        // read as a plain HTTP stream, with the camera's credentials for
        // its own host.
        const QUrl parsed(url);
        const QString fallbackHost = parsed.host();
        const int fallbackPort = parsed.port(80);
        // The path stays percent-encoded because it goes into a request line as it is; an empty
        // one becomes "/" below.
        QString fallbackPath = parsed.path(QUrl::FullyEncoded);
        if (fallbackPath.isEmpty())
            fallbackPath = QStringLiteral("/");
        if (parsed.hasQuery())
            fallbackPath += QLatin1Char('?') + parsed.query(QUrl::FullyEncoded);
        zk::wm::WmSourceOpener fallback;
        // Without an http scheme and a host the fallback stays empty, and the reader has only the
        // URL itself to work with.
        if (parsed.scheme().compare(QStringLiteral("http"), Qt::CaseInsensitive) == 0
            && !fallbackHost.isEmpty()) {
            // Everything is captured by value, so the opener does not depend on this call's
            // arguments still being alive when the reader uses it.
            fallback = [fallbackHost, fallbackPort, fallbackPath, user, password](
                           std::shared_ptr<zk::wm::WmByteSource>& source) {
                auto stream = std::make_shared<CReadStream>();
                const HRESULT result
                    = stream->Open(fallbackPath, fallbackHost, fallbackPort, user, password);
                if (SUCCEEDED(result))
                    source = stream;
                return result;
            };
        }
        hr = m_reader->OpenUrl(url.toStdString(), std::move(fallback), m_sink);
    } else {
        hr = m_reader->OpenStream(
            [path, host, port, user, password](std::shared_ptr<zk::wm::WmByteSource>& source) {
                auto stream = std::make_shared<CReadStream>();
                const HRESULT result = stream->Open(path, host, port, user, password);
                if (SUCCEEDED(result))
                    source = stream;
                return result;
            },
            m_sink);
    }
    // A failed open leaves the reader and sink in place; Stop, called by the next Open or by the
    // destructor, clears them away.
    if (FAILED(hr))
        return hr;
    hr = WaitEvent(WaitFor::Open);
    if (FAILED(hr))
        return hr;

    // With no camera the defaults stand: audio is off, so the stream's sound is deselected, and
    // ApplyOpened returns before anything is written.
    WmCameraFormat camera;
    if (m_services.camera) {
        IXServerCamera& c = *m_services.camera;
        camera.size = c.FrameSize();
        camera.audioOn = c.AudioOn();
        camera.audioType = c.AudioType();
        const auto number = [&](const char* name, zk::DWORD fallbackValue) {
            return int(GetRegDword(c.RegistryRoot(), c.KeyPath(), QString::fromLatin1(name),
                fallbackValue, KeyOpen::ExistingOnly));
        };
        camera.audio = {number("audio_channels", 1), number("audio_bits", 16),
            number("audio_samplerate", 8000)};
    }
    m_opened = PlanOpenedStream(m_reader->Outputs(), camera);
    if (FAILED(m_opened.result))
        return m_opened.result;
    ApplyOpened(m_opened);
    return zk::S_OK;
}

void CWmNetworkSource::ApplyOpened(const WmOpenedPlan& plan)
{
    {
        // The gate is still closed, but the reader's thread reads these fields under this mutex,
        // so they are set under it as well.
        std::lock_guard lock(m_sink->gateMutex);
        m_sink->videoOutput = plan.videoOutput;
        m_sink->audioOutput = plan.audioOutput;
        m_sink->deliverAudio = plan.deliverAudio;
        m_sink->videoSize = plan.videoSize;
    }
    if (plan.deselectAudio)
        m_reader->DeselectAudio();
    if (!m_services.camera)
        return;
    IXServerCamera& c = *m_services.camera;
    // This writes the size and arms the restart timer by itself; asking for the same size again
    // does nothing.
    if (plan.writeSize)
        c.RequestSizeRestart(*plan.writeSize);
    if (plan.writeAudio) {
        SetRegDword(c.RegistryRoot(), c.KeyPath(), QStringLiteral("audio_channels"),
            zk::DWORD(plan.writeAudio->channels));
        SetRegDword(c.RegistryRoot(), c.KeyPath(), QStringLiteral("audio_bits"),
            zk::DWORD(plan.writeAudio->bits));
        SetRegDword(c.RegistryRoot(), c.KeyPath(), QStringLiteral("audio_samplerate"),
            zk::DWORD(plan.writeAudio->rate));
        // Armed after the three values are written, so that the restart finds the new format in
        // the registry.
        c.ArmTimer(kResizeRestartTimerId, plan.timerMs);
    }
}

HRESULT CWmNetworkSource::Start()
{
    if (!m_reader)
        return zk::E_UNEXPECTED;
    {
        std::lock_guard lock(m_sink->eventMutex);
        m_sink->statusResult = 0;
    }
    {
        std::lock_guard lock(m_sink->gateMutex);
        // Opened before the reader starts, or the first samples could be lost at a closed gate.
        m_sink->open = true;
    }
    const HRESULT hr = m_reader->Start();
    if (FAILED(hr))
        return hr;
    if (m_services.reading)
        m_services.reading->store(true);
    return zk::S_OK;
}

// May be called at any time and more than once: without a reader there is nothing to end and it
// returns S_OK. Two bounded waits follow each other, so it can take about 4 seconds.
HRESULT CWmNetworkSource::Stop()
{
    if (!m_reader)
        return zk::S_OK;
    // From here on no sample reaches the camera, whatever the thread does.
    m_sink->CloseGate();
    if (m_services.reading)
        m_services.reading->store(false);
    HRESULT hr = zk::S_OK;
    m_reader->Stop();
    if (!m_reader->Ended() && WaitEvent(WaitFor::Stop) == kWaitTimeoutResult)
        hr = kWaitTimeoutResult;
    m_reader->Close();
    // Waits for the thread's end (earlier reports may still be in the
    // event).
    const uint64_t deadline = zk::SystemClock().NowMs() + kWmStopWaitMs;
    // WaitEvent may return at once for an earlier report, so the thread's end is asked for again
    // each time until the bound.
    while (!m_reader->Ended() && zk::SystemClock().NowMs() < deadline)
        WaitEvent(WaitFor::Stop);
    if (!m_reader->Ended())
        hr = kWaitTimeoutResult;
    // A thread that has not ended is left with its own references.
    m_reader.reset();
    m_sink.reset();
    return hr;
}

// ---------------------------------------------------------------------------

void RegisterWmFamily(ConnectionFactory& factory)
{
    factory.Register(ConnectionFamily::WindowsMedia,
        [](const ConnectionRequest& r, HRESULT& error) -> std::unique_ptr<INetworkConnection> {
            // Companion roles get no object and no error; this family has just the main
            // connection.
            if (r.role != ConnectionRole::Main)
                return nullptr;
            const XServerServices& services = r.server.Services();
            // The raw pointer is captured below. The server owns the connection and drops it in
            // Disconnect, so it outlives the callback's use there.
            CXServer* server = &r.server;
            WmSourceServices ws;
            ws.camera = services.camera;
            ws.clock = services.clock;
            ws.pictures = services.pictures;
            ws.audio = services.handOff;
            ws.interrupted = [server] { return server->Interrupted(); };
            ws.reading = &server->m_bReadingWindowsMedia;
            QString user;
            QString password;
            if (services.camera) {
                const QString root = services.camera->RegistryRoot();
                const QString key = services.camera->KeyPath();
                user = GetRegString(root, key, QStringLiteral("ipid"), QStringLiteral("admin"),
                    KeyOpen::ExistingOnly);
                password
                    = GetRegString(root, key, QStringLiteral("ippw"), QString(), KeyOpen::ExistingOnly);
            }
            auto source = std::make_unique<CWmNetworkSource>(std::move(ws));
            // The opening runs inside the creator, so the connection thread is held here until the
            // stream is open, has failed, or the wait ends.
            HRESULT hr = source->Open(r.plan.path, r.plan.host, r.plan.port, user, password);
            if (SUCCEEDED(hr))
                hr = source->Start();
            // The source is destroyed on return, which stops its reader; the number in error is
            // what BuildObjects reports.
            if (FAILED(hr)) {
                error = hr;
                return nullptr;
            }
            return source;
        });
}
