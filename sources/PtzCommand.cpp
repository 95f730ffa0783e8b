/*
 * Turns a PTZ command into a camera action. PtzEntry decides whether a command is handled here or
 * posted as a text line, and PtzText turns the "(null)" of such a line back into a missing text.
 * PtzDispatcher::Command then reads the settings, applies axis reversal, resolves press and
 * release, lets the registered protocol build or send, and passes a non-empty request path to
 * HTTP. The pending command and the protocol's stop text, kept between calls, decide whether the
 * next command becomes a stop.
 */
#include "sources/PtzCommand.h"

#include "app/CommandMailslot.h"
#include "app/HttpClient.h"
#include "app/RegistryHelpers.h"

#include <array>

namespace {

constexpr uint32_t kReplyBytes = 2047;
const QString kNullText = QStringLiteral("(null)");

// Adapts the shared client to the protocol interface: an empty body or header string is passed on
// as absent, and the reply is read into a local buffer and dropped.
class CurlPtzHttp final : public IPtzHttp {
public:
    explicit CurlPtzHttp(std::shared_ptr<CHttpClient> client)
        : m_client(std::move(client))
    {
    }
    zk::HRESULT Connect(
        const QString& host, uint16_t port, const QString& user, const QString& password) override
    {
        return m_client->Connect(host, port, user, password);
    }
    zk::HRESULT Request(const QString& path, const QString& body, const QString& headers) override
    {
        std::array<char, kReplyBytes> reply {};
        std::size_t length = 0;
        return m_client->Request(path, body.isEmpty() ? std::nullopt : std::optional<QString>(body),
            reply, length, headers.isEmpty() ? std::nullopt : std::optional<QString>(headers));
    }

private:
    std::shared_ptr<CHttpClient> m_client;
};

// A WinINet error, except the invalid server response a camera's odd answer
// gives.
bool IsSendFailure(zk::HRESULT result)
{
    // Results outside 10000 to 12999 count as sent, so a camera's malformed answer does not keep
    // Command from arming the stop timer.
    return result >= 10000 && result <= 12999 && result != ERROR_HTTP_INVALID_SERVER_RESPONSE;
}

// The path as it may be logged: its query carries credentials on some
// cameras.
QString LoggedPath(const QString& path)
{
    // "/ptz?user=a&pwd=b" is logged as "/ptz".
    const qsizetype query = path.indexOf(u'?');
    return query < 0 ? path : path.left(query);
}

} // namespace

std::shared_ptr<IPtzHttp> MakePtzHttp(std::shared_ptr<CHttpClient> client)
{
    return std::make_shared<CurlPtzHttp>(std::move(client));
}

// True means the caller should carry on with the command itself. In console mode the result is
// false even after a successful post.
bool PtzEntry(const PtzEntryState& state, int command, const std::optional<QString>& text,
    const std::function<void(const QString&)>& post)
{
    if (!state.live)
        return false;
    if (state.console) {
        // The multi-argument arg replaces all markers in one pass, so a "%1" inside the name or
        // text is left as it is.
        const QString line
            = QStringLiteral("ptz:%1:%2:%3")
                  .arg(state.name, QString::number(command), text.value_or(kNullText));
        // Counts UTF-16 bytes with the terminating null: 10 characters need 22. A line that does
        // not stay below the limit is dropped.
        if ((line.size() + 1) * 2 < kMaxCommandBytes)
            post(line);
        return false;
    }
    return state.enabled;
}

// An empty but non-null string remains a text; the difference matters because Command treats a
// missing text as a press.
std::optional<QString> PtzText(const QString& text)
{
    if (text.isNull() || text == kNullText)
        return std::nullopt;
    return text;
}

PtzDispatcher::PtzDispatcher(
    IPtzCamera& camera, int protocol, PtzProtocolTable& table, PtzPadPosition& pad)
    : m_camera(camera)
    , m_protocol(protocol)
    , m_table(table)
    , m_pad(pad)
{
}

PtzSettings PtzDispatcher::ReadSettings(int command, uint32_t& holdOffMs) const
{
    const QString root = m_camera.RegistryRoot();
    const QString key = m_camera.KeyPath();
    const QString ptzKey = key + QStringLiteral("\\PTZ");
    PtzSettings s;
    // The root and key are captured by value, so both readers still work after this function
    // returns.
    s.text = [root, ptzKey](const QString& name, const QString& fallback) {
        return GetRegString(root, ptzKey, name, fallback);
    };
    s.number = [root, ptzKey](const QString& name, uint32_t fallback) {
        return uint32_t(GetRegDword(root, ptzKey, name, fallback));
    };
    s.host = GetRegString(root, key, QStringLiteral("ip"), QString());
    s.port = uint16_t(GetRegDword(root, key, QStringLiteral("ip_port"), 80));
    s.user = GetRegString(root, key, QStringLiteral("ipid"), QStringLiteral("admin"));
    s.password = GetRegString(root, key, QStringLiteral("ippw"), QString());
    s.params = GetRegString(root, key, QStringLiteral("ip_params"), QString());
    s.cookie = GetRegString(root, key, QStringLiteral("ip_cookie"), QString());
    s.path = GetRegString(root, key, QStringLiteral("ip_path"), QStringLiteral("/jpg/image.jpg"));
    s.webcamPassword = GetRegString(root, QStringLiteral("Protocols"), QStringLiteral("webcampwd"),
        QStringLiteral("MainTicket71352"), KeyOpen::ExistingOnly);
    // The preset hold-off is stored in seconds: the default 10 becomes 10000 ms.
    holdOffMs = command == ptz::kPreset ? s.number(QStringLiteral("presettime"), 10) * 1000
                                        : kDefaultHoldOffMs;
    // Runs after host and port are read, since it works on those values.
    if (s.number(QStringLiteral("useport"), 0) != 0)
        ApplyAltAddress(s.text(QStringLiteral("altip"), QStringLiteral(":80")), s.host, s.port);
    return s;
}

