/*
 * Runs one camera connection as a state machine on an asynchronous socket. OnConnect prepares the
 * buffers, ContinueConnect the decoder and the credentials, and SendFirstRequest picks the opening
 * request by model and sets m_state. OnReceive looks that number up in a table shared by all
 * connections, which RegisterIpCamFamilies fills before it hands the create function to the
 * factory; OnSend switches on the same number for keep-alives and repeated requests. m_model
 * chooses the opening, while m_device, read from the settings, chooses variants within a state.
 * Errors and Reset lead to state 0.
 */
#include "sources/IpCamSocket.h"
#include "sources/MjpegReceive.h"
#include "sources/PairedProtocols.h"
#include "sources/VendorBinaryStreams.h"
#include "sources/VendorHttpStreams.h"
#include "sources/RtspReceive.h"
#include "sources/RtspScripts.h"
#include "sources/XServerLink.h"

#include "app/RegistryHelpers.h"
#include "app/UrlEscape.h"
#include "platform/sync/Sync.h"
#include "recording/CodecLayer.h"

#include <QMetaObject>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <new>
#include <utility>

namespace {

// Combined with a socket error it gives a failing HRESULT: 10061 (0x274D) becomes 0x8000274D. Used
// alone it marks a failure that has a text but no error number.
constexpr uint32_t kTopBit = 0x80000000u;

// The user agent of the library banner family.
const QString kBannerAgent = RtspBannerAgent();

bool In(int m, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), m) != codes.end();
}

// Both ends of a pair belong to the range: {48, 50} matches 48, 49 and 50, and {54, 54} a single
// model.
bool InRanges(int m, std::initializer_list<std::pair<int, int>> ranges)
{
    for (const auto& [low, high] : ranges) {
        if (m >= low && m <= high)
            return true;
    }
    return false;
}

// ContinueConnect opens the video decoder with codec id 13 for these models before the first
// request goes out. The list is independent of the branches in SendFirstRequest, so a model may
// well stand here and in one of the lists below.
bool IsMpeg4Group(int m)
{
    return InRanges(m,
        {{18, 18}, {29, 29}, {32, 32}, {43, 43}, {48, 50}, {54, 54}, {58, 58}, {63, 63}, {73, 73},
            {76, 76}, {86, 89}, {91, 93}, {96, 97}, {102, 102}, {104, 104}, {108, 109}, {111, 111},
            {113, 113}, {117, 117}, {123, 125}, {128, 131}, {133, 133}, {135, 135}, {137, 138},
            {141, 141}, {145, 147}, {150, 150}, {153, 153}, {155, 156}, {165, 170}, {174, 175},
            {178, 178}, {180, 180}, {183, 184}, {189, 189}, {191, 191}, {194, 196}, {198, 198},
            {201, 201}, {209, 209}, {211, 211}, {213, 213}, {215, 215}, {218, 218}, {220, 220},
            {224, 224}, {226, 229}, {232, 233}, {235, 237}, {240, 240}, {243, 243}, {246, 248},
            {252, 254}, {256, 260}, {263, 264}, {267, 267}, {269, 270}, {274, 274}, {279, 279},
            {284, 286}, {294, 295}, {299, 299}, {301, 303}, {306, 306}, {308, 311}, {313, 315},
            {320, 320}, {325, 325}, {329, 329}, {332, 332}, {335, 335}, {337, 337}, {339, 339},
            {341, 342}, {344, 344}, {346, 346}, {348, 348}, {354, 357}, {360, 361}, {1071, 1071},
            {1111, 1111}});
}

// Models that open with an RTSP DESCRIBE and wait in state 189. SendFirstRequest tests this list
// near the end of its chain, so a number added here that an earlier branch also names would take
// the earlier branch.
bool IsRtspDescribe(int m)
{
    return InRanges(m,
        {{54, 54}, {96, 96}, {104, 104}, {108, 108}, {135, 135}, {147, 147}, {166, 168}, {178, 178},
            {183, 183}, {196, 196}, {198, 198}, {215, 215}, {220, 220}, {224, 224}, {227, 228},
            {233, 233}, {235, 237}, {246, 247}, {252, 254}, {258, 258}, {260, 260}, {263, 264},
            {267, 267}, {269, 270}, {274, 274}, {279, 279}, {284, 286}, {301, 302}, {308, 308},
            {313, 315}, {320, 320}, {325, 325}, {329, 329}, {335, 335}, {337, 337}, {339, 339},
            {342, 342}, {346, 346}, {348, 348}, {354, 357}, {360, 361}});
}

// Models that open with the GET half of an RTSP tunnel over HTTP, with m_boundary as the session
// cookie. 203, 210, 262 and 327 are not in IsMpeg4Group, so for them no decoder is open when the
// request goes out.
bool IsTunnel123(int m)
{
    return InRanges(m,
        {{123, 123}, {128, 128}, {130, 130}, {137, 137}, {165, 165}, {174, 174}, {201, 201},
            {203, 203}, {209, 211}, {213, 213}, {243, 243}, {248, 248}, {257, 257}, {262, 262},
            {294, 295}, {299, 299}, {309, 309}, {327, 327}, {332, 332}, {341, 341}, {344, 344}});
}

// Models answered in state 6. When their assembly buffer cannot be made they stay in state 5
// instead of going to 0, see needsAssembly.
bool IsState6(int m)
{
    return In(m, {18, 63, 73, 87, 88, 89, 93, 133, 150, 195, 256});
}

// The text in the ANSI code page, cut at a character boundary to at most
// `room` bytes.
QByteArray AnsiCut(const QString& text, int room)
{
    QByteArray bytes = zk::ToAnsi(text);
    if (bytes.size() <= room)
        return bytes;
    qsizetype chars = text.size();
    // The text is shortened and converted again because a character may take more than one byte;
    // cutting the bytes themselves could leave half a character at the end.
    while (chars > 0 && bytes.size() > room) {
        --chars;
        // The unit at `chars` has just been dropped. If it was the second half of a surrogate
        // pair, the first half goes with it, as it means nothing alone.
        if (chars > 0 && text[chars].isLowSurrogate())
            --chars;
        bytes = zk::ToAnsi(QStringView(text).left(chars));
    }
    return bytes;
}

// A fixed-size packet with fields written into it.
class Packet {
public:
    explicit Packet(int size)
        : m_bytes(size, '\0')
    {
    }
    // Writes the text at `at`, cut to `room` bytes, keeping one zero byte
    // after it when `terminated`. Returns the bytes written.
    int Put(int at, const QString& text, int room, bool terminated)
    {
        // The zero after the text is the constructor's fill and is not written here: a terminated
        // room of 64 takes at most 63 bytes. Nothing checks the packet's size, so the caller must
        // keep at + room inside it.
        const QByteArray bytes = AnsiCut(text, terminated ? room - 1 : room);
        std::memcpy(m_bytes.data() + at, bytes.constData(), size_t(bytes.size()));
        return int(bytes.size());
    }
    // One byte per character (its low 8 bits), cut to `room`.
    void PutLow8(int at, const QString& text, int room)
    {
        // Goes around the code page, so the byte count equals the character count. A text that
        // fills the room has no zero after it.
        for (int i = 0; i < room && i < text.size(); ++i)
            m_bytes[at + i] = char(text[i].unicode() & 0xFF);
    }
    // Copies all the bytes, without a room limit; they have to fit between `at` and the packet's
    // end.
    void PutBytes(int at, const QByteArray& bytes)
    {
        std::memcpy(m_bytes.data() + at, bytes.constData(), size_t(bytes.size()));
    }
    char& operator[](int i) { return m_bytes[i]; }
    const QByteArray& Bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// A line break inside a user name or password would end the line it is put on and turn the rest
// into a line of its own, so Credentials::Usable rejects both characters.
bool HoldsLineBreak(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n');
}

// The map is created at the first call, so it exists whichever caller comes first. The reference
// may be used only while ReceiveStatesMutex is held, as the functions below do.
std::map<int, CIpCamSocket::ReceiveState>& ReceiveStates()
{
    static std::map<int, CIpCamSocket::ReceiveState> states;
    return states;
}
std::mutex& ReceiveStatesMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Owns at most one video and one audio decoder. Opening one closes its predecessor first, and the
// destructor closes both. Decoded pictures leave through the callbacks in m_pictures, sound
// through the caller's pcm buffer and chunk callback.
class CodecLayerMedia final : public IIpCamMedia {
public:
    explicit CodecLayerMedia(DecodedPictureTarget pictures)
        : m_pictures(std::move(pictures))
    {
    }
    ~CodecLayerMedia() override { CloseDecoders(); }
    bool OpenVideoDecoder(
        int codecId, int width, int height, QByteArrayView extradata) override
    {
        CloseVideo();
        m_video = zk::codec::OpenVideoDecoder(width, Lock(), zk::codec::CodecId(codecId),
            reinterpret_cast<const uint8_t*>(extradata.data()), int(extradata.size()), height);
        return m_video != nullptr;
    }
    bool OpenAudioDecoder(
        int codecId, int sampleRate, int channels, QByteArrayView extradata) override
    {
        // Both audio open functions share m_audio, so either one replaces what the other opened.
        // The exchange empties the member before the close runs, so it never points at a closed
        // decoder.
        if (m_audio)
            zk::codec::CloseDecoder(Lock(), std::exchange(m_audio, nullptr));
        m_audio = zk::codec::OpenAudioDecoder(Lock(), zk::codec::CodecId(codecId),
            reinterpret_cast<const uint8_t*>(extradata.data()), int(extradata.size()), sampleRate,
            channels);
        return m_audio != nullptr;
    }
    bool CreateScaler(int pixelFormat) override
    {
        return m_pictures.createScaler && m_pictures.createScaler(pixelFormat);
    }
    bool DecodeVideo(
        const uint8_t* bytes, int length, const std::function<bool(QSize)>& accept) override
    {
        int gotPicture = 0;
        // False covers three cases: no decoder, a decoding error, and a packet that was taken but
        // completed no picture. A caller cannot read it as an error by itself.
        if (!m_video || zk::codec::DecodeVideoPacket(length, bytes, m_video, &gotPicture) < 0
            || !gotPicture)
            return false;
        // The size can be checked before the picture is handed on. A refusal keeps it from the
        // target, but the decoder has already used the packet.
        if (accept && !accept(QSize(m_video->frame->width, m_video->frame->height)))
            return false;
        if (m_pictures.putPicture)
            m_pictures.putPicture(m_video->frame);
        return true;
    }
    bool DecodeAudioPacket(const uint8_t* bytes, int length, uint8_t* pcm, int room,
        const std::function<void(int bytes)>& chunk) override
    {
        if (!m_audio)
            return false;
        // A frame that does not fit the room waits in the decoder; the same
        // packet is offered again until it was taken.
        for (int guard = 0; guard < 64; ++guard) {
            // Goes in as the free room and comes back as the bytes written, so it is set anew for
            // each pass. Each chunk starts at the beginning of pcm again, so the callback has to
            // use the bytes before it returns.
            int written = room;
            const int used = zk::codec::DecodeAudioPacket(length, bytes, &written, m_audio, pcm);
            if (used < 0)
                return false;
            if (written > 0 && chunk)
                chunk(written);
            // Output that did not fit is written first with the next packet.
            if (used > 0)
                return true;
            // The packet was not taken and nothing came out, so offering it again would change
            // nothing.
            if (written == 0)
                return false;
        }
        return false;
    }
    bool OpenBlockAudioDecoder(
        int codecId, int sampleRate, int channels, int blockAlign) override
    {
        if (m_audio)
            zk::codec::CloseDecoder(Lock(), std::exchange(m_audio, nullptr));
        m_audio = zk::codec::OpenAudioDecoder(Lock(), zk::codec::CodecId(codecId), nullptr, 0,
            sampleRate, channels, blockAlign);
        return m_audio != nullptr;
    }
    // Uses QSize as a pair: the width is the sample rate, the height the number of output
    // channels. Without an open decoder the result is an invalid QSize (-1, -1).
    QSize AudioOutputFormat() const override
    {
        if (!m_audio || !m_audio->context)
            return {};
        return QSize(m_audio->context->sample_rate, m_audio->outputChannels);
    }
    void CloseDecoders() override
    {
        CloseVideo();
        if (m_audio)
            zk::codec::CloseDecoder(Lock(), std::exchange(m_audio, nullptr));
    }

private:
    // One lock for the whole process, shared by all instances, so opening and closing decoders is
    // serialised between cameras. The two decode functions do not pass it on.
    static zk::RecursiveMutex& Lock()
    {
        static zk::RecursiveMutex lock;
        return lock;
    }
    void CloseVideo()
    {
        if (m_video)
            zk::codec::CloseDecoder(Lock(), std::exchange(m_video, nullptr));
    }
    DecodedPictureTarget m_pictures;
    zk::codec::DecoderInstance* m_video = nullptr;
    zk::codec::DecoderInstance* m_audio = nullptr;
};

} // namespace

// The callbacks may be left unset: CreateScaler then returns false, and pictures are decoded but
// go nowhere.
std::unique_ptr<IIpCamMedia> MakeCodecLayerMedia(DecodedPictureTarget pictures)
{
    return std::make_unique<CodecLayerMedia>(std::move(pictures));
}

bool IpCamRtspSender::Send(const QString& text) const
{
    // Nothing of the socket is touched here but its address. The request is built when the posted
    // lambda runs, and the text is captured by value because the caller's string may be gone by
    // then.
    CIpCamSocket* target = m_target;
    return m_poster.Post([target, text] { target->SendRtspSetParameter(text); });
}

// Filled by ContinueConnect and used for the one SendFirstRequest call. Usable looks at the user
// and password alone, not at the secrets.
struct CIpCamSocket::Credentials {
    QString user;
    QString password;
    ProtocolSecrets secrets;
    bool Usable() const { return !HoldsLineBreak(user) && !HoldsLineBreak(password); }
};

// Registering a state a second time replaces its handler.
void CIpCamSocket::RegisterReceiveState(int state, ReceiveState handler)
{
    std::lock_guard lock(ReceiveStatesMutex());
    ReceiveStates()[state] = std::move(handler);
}

bool CIpCamSocket::HasReceiveState(int state)
{
    std::lock_guard lock(ReceiveStatesMutex());
    return ReceiveStates().count(state) != 0;
}

// services.clock must be set: the base class takes it by reference, and it is initialised before
// `services` is moved into the member. m_device starts as the model and holds that until OnConnect
// reads the setting.
CIpCamSocket::CIpCamSocket(IpCamServices services, int model, const QString& boundary,
    const QString& path, const QString& credentials, const QString& params,
    const QString& startMarker)
    : zk::AsyncSocket(*services.clock)
    , m_model(model)
    , m_device(model)
    , m_boundary(boundary)
    , m_path(path)
    , m_credentials(credentials)
    , m_params(params)
    , m_startMarker(startMarker)
    , m_services(std::move(services))
{
    if (!m_services.media)
        m_services.media = MakeCodecLayerMedia();
}