// Direction commands are swapped, while kMove mirrors the shared pad position instead. The two
// axes are independent, so both may apply to one kMove.
void PtzDispatcher::Reverse(int& command, const PtzSettings& settings)
{
    if (settings.number(QStringLiteral("revh"), 0) != 0) {
        if (command == ptz::kPanLeft || command == ptz::kPanRight)
            command = command == ptz::kPanLeft ? ptz::kPanRight : ptz::kPanLeft;
        else if (command == ptz::kMove)
            m_pad.MirrorHorizontal();
    }
    if (settings.number(QStringLiteral("revv"), 0) != 0) {
        if (command == ptz::kTiltUp || command == ptz::kTiltDown)
            command = command == ptz::kTiltUp ? ptz::kTiltDown : ptz::kTiltUp;
        else if (command == ptz::kMove)
            m_pad.MirrorVertical();
    }
}

// Treats the command after a pending one as its release. Returns false when the protocol has no
// stop text, which drops that command.
bool PtzDispatcher::PressAndRelease(int& command, std::optional<QString>& text)
{
    if (m_pending == 0)
        return true;
    const int pending = m_pending;
    // Cleared before the early return, so one press absorbs at most one following command.
    m_pending = 0;
    if (m_state.stopText.isEmpty())
        return false;
    zk::Clock& clock = m_camera.Clock();
    const uint32_t elapsed = zk::ElapsedMs(clock.NowMs32(), m_pendingTime);
    // The comparison also keeps the unsigned subtraction from wrapping when the gap has already
    // passed.
    if (elapsed < kReleaseGapMs)
        clock.Sleep(kReleaseGapMs - elapsed);
    // A repeat of the pending command becomes kMove with the stop text; a different command goes
    // out unchanged.
    if (command == pending) {
        command = ptz::kMove;
        text = m_state.stopText;
    }
    return true;
}

bool PtzDispatcher::Send(const PtzRequest& request, const PtzSettings& settings)
{
    IPtzHttp* http = m_camera.Http();
    // Nothing to send over HTTP counts as success, which covers protocols that act in their own
    // send function.
    if (request.path.isEmpty() || !http)
        return true;
    if (http->Connect(settings.host, settings.port, settings.user, settings.password) != zk::S_OK)
        return false;
    // Hold-off begins before the request, and is not requested when connecting fails.
    m_camera.HoldOff(request.holdOffMs);
    const zk::HRESULT result = http->Request(request.path, request.body, request.headers);
    if (!IsSendFailure(result))
        return true;
    m_camera.Log(QStringLiteral("PTZ %1: %2").arg(result).arg(LoggedPath(request.path)), 1);
    return false;
}

void PtzDispatcher::Command(int command, std::optional<QString> text)
{
    PtzRequest request;
    const PtzSettings settings = ReadSettings(command, request.holdOffMs);
    // Must precede PressAndRelease: the pending command is stored in its reversed form, so the
    // release has to be reversed before they are compared.
    Reverse(command, settings);
    if (!PressAndRelease(command, text))
        return;
    if (text && *text == kNullText)
        text.reset();

    // Filled after the steps above, so it carries the mirrored pad, the possibly replaced command
    // and a time taken after any release wait.
    PtzCall call;
    call.command = command;
    call.text = text;
    call.frameSize = m_camera.FrameSize();
    call.pad = m_pad.Get();
    call.settings = settings;
    call.nowMs = m_camera.Clock().NowMs32();
    if (const std::optional<PtzProtocol> protocol = m_table.Find(m_protocol)) {
        // Build runs first so that send sees the finished request.
        if (protocol->build)
            protocol->build(call, m_state, request);
        if (protocol->send)
            protocol->send(m_camera, call, m_state, request);
    }
    const bool sent = Send(request, settings);

    // A command without text is a press and becomes pending even if sending failed. One with text
    // becomes pending as kMove, with the timer armed, only if it was sent and a stop text exists.
    if (!text) {
        m_pending = command;
        m_pendingTime = m_camera.Clock().NowMs32();
    } else if (sent && !m_state.stopText.isEmpty()) {
        m_pending = ptz::kMove;
        m_camera.ArmStopTimer(request.delayMs);
    }
}

// Repeats the kMove that Command left pending, so it passes through PressAndRelease as a release.
void PtzDispatcher::AutoStop()
{
    Command(ptz::kMove, m_state.stopText);
}