// This form has no path, boundary or credentials. The factory uses it for companion connections
// and fills in port, pending request and session text afterwards.
CIpCamSocket::CIpCamSocket(IpCamServices services, const QString& host, int model)
    : zk::AsyncSocket(*services.clock)
    , m_host(host)
    , m_model(model)
    , m_device(model)
    , m_services(std::move(services))
{
    if (!m_services.media)
        m_services.media = MakeCodecLayerMedia();
}

// Reset stops the timer but keeps it for reuse, so the timer is deleted here. Its lambda holds
// `this`, and deleting the timer ends that connection.
CIpCamSocket::~CIpCamSocket()
{
    Reset();
    delete m_waitTimer;
}

void CIpCamSocket::Send(QByteArrayView bytes)
{
    zk::AsyncSocket::Send(bytes.data(), int(bytes.size()));
}

void CIpCamSocket::Close()
{
    zk::AsyncSocket::Close();
}

uint32_t CIpCamSocket::Now() const
{
    // Cut to 32 bits, the clock wraps after about 49.7 days. Unsigned differences stay right
    // across the wrap: 0x100 - 0xFFFFFF00 gives 0x200, that is 512 ms.
    return uint32_t(m_services.clock->NowMs());
}

// Without a camera object the error is dropped; the callers still set the state themselves.
void CIpCamSocket::SetError(uint32_t code, const QString& text)
{
    if (m_services.camera)
        m_services.camera->SetError(zk::HRESULT(code), text);
}

// The value is looked up under the camera's own key, or under a key below it such as "PTZ".
// Without a camera object the fallback is returned and the registry is left alone.
QString CIpCamSocket::ReadText(
    const char* name, const QString& fallback, const QString& subKey) const
{
    if (!m_services.camera)
        return fallback;
    QString key = m_services.camera->KeyPath();
    if (!subKey.isEmpty())
        key += u'\\' + subKey;
    return GetRegString(m_services.camera->RegistryRoot(), key, QString::fromLatin1(name), fallback,
        KeyOpen::ExistingOnly);
}

int CIpCamSocket::ReadNumber(const char* name, int fallback, const QString& subKey) const
{
    if (!m_services.camera)
        return fallback;
    QString key = m_services.camera->KeyPath();
    if (!subKey.isEmpty())
        key += u'\\' + subKey;
    return int(GetRegDword(m_services.camera->RegistryRoot(), key, QString::fromLatin1(name),
        zk::DWORD(fallback), KeyOpen::ExistingOnly));
}

void CIpCamSocket::SendBytes(const QByteArray& bytes)
{
    zk::AsyncSocket::Send(bytes.constData(), int(bytes.size()));
}

// On success the base class is told at the end of ContinueConnect, after the first request, and
// not here. That may be later than this call when model 314 has to wait for its request socket.
void CIpCamSocket::OnConnect(int error)
{
    m_device = ReadNumber("ip_device", 0);
    m_audioFormat = ReadNumber("ip_aformat", 1);
    m_audioChannel = 2;
    m_videoChannel = 0;
    m_audioOn
        = m_services.camera && m_services.camera->AudioOn() && m_services.camera->AudioType() == -1;
    if (error != 0) {
        SetError(kTopBit | uint32_t(error), zk::ConnectFailedText(m_host, m_port, error));
        m_state = 0;
        zk::AsyncSocket::OnConnect(error);
        return;
    }
    // An in-between value: most branches of SendFirstRequest replace it, while its last one leaves
    // it, so the plain GET is answered in state 5.
    m_state = 5;
    m_frameLength = 0;
    m_fillA = 0;
    m_fillB = 0;
    if (!zk::SizeUnfilled(m_receive, size_t(kReceiveBufferBytes))) {
        SetError(kTopBit, QStringLiteral("Out of memory"));
        m_state = 0;
        return;
    }
    m_lastTick = Now();
    m_arrivalTimes = {m_lastTick};

    // 314 is itself in the group, so the test comes down to this model without a request socket.
    // The other models go straight to ContinueConnect.
    if (IsMpeg4Group(m_model) && m_model == 314 && !m_requestSocket) {
        QString host = m_host;
        int port = 2121;
        if (ReadNumber("useport", 0, QStringLiteral("PTZ")) != 0) {
            const QString alt = ReadText("altip", QStringLiteral(":80"), QStringLiteral("PTZ"));
            const qsizetype colon = alt.indexOf(u':');
            // ":80" gives port 80 and keeps the main host. The part before the colon replaces the
            // host when it has a dot after its first character; a text without a colon changes
            // neither host nor port.
            if (colon >= 0) {
                port = alt.mid(colon + 1).toInt();
                const QString before = alt.left(colon).trimmed();
                if (before.indexOf(u'.', 1) > 0)
                    host = before;
            }
        }
        // For this model m_credentials is sent as the text of the request itself.
        StartRequestSocket(m_credentials, host, port);
        // The request goes out through this thread's loop: continue once it
        // did, or after the wait, without blocking the thread.
        m_waiting = true;
        // The timer ticks every 100 ms and compares with the clock, so the wait may run slightly
        // over. The sent handler and the timer can both fire; the first one clears m_waiting and
        // the second finds nothing to do.
        m_waitDeadline = m_services.clock->NowMs() + kRequestSocketWaitMs;
        m_requestSocket->SetSentHandler([this] { ContinueConnect(); });
        if (!m_waitTimer) {
            m_waitTimer = new QTimer;
            m_waitTimer->setInterval(100);
            QObject::connect(m_waitTimer, &QTimer::timeout, [this] {
                if (m_services.clock->NowMs() >= m_waitDeadline)
                    ContinueConnect();
            });
        }
        m_waitTimer->start();
        return;
    }
    // ContinueConnect returns at once unless this is set, so the direct path sets it too.
    m_waiting = true;
    ContinueConnect();
}

void CIpCamSocket::StartRequestSocketBytes(const QByteArray& request, const QString& host, int port)
{
    StartRequestSocket(QString(), host, port, &request);
}

// Replaces the request socket held so far. When `bytes` is given it is stored before the
// connection is started, so it is in place when the socket may send.
void CIpCamSocket::StartRequestSocket(
    const QString& request, const QString& host, int port, const QByteArray* bytes)
{
    m_requestSocket = std::make_unique<CRequestSocket>(request, *m_services.clock);
    if (bytes)
        m_requestSocket->StoreRequestBytes(*bytes);
    // The object stays in m_requestSocket even when Create fails, so OnConnect can still set its
    // sent handler and the deadline ends the wait.
    if (!m_requestSocket->Create())
        return;
    m_requestSocket->Connect(zk::ToAnsi(host).toStdString(), uint16_t(port));
    // The handler holds its own shared pointer to the link, so it can withdraw the entry whatever
    // has become of m_services. Per the factory, companions have no link and publish nothing.
    if (const std::shared_ptr<XServerLink>& link = m_services.link) {
        link->Publish(XServerLink::kRequest, *m_requestSocket);
        m_requestSocket->SetClosedHandler([link] { link->Withdraw(XServerLink::kRequest); });
    }
}

void CIpCamSocket::ContinueConnect()
{
    if (!m_waiting)
        return;
    m_waiting = false;
    if (m_waitTimer)
        m_waitTimer->stop();
    // The request socket lives on and may send again, for example keep-alives from OnSend. Those
    // must not come back here.
    if (m_requestSocket)
        m_requestSocket->SetSentHandler({});
    if (IsMpeg4Group(m_model)) {
        const QSize size = m_services.camera ? m_services.camera->FrameSize() : QSize(320, 240);
        // A decoder that does not open does not stop the connection: m_videoDecoder stays false
        // and the request is sent all the same. The branches that call OpenH264 do stop.
        m_videoDecoder = m_services.media->OpenVideoDecoder(13, size.width(), size.height());
        if (m_videoDecoder)
            m_services.media->CreateScaler(0);
    }
    Credentials c;
    c.user = ReadText("ipid", QStringLiteral("admin"));
    c.password = ReadText("ippw", QString());
    if (m_services.camera)
        c.secrets = ReadProtocolSecrets(m_services.camera->RegistryRoot());
    else
        c.secrets = ReadProtocolSecrets(QString());
    SendFirstRequest(c);
    zk::AsyncSocket::OnConnect(0);
}

// Callers return on false before they send anything, so the camera is not asked for a stream that
// has no decoder. The result of CreateScaler does not count towards the answer.
bool CIpCamSocket::OpenH264()
{
    const QSize size = m_services.camera ? m_services.camera->FrameSize() : QSize(320, 240);
    m_videoDecoder = m_services.media->OpenVideoDecoder(28, size.width(), size.height());
    if (!m_videoDecoder)
        return false;
    m_services.media->CreateScaler(0);
    return true;
}

// The lists are tested from top to bottom and the first match wins. A branch checks the
// credentials if it puts them into its message, gets its buffers and decoder, sends, and sets the
// m_state under which OnReceive will look up the handler for the answer. A new branch needs a
// registered handler for its state, or the answer is never read.
void CIpCamSocket::SendFirstRequest(const Credentials& c)
{
    const int m = m_model;
    const QString& path = m_path;
    const QString& cred = m_credentials;
    const QString hostPort = QStringLiteral("%1:%2").arg(m_host).arg(m_port);
    const auto defaultGet = [&] {
        return QStringLiteral(
            "GET %1 HTTP/1.0\r\nUser-Agent: ZorvKelm\r\nAuthorization: Basic %2\r\n\r\n")
            .arg(path, cred);
    };
    // True means the buffer is there. On false the state has already been set, so callers just
    // return: 5 for 226 and the state 6 models, 0 for the rest.
    const auto needsAssembly = [&] {
        if (zk::SizeUnfilled(m_assembly, size_t(kAssemblyBufferBytes)))
            return true;
        m_state = (m == 226 || IsState6(m)) ? 5 : 0;
        return false;
    };
    const auto audioIfOn = [&] {
        if (m_audioOn)
            zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
    };
    // The audio buffer is made only when audio is on and G726InitForRate returns 0 for the rate.
    // Otherwise the request still goes out, just without it.
    const auto g726IfAudio = [&](int rate) {
        if (m_audioOn && G726InitForRate(rate, m_g726) == 0) {
            zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        }
    };
    // True means stop: the error has been reported and the state is 0.
    const auto refuseLineBreaks = [&] {
        if (c.Usable())
            return false;
        SetError(kTopBit, QStringLiteral("Check port,user,password"));
        m_state = 0;
        return true;
    };
    // Encodes the ANSI bytes, so the code page decides what goes into the header. User "a" and
    // password "b" become "a:b" and then "YTpi".
    const auto basicOf = [&](const QString& user, const QString& password) {
        return QString::fromLatin1(zk::ToAnsi(user + u':' + password).toBase64());
    };

    if (m == 1) {
        QString request;
        if (m_device == 21) {
            // Content-Length counts bytes, so the parameters are converted before they are
            // measured; a two-byte character would make the text shorter than its body.
            const QByteArray body = zk::ToAnsi(m_params);
            request = QStringLiteral(
                          "POST %1 HTTP/1.0\r\nAccept: */*\r\nUser-Agent: ZorvKelm\r\n"
                          "Host: %2\r\nAuthorization: Basic %3\r\nContent-Length: %4\r\n\r\n")
                          .arg(path, hostPort, cred)
                          .arg(body.size())
                + m_params;
        } else {
            request
                = QStringLiteral("GET %1 HTTP/1.1\r\nAccept: */*\r\nUser-Agent: ZorvKelm\r\n"
                                 "Host: %2\r\nAuthorization: Basic %3\r\nConnection: Keep-Alive\r\n"
                                 "Cache-Control: no-cache\r\n")
                      .arg(JoinQuery(path, m_params), hostPort, cred);
            const QString cookie = ReadText("ip_cookie", QString());
            if (!cookie.isEmpty())
                request += QStringLiteral("Cookie: ") + cookie + QStringLiteral("\r\n");
            request += QStringLiteral("\r\n");
        }
        // The leading tests use m_device: model 1 serves many devices, and two of them start in
        // state -4 instead of -3.
        m_state = In(m_device, {78, 172}) ? -4 : -3;
        // Kept because OnSend sends it again in state -4 for devices 70, 100 and 157.
        m_savedRequest = request;
        if (m_device == 28)
            zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        SendText(request);
    } else if (In(m, {11, 110, 132, 225})) {
        SendBytes(AragornInitPacket(cred));
        m_state = 7;
    } else if (IsState6(m)) {
        if (!needsAssembly())
            return;
        SendText(QStringLiteral("GET %1 HTTP/1.1\r\nUser-Agent: user\r\nAuthorization: Basic %2\r\n"
                                "Host: %3\r\nCache-Control: no-cache\r\n\r\n")
                     .arg(path, cred, hostPort));
        m_state = 6;
    } else if (In(m, {29, 79})) {
        if (refuseLineBreaks())
            return;
        // Two fields of 16 bytes, the user at 0 and the password at 16. Longer texts are cut; a
        // user name of exactly 16 characters runs straight into the password.
        Packet p(32);
        p.PutLow8(0, c.user, 16);
        p.PutLow8(16, c.password, 16);
        SendBytes(p.Bytes());
        m_state = 9;
    } else if (In(m, {31, 159, 160})) {
        if (refuseLineBreaks())
            return;
        SendText(
            QStringLiteral("GET /cgi-bin/Stream?Video?Acc=%1?Pwd=%2?webcamPWD=%3\r\n\r\n")
                .arg(PercentEncode(c.user), PercentEncode(c.password), c.secrets.webcamPassword));
        m_state = 11;
    } else if (m == 32) {
        if (!needsAssembly())
            return;
        g726IfAudio(32000);
        const QByteArray body = zk::ToAnsi(QStringLiteral("cookie=") + m_sessionText);
        SendBytes(QByteArray("POST /goform/wv_get_video HTTP/1.1\r\nContent-Type: "
                             "app/x-www-form-urlencoded\r\nContent-Length: ")
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        m_state = 8;
    } else if (In(m, {34, 39, 55, 164, 144, 266})) {
        // 144 and 266 send no credentials, so they skip the line break check as well.
        if (m == 144 || m == 266) {
            SendText(QStringLiteral("GET /cgi-bin/Stream?Video\r\n\r\n"));
        } else {
            if (refuseLineBreaks())
                return;
            SendText(QStringLiteral(
                "GET /cgi-bin/Stream?Video Authorization: Basic %1?webcamPWD=%2\r\n\r\n")
                         .arg(basicOf(c.user, c.password), c.secrets.webcamPassword));
        }
        // The stream is cut by JPEG's own markers instead of a text boundary: a picture begins
        // with FF D8 FF and ends with FF D9. The explicit lengths keep one character for each
        // byte.
        m_boundary = QString::fromLatin1("\xFF\xD9", 2);
        m_startMarker = QString::fromLatin1("\xFF\xD8\xFF", 3);
        m_state = -4;
    } else if (m == 35) {
        SendBytes(MoLoginPacket());
        m_state = 129;
    } else if (In(m, {43, 76, 129, 92})) {
        if (refuseLineBreaks())
            return;
        Packet p(128);
        p.Put(0, c.user, 64, true);
        p.Put(64, c.password, 64, true);
        SendBytes(p.Bytes());
        // 43 goes to state 14 and 92 to state 92; 76 and 129 go to 17.
        m_state = m == 43 ? 14 : m == 92 ? 92 : 17;
    } else if (m == 44) {
        if (refuseLineBreaks())
            return;
        Packet p(120);
        p[3] = 1;
        // User and password share bytes 4 to 119, each with its zero.
        const int userBytes = p.Put(4, c.user, 58, true);
        // "admin" takes bytes 4 to 8 and its zero byte 9, so the password starts at 10 with a room
        // of 110. The longest user, 57 bytes, moves it to 62 and leaves 58.
        p.Put(4 + userBytes + 1, c.password, 120 - (4 + userBytes + 1), true);
        SendBytes(p.Bytes());
        m_state = 15;
    } else if (In(m, {48, 91, 102, 232, 311})) {
        // A request handed over by a reconnect goes out instead of the standard one. The factory
        // copies it from the server into m_pendingRequest when it makes the new connection.
        SendText(!m_pendingRequest.isEmpty()
                ? m_pendingRequest
                : QStringLiteral(
                    "GET %1 HTTP/1.1\r\nAccept: *.*\r\nUser-Agent: Default User Name\r\n\r\n")
                      .arg(path));
        m_state = 16;
    } else if (In(m, {49, 303})) {
        SendText(!m_pendingRequest.isEmpty()
                ? m_pendingRequest
                : QStringLiteral(
                    "GET %1 HTTP/1.1\r\nHost: %2\r\nConnection: Close\r\nCache-Control: "
                    "no-cache\r\nAuthorization: Basic %3\r\n\r\n")
                      .arg(path, hostPort, cred));
        m_state = 17;
    } else if (In(m, {50, 111, 124, 141, 97, 138, 240})) {
        const bool avtech = In(m, {50, 111, 124, 141});
        if (!avtech)
            g726IfAudio(32000);
        // The session cookie is m_boundary. In an RTSP tunnel the server uses it to match this
        // GET, which carries the answers, with the POST that carries the commands.
        SendText(QStringLiteral(
            "GET %1 HTTP/1.0\r\nUser-Agent: %2\r\nx-sessioncookie: %3\r\nAccept: "
            "application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n")
                     .arg(path,
                         avtech ? QStringLiteral(
                             "AVTECH Application (LIVE555 Streaming Media v2007.01.17)")
                                : QStringLiteral("CAM3 (LIVE555 Streaming Media v2007.11.17)"),
                         m_boundary));
        m_state = avtech ? 180 : 971;
    } else if (In(m, {51, 69, 158})) {
        if (!needsAssembly())
            return;
        // Formats 2 to 5 map to 16000, 24000, 32000 and 40000. With another format no audio buffer
        // is made here.
        if (m_audioOn && m_audioFormat >= 2 && m_audioFormat <= 5)
            g726IfAudio(m_audioFormat * 8000);
        const uint32_t interval = m_services.camera ? m_services.camera->IntervalHns() : 2000000;
        // The speed is added to the member and not to a local copy, so requests built from m_path
        // later on carry it too.
        m_path += QStringLiteral("?speed=%1").arg(FrameRate(interval));
        SendText(
            QStringLiteral("GET %1 HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Viewer\r\nHost: %2\r\n"
                           "Authorization: Basic %3\r\n\r\n")
                .arg(m_path, hostPort, cred));
        m_state = 69;
    } else if (m == 58) {
        if (!needsAssembly())
            return;
        SendText(QStringLiteral(
            "GET %1 HTTP/1.0\r\nUser-Agent: %2\r\nx-sessioncookie: %3\r\nAccept: "
            "application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n")
                     .arg(path, kBannerAgent, m_boundary));
        m_state = 581;
    } else if (In(m, {71, 1071})) {
        // The first character of a pending request is not sent for these models, so whoever stores
        // one has to put a character in front.
        SendText(!m_pendingRequest.isEmpty()
                ? m_pendingRequest.mid(1)
                : QStringLiteral("GET http://%1%2 HTTP/1.0\r\nAccept: */*\r\nUser-Agent: Apexx "
                                 "Player\r\nHost: %3\r\n\r\n")
                      .arg(hostPort, path, m_host));
        // The state has the same number as the model, 71 or 1071.
        m_state = m;
    } else if (In(m, {86, 113, 170, 145, 146, 175, 180, 189, 218, 259, 306, 310})) {
        if (In(m, {86, 113}))
            zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        SendText(
            QStringLiteral("GET %1 HTTP/1.0\r\nAuthorization: Basic %2\r\n\r\n").arg(path, cred));
        m_state = In(m, {86, 113}) ? 86 : m == 170 ? 170 : 17;
    } else if (In(m, {98, 112})) {
        SendBytes(QByteArray("0110\r\n"));
        m_state = 98;
    } else if (In(m, {109, 153, 169, 229})) {
        SendText(QStringLiteral(
            "GET %1 HTTP/1.1\r\nAccept: */*\r\nHost: %2\r\nUser-Agent: VA Zavivi Vizero\r\n"
            "Connection: Keep-Alive\r\nAuthorization: Basic %3\r\n\r\n")
                     .arg(path, hostPort, cred));
        m_state = 109;
    } else if (m == 117) {
        if (!needsAssembly())
            return;
        zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        SendText(
            QStringLiteral("DESCRIBE rtsp://%1%2 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
                           "User-Agent: WbRtspClient\r\n\r\n")
                .arg(hostPort, path));
        m_state = 1170;
    } else if (IsTunnel123(m)) {
        if (!needsAssembly())
            return;
        if (m == 165)
            zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        QString request
            = QStringLiteral("GET %1 HTTP/1.1\r\nx-sessioncookie: %2\r\nAccept: "
                             "application/x-rtsp-tunnelled\r\nUser-Agent: ZaruvAvizizIrOriz\r\n"
                             "Host: %3\r\nCache-Control: no-cache\r\n")
                  .arg(path, m_boundary, hostPort);
        // With empty credentials the header is left out altogether. The blank line that ends the
        // request is therefore added last.
        if (!cred.isEmpty())
            request += QStringLiteral("Authorization: Basic ") + cred + QStringLiteral("\r\n");
        SendText(request + QStringLiteral("\r\n"));
        m_state = 123;
    } else if (m == 131) {
        if (!needsAssembly())
            return;
        SendText(
            QStringLiteral("GET %1 HTTP/1.0\r\nHost: %2\r\nAccept: */*\r\nAccept-Language: *\r\n"
                           "Accept-Encoding: *\r\nAuthorization: Basic %3\r\nUser-Agent: Streaming "
                           "Sdk 1.0\r\n\r\n")
                .arg(path, hostPort, cred));
        m_state = 192;
    } else if (In(m, {143, 171})) {
        // Nothing is sent here. The write event asked for leads to OnSend, which builds the GET in
        // state 143; the event arrives through the loop, so setting the state on the next line is
        // early enough.
        AsyncSelect(zk::FD_WRITE);
        m_state = 143;
    } else if (m == 155) {
        const QString params = ReadText("ip_params", QString());
        const int channel = params.isEmpty() ? 1 : params.toInt();
        Packet p(12);
        p[2] = char(channel);
        p[4] = char(channel);
        SendBytes(p.Bytes());
        m_state = 17;
    } else if (m == 156) {
        if (refuseLineBreaks())
            return;
        // The user goes out as plain text and the password in Base64, separated by a blank and
        // without a line end.
        SendBytes(zk::ToAnsi(QStringLiteral("GET_VIDEO_START %1 ").arg(c.user))
            + zk::ToAnsi(c.password).toBase64());
        m_state = 156;
    } else if (m == 191) {
        zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        SendText(QStringLiteral(
            "GET %1 HTTP/1.1\r\nHost: %2\r\nConnection: Keep-Alive\r\nCache-Control: "
            "no-cache\r\nAuthorization: Basic %3\r\n\r\n")
                     .arg(path, hostPort, cred));
        m_state = 86;
    } else if (m == 194) {
        Packet p(56);
        p.Put(0, cred, 56, true);
        SendBytes(p.Bytes());
        m_state = 17;
    } else if (m == 226) {
        g726IfAudio(32000);
        if (!needsAssembly())
            return;
        SendText(QStringLiteral(
            "GET %1 HTTP/1.0\r\nUser-Agent: namida-1.0.1\r\nAuthorization: Basic %2\r\n\r\n")
                     .arg(path, cred));
        m_state = 226;
    } else if (In(m, {242, 304, 307, 345, 261, 350})) {
        // The decoder is opened first: if that fails, no request is sent and the state stays as
        // OnConnect left it.
        if (!OpenH264())
            return;
        SendText(defaultGet());
        m_state = m == 261 ? 261 : m == 350 ? 86 : 242;
    } else if (m == 250) {
        if (!OpenH264())
            return;
        if (!needsAssembly())
            return;
        zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        // Content-Length is a fixed 57 for the two lines after the blank one: 9 bytes for "Cseq:
        // 1" and 48 for the Transport line, line ends included. Changing either line means
        // changing the number.
        SendText(QStringLiteral(
            "GET http://%1/livestream/0?action=play&media=video_audio_data HTTP/1.1\r\n"
            "User-Agent: VA Zavivi Vizero\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n"
            "Authorization: %2\r\nContent-Length: 57\r\n\r\nCseq: 1\r\n"
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                     .arg(hostPort, c.secrets.auth250));
        m_state = 250;
    } else if (m == 251) {
        if (refuseLineBreaks())
            return;
        Packet p(108);
        // The 11-byte token stands at 0 and again at 96, ending at 106 of 108. The text between
        // has bytes 32 to 95, its zero included, so a long user or password is cut before it can
        // reach the second token.
        const QByteArray token("qazbexumtor");
        p.PutBytes(0, token);
        p.Put(32, QStringLiteral("1.0.0.1;%1;%2;1;1;2").arg(c.user, c.password), 64, true);
        p.PutBytes(96, token);
        SendBytes(p.Bytes());
        m_state = 251;
    } else if (In(m, {288, 323, 333, 340, 358})) {
        if (refuseLineBreaks())
            return;
        if (!OpenH264())
            return;
        if (!needsAssembly())
            return;
        zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        // User and password are put in directly as the two words of the Authorization value,
        // without Base64. The body is the same 57 bytes as for model 250.
        SendText(QStringLiteral(
            "GET %1 HTTP/1.1\r\nUser-Agent: VA Zavivi Vizero\r\nConnection: Keep-Alive\r\n"
            "Cache-Control: no-cache\r\nAuthorization: %2 %3\r\nContent-Length: 57\r\n\r\n"
            "Cseq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
                     .arg(path, c.user, c.password));
        m_state = 283;
    } else if (m == 353) {
        if (!OpenH264())
            return;
        audioIfOn();
        SendText(
            QStringLiteral("GET %1 HTTP/1.1\r\nAuthorization:Basic %2\r\n\r\n").arg(path, cred));
        m_state = 353;
    } else if (IsRtspDescribe(m)) {
        if (!needsAssembly())
            return;
        // Here the audio format alone decides about the buffer; m_audioOn is not asked.
        if (m_audioFormat >= 2)
            zk::SizeUnfilled(m_audio, size_t(kAudioBufferBytes));
        // CSeq comes from the counter that SendRtspSetParameter also uses, so the numbers keep
        // rising over the connection.
        QString request = QStringLiteral(
            "DESCRIBE rtsp://%1%2 RTSP/1.0\r\nCSeq: %3\r\nAccept: application/sdp\r\n"
            "User-Agent: ZaruvAvizizIrOriz\r\n")
                              .arg(hostPort, path)
                              .arg(m_cseq++);
        if (!cred.isEmpty())
            request += QStringLiteral("Authorization: Basic ") + cred + QStringLiteral("\r\n");
        SendText(request + QStringLiteral("\r\n"));
        m_state = 189;
    } else if (m == 1035) {
        // The audio decoder is tried only once its buffer exists. The login packet goes out
        // whether or not either succeeded.
        if (m_audioOn && zk::SizeUnfilled(m_audio, size_t(kMoAudioBufferBytes)))
            m_audioDecoder = m_services.media->OpenAudioDecoder(0x11004, 8000, 1);
        SendBytes(MoDataLoginPacket(m_connectionId));
        m_state = 139;
        AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
    } else if (m == 1111) {
        SendBytes(AragornStartPacket(m_sessionText));
        m_state = 1111;
    } else {
        SendText(defaultGet());
    }
}

// Returns the bytes read, 0 when there is nothing to do now (no room, no buffer, or no data
// waiting), and -1 after a lost connection. On -1 the error is reported and the state is 0, so a
// handler has to stop at once.
int CIpCamSocket::ReadInto(int fill, int maxRead)
{
    // One byte at the end of the buffer stays free, and a single read takes at most kMaxRead. A
    // fill level at or beyond the limit gives a room of 0, not a negative one.
    const int room = std::clamp(std::min(maxRead, kReceiveBufferBytes - 1 - fill), 0, kMaxRead);
    if (m_receive.empty() || room == 0)
        return 0;
    const int n = Receive(m_receive.data() + fill, room);
    if (n == zk::SOCKET_ERROR) {
        const int error = zk::WSAGetLastError();
        if (error == zk::WSAEWOULDBLOCK)
            return 0;
        SetError(kTopBit | uint32_t(error), zk::ConnectionLostText(m_host, m_port, error));
        ShutDown(2);
        m_state = 0;
        return -1;
    }
    return n;
}

void CIpCamSocket::PaceKeepAlive(uint32_t intervalMs)
{
    const uint32_t now = Now();
    // The tick moves when the keep-alive falls due, not when it is sent, so a late write event
    // does not shift the rhythm. OnSend clears m_keepAliveDue and sends what the state calls for.
    if (now - m_lastTick > intervalMs) {
        m_lastTick = now;
        m_keepAliveDue = true;
    }
    // The write event comes through the loop: reads before it must not take
    // the request for it back, or the keep-alive is lost.
    AsyncSelect(m_keepAliveDue ? zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE : zk::FD_READ | zk::FD_CLOSE);
}

void CIpCamSocket::OnReceive(int error)
{
    if (error != 0) {
        SetError(kTopBit | uint32_t(error), zk::ConnectionLostText(m_host, m_port, error));
        ShutDown(2);
        m_state = 0;
        return;
    }
    // The handler is copied under the lock and called after it is released. It may thus use
    // RegisterReceiveState or HasReceiveState itself, which would block on this mutex otherwise,
    // and a slow one does not hold up other cameras. A state without a handler leaves the data
    // unread.
    ReceiveState handler;
    {
        std::lock_guard lock(ReceiveStatesMutex());
        const auto it = ReceiveStates().find(m_state);
        if (it != ReceiveStates().end())
            handler = it->second;
    }
    if (handler)
        handler(*this);
}

// Builds one interleaved frame on channel 1: 4 bytes of header and 60 of RTCP. The RTCP length
// fields count 32-bit words minus one, so 7 stands for a receiver report of 32 bytes and 6 for a
// source description of 28.
QByteArray CIpCamSocket::RtcpKeepAlive174(uint32_t t)
{
    // The lowest byte of the time is dropped, so the value moves on every 256 ms: 0x01020304 is
    // sent as 00 01 02 03. It stands where a receiver report has the highest sequence number
    // received.
    const char t1 = char((t >> 8) & 0xFF), t2 = char((t >> 16) & 0xFF), t3 = char((t >> 24) & 0xFF);
    QByteArray b(64, '\0');
    const char head[] = {'$', 1, 0, 60,
        // receiver report
        char(0x81), char(201), 0, 7, char(0x80), 0, 0x4B, 0x3F, char(0x9F), char(0xA4), char(0xEC),
        char(0xD6), 0, 0, 0, 0, 0, t3, t2, t1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        // source description
        char(0x81), char(202), 0, 6, char(0x80), 0, 0x4B, 0x3F, 1, 15};
    // The head fills 46 bytes and the name 15. The three zeros left from the constructor end the
    // description and pad it to a full word.
    std::memcpy(b.data(), head, sizeof head);
    std::memcpy(b.data() + sizeof head, "zorvkelm-000000", 15);
    return b;
}

QByteArray CIpCamSocket::RtcpKeepAlive270(uint32_t t, bool audio)
{
    const char t1 = char((t >> 8) & 0xFF), t2 = char((t >> 16) & 0xFF), t3 = char((t >> 24) & 0xFF);
    // One frame of 32 bytes: 4 of header, an empty receiver report of 8 and a source description
    // of 20. The head takes 22 bytes and the name 9, which leaves one zero as the end mark.
    const auto image = [&](char channel, char ssrcFirst, const char(&sdesSsrc)[4]) {
        QByteArray b(32, '\0');
        const char head[]
            = {'$', channel, 0, 28, char(0x80), char(201), 0, 1, ssrcFirst, t3, t2, t1, char(0x81),
                char(202), 0, 4, sdesSsrc[0], sdesSsrc[1], sdesSsrc[2], sdesSsrc[3], 1, 9};
        std::memcpy(b.data(), head, sizeof head);
        std::memcpy(b.data() + sizeof head, "Tor-W3150", 9);
        return b;
    };
    // Video goes on channel 1; with audio a second frame for channel 3 follows, 64 bytes in one
    // send.
    QByteArray out = image(1, char(0x80), {char(0x80), 0, 0x11, 0x4E});
    if (audio)
        out += image(3, 0, {0, 0, 0x7B, 0x10});
    return out;
}

void CIpCamSocket::OnSend(int error)
{
    // Cleared before anything else, so the next PaceKeepAlive stops asking for write events until
    // the interval has passed again.
    m_keepAliveDue = false;
    // True means the paired protocols have dealt with the event, and the switch below must not
    // send as well.
    if (PairedOnSend(*this)) {
        zk::AsyncSocket::OnSend(error);
        return;
    }
    // After a send, the write event is switched off again. Branches that send nothing of their own
    // set `change` to false and leave the selection alone.
    long select = zk::FD_READ | zk::FD_CLOSE;
    bool change = true;
    // Taken and cleared in one step for all states, so a request that is due in one state does not
    // linger into another.
    const bool requestDue = std::exchange(m_requestDue, false);
    switch (m_state) {
    case 18:
    case 19:
    case 193:
        if (In(m_device, {174, 236})) {
            if (!m_audioOn)
                SendBytes(RtcpKeepAlive174(Now()));
        } else if (m_device == 258) {
            SendBytes(QByteArray("CMD keepalive CTP/1.0\r\n\r\n"));
        } else if (In(m_device, {270, 329})) {
            SendBytes(RtcpKeepAlive270(Now(), m_audioOn));
        } else if (In(m_device, {284, 302})) {
            const QString alive = QStringLiteral("CMD:ALIVE MCTP/1.0 CS\nEND\n");
            // The first keep-alive opens a separate connection to the same host and port; later
            // ones give that socket a new text to send.
            if (!m_requestSocket)
                StartRequestSocket(alive, m_host, m_port);
            else
                m_requestSocket->SetRequest(alive);
        } else if (!In(m_device, {346, 360})) {
            SendRequest(RtspKeepAliveRequest(*this));
        }
        // Devices 346 and 360 send nothing.
        break;
    case 98:
        // A write event may also come without a request being due, for instance after connecting.
        // Then nothing is sent and the events stay as they are.
        if (!requestDue) {
            change = false;
            break;
        }
        SendBytes(QByteArray("0110\r\n"));
        break;
    case 242:
    case 353:
        // The pacing runs, but nothing goes out.
        break;
    case 143: {
        QString path = m_path;
        // The clock value makes the address differ between requests.
        path.replace(QStringLiteral("{RND}"), QString::number(Now()));
        SendText(
            QStringLiteral("GET %1 HTTP/1.0\r\nAccept: */*\r\nUser-Agent: ZorvKelm\r\nHost: %2\r\n"
                           "Connection: Keep-Alive\r\nAuthorization: Basic %3\r\n\r\n")
                .arg(path, m_host, m_credentials));
        // Leaves state 143, so further write events do not send the GET again while the answer is
        // awaited.
        m_state = 1432;
        break;
    }
    case 152: {
        if (!requestDue) {
            change = false;
            break;
        }
        // The same 120-byte layout as the login packet of model 44, with 14 instead of 1 in byte 3
        // and no user or password.
        QByteArray packet(120, '\0');
        packet[3] = 14;
        SendBytes(packet);
        break;
    }
    case 156: {
        if (!requestDue) {
            change = false;
            break;
        }
        const QString params = ReadText("ip_params", QString());
        // An empty setting asks for number 0 here, whereas model 155 takes 1 for an empty one.
        SendBytes(QByteArray("GET_FRAME ")
            + QByteArray::number(params.isEmpty() ? 0 : params.toInt()) + " 0 0");
        break;
    }
    case -4:
        if (In(m_device, {70, 100, 157}))
            SendText(m_savedRequest);
        change = false;
        break;
    default:
        change = false;
        break;
    }
    if (change)
        AsyncSelect(select);
    zk::AsyncSocket::OnSend(error);
}

void CIpCamSocket::SendRtspSetParameter(const QString& text)
{
    // The body is converted first because Content-Length counts its bytes. The address always
    // names port 554, whatever m_port is.
    const QByteArray body = zk::ToAnsi(text);
    const QString request = QStringLiteral("SET_PARAMETER rtsp://%1:554%2 RTSP/1.0\r\nCSeq: %3\r\n"
                                           "User-Agent: Zorv Kelm\r\nContent-Length: %4\r\n"
                                           "Content-Type: text/parameters\r\n\r\n")
                                .arg(m_host, m_path)
                                .arg(m_cseq++)
                                .arg(body.size());
    // Header and body are joined, so that in a tunnel they are queued as one command.
    SendRequestBytes(zk::ToAnsi(request) + body);
}

// Without a tunnel the bytes go out on this socket; with one, they are queued on the POST
// connection, since this socket carries the GET.
void CIpCamSocket::SendRequestBytes(const QByteArray& bytes)
{
    if (!m_post) {
        SendBytes(bytes);
        return;
    }
    if (m_post->Ended()) {
        // The server closed the POST: a new one with the same header and
        // cookie takes over what was not sent.
        auto old = std::move(m_post);
        // OpenTunnelPost overwrites m_post, so the old socket was moved out above to keep its
        // header and queue readable. Its commands are queued before the new one, which preserves
        // their order. If opening fails, TunnelFailed has reported it and the commands are
        // dropped.
        if (!OpenTunnelPost(old->Header(), {}))
            return;
        for (const QByteArray& pending : old->Pending())
            m_post->QueueCommand(pending);
    }
    m_post->QueueCommand(bytes);
}

bool CIpCamSocket::OpenTunnelPost(const QByteArray& header, const QByteArray& firstCommand)
{
    m_post = std::make_unique<CRtspTunnelPostSocket>(header, firstCommand, *m_services.clock);
    // Connecting can fail in two ways: at once, which the result below reports, or later through
    // this handler. Both end in TunnelFailed.
    m_post->SetConnectFailedHandler([this](int) { TunnelFailed(); });
    if (m_post->Open(zk::ToAnsi(m_host).toStdString(), uint16_t(m_port)))
        return true;
    TunnelFailed();
    return false;
}

// Losing the POST also ends the GET side, since no command could reach the camera any more.
void CIpCamSocket::TunnelFailed()
{
    SetError(kTopBit, QStringLiteral("Failed to connect"));
    ShutDown(2);
    m_state = 0;
    m_fillB = 0;
}

// The sender carries a plain pointer and does not keep the socket alive. The const_cast is needed
// because sending changes the socket, while asking for a sender does not.
IpCamRtspSender CIpCamSocket::RtspSender() const
{
    IpCamRtspSender sender;
    sender.m_poster = GetPoster();
    sender.m_target = const_cast<CIpCamSocket*>(this);
    return sender;
}

// Runs from OnClose and again from the destructor, so each pointer is tested and emptied.
// m_waiting goes first: a late call of ContinueConnect then returns at once.
void CIpCamSocket::Reset()
{
    m_waiting = false;
    if (m_waitTimer)
        m_waitTimer->stop();
    m_g726 = {};
    if (m_services.media)
        m_services.media->CloseDecoders();
    m_videoDecoder = false;
    m_audioDecoder = false;
    if (m_requestSocket) {
        // The entry is withdrawn before the socket closes, so no other user of the link picks up a
        // socket that is about to go away.
        if (m_services.link)
            m_services.link->Withdraw(XServerLink::kRequest);
        m_requestSocket->Close();
        m_requestSocket.reset();
    }
    if (m_post) {
        m_post->ShutDown(2);
        m_post->Close();
        m_post.reset();
    }
    m_audio = {};
    m_assembly = {};
    // With this buffer empty, ReadInto returns 0 without touching the socket.
    m_receive = {};
    m_receiveExtra.reset();
    m_rtsp.reset();
    m_fillA = 0;
    m_fillB = 0;
    m_state = 0;
}

void CIpCamSocket::OnClose(int error)
{
    Reset();
    m_closed = true;
    zk::AsyncSocket::OnClose(error);
}

// One create function serves all the families; the role and the plan in the request make the
// difference. The receive states are registered before the families, so a connection the factory
// makes for them finds its handlers in place.
void RegisterIpCamFamilies(ConnectionFactory& factory)
{
    const auto create = [](const ConnectionRequest& r,
                            zk::HRESULT& error) -> std::unique_ptr<INetworkConnection> {
        const XServerServices& services = r.server.Services();
        IpCamServices sv {services.camera, services.clock, {}, services.handOff};
        sv.media = MakeCodecLayerMedia(services.pictures);
        if (r.role == ConnectionRole::Main)
            sv.link = r.server.Link();
        sv.companions = r.server.Companions();
        CXServer* server = &r.server;
        // The request is stored before the reconnect is asked for, because the new connection
        // takes it from the server. The lambda holds a plain pointer to the server.
        sv.reconnect = [server](const QString& request) {
            server->SetPendingRequest(request);
            server->RequestReconnect();
            server->PostThreadMessage(kReconnectMessage);
        };
        const ConnectionPlan& plan = r.plan;
        std::unique_ptr<CIpCamSocket> socket;
        if (r.role == ConnectionRole::Main) {
            socket = std::make_unique<CIpCamSocket>(sv, r.model, plan.boundary, plan.path,
                plan.credentials, plan.params, plan.startMarker);
        } else {
            socket = std::make_unique<CIpCamSocket>(sv, plan.host, r.model);
        }
        // Set for both roles after construction, because the main constructor takes no host and
        // neither takes a port.
        socket->m_host = plan.host;
        socket->m_port = plan.port;
        socket->m_pendingRequest = r.pendingRequest;
        socket->m_sessionText = r.sessionText;
        if (r.role == ConnectionRole::AudioCompanion) {
            // Its datagram socket is made once the video companion's stream
            // runs.
            socket->m_state = 1112;
            return socket;
        }
        // A companion asks for no notification until its protocol connects
        // it: an unconnected stream socket reads as hung up.
        if (!socket->Create(0, SOCK_STREAM,
                r.role == ConnectionRole::Companion ? 0 : zk::FD_ALL_EVENTS)) {
            error = zk::HRESULT(zk::WSAGetLastError());
            return nullptr;
        }
        if (r.role == ConnectionRole::Companion) {
            // The main connection's protocol connects it when the camera has
            // said where.
            if (r.model == 1111) {
                socket->SetKeepAlive(true);
                socket->SetDontLinger(true);
            }
            return socket;
        }
        if (plan.dontLinger)
            socket->SetDontLinger(true);
        // The connect is asynchronous: WSAEWOULDBLOCK means it is under way, and the outcome
        // reaches OnConnect. Any other error gives up the socket here.
        if (!socket->Connect(zk::ToAnsi(plan.host).toStdString(), uint16_t(plan.port))
            && zk::WSAGetLastError() != zk::WSAEWOULDBLOCK) {
            error = zk::HRESULT(zk::WSAGetLastError());
            return nullptr;
        }
        return socket;
    };
    RegisterMjpegReceiveStates();
    RegisterRtspReceiveStates();
    RegisterRtspTunnelStates();
    RegisterPairedReceiveStates();
    RegisterVendorHttpStates();
    RegisterVendorBinaryStates();
    for (ConnectionFamily family : {ConnectionFamily::FixedStreamPage, ConnectionFamily::CookieLoginVideo,
             ConnectionFamily::CookieLoginWeb, ConnectionFamily::RandomCookie22,
             ConnectionFamily::RandomCookie23, ConnectionFamily::UserIdPage,
             ConnectionFamily::DirectVideoPort, ConnectionFamily::DirectWebPort,
             ConnectionFamily::ConfiguredBoundary, ConnectionFamily::Generic})
        factory.Register(family, create);
    factory.Register(ConnectionFamily::Paired, create);
}
