/*
 * Answers DDE transactions in two steps. DdeCallback first has ParseDdeTransaction turn the raw
 * bytes into a DdeAction without touching the application, then carries that action out. Camera
 * actions look the camera up by name and work through the registry, the camera dispatch and window
 * timers; signal actions read or write the shared status block; macros go to the registry. A
 * transaction that can't be understood becomes an action of kind None and changes nothing.
 */
#include "app/DdeCommands.h"

#include "app/CameraCommandAccess.h"
#include "app/GoTime.h"
#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <utility>

namespace {

constexpr unsigned kSnapshotCommand = 58473;
constexpr int kSignalRedBitmap = 170;
constexpr int kSignalGreenBitmap = 172;
constexpr int kSignalYellowBitmap = 227;

// The bytes up to the first zero.
QByteArray UpToZero(const QByteArray& bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

// The first `maxBytes` bytes as UTF-8 text, cut at a whole character: a
// sequence the cut splits is left out.
QString EightBitText(const QByteArray& data, int maxBytes)
{
    QByteArray bytes = UpToZero(data.left(maxBytes));
    // Repair is needed only when the limit really cut the text. A zero byte found earlier leaves
    // fewer than maxBytes bytes, and then the end is the sender's own.
    if (data.size() > maxBytes && bytes.size() == maxBytes) {
        // Step back over the continuation bytes of a cut sequence and its lead.
        qsizetype end = bytes.size();
        // With a limit of 127 and a three-byte character starting at index 125, i steps back from
        // 126 to 125, the lead asks for 3 bytes but only 2 are there, and the text is cut to 125
        // bytes. A complete character at the end stays.
        qsizetype i = end - 1;
        while (i > 0 && (uchar(bytes[i]) & 0xC0) == 0x80)
            --i;
        const uchar lead = uchar(bytes[i]);
        const int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (lead >= 0x80 && end - i < need)
            bytes.truncate(i);
    }
    return QString::fromUtf8(bytes);
}

// The first `maxBytes` bytes as UTF-16LE text up to its first zero character.
QString UnicodeText(const QByteArray& data, int maxBytes)
{
    const QByteArray bytes = data.left(maxBytes);
    QString text;
    // An odd last byte is ignored, since a character needs two. The 128-byte limit of macro pokes
    // thus allows 64 UTF-16 units.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t c = char16_t(uchar(bytes[i]) | uchar(bytes[i + 1]) << 8);
        if (c == 0)
            break;
        text.append(QChar(c));
    }
    return text;
}

std::optional<DdeCameraVerb> VerbOf(const QString& verb)
{
    static const std::array<std::pair<const char*, DdeCameraVerb>, 12> kVerbs {{
        {"ptzpreset", DdeCameraVerb::PtzPreset},
        {"trigger", DdeCameraVerb::Trigger},
        {"snapshot", DdeCameraVerb::Snapshot},
        {"record", DdeCameraVerb::Record},
        {"recstart", DdeCameraVerb::RecStart},
        {"recstop", DdeCameraVerb::RecStop},
        {"reset", DdeCameraVerb::Reset},
        {"enable", DdeCameraVerb::Enable},
        {"disable", DdeCameraVerb::Disable},
        {"alerts", DdeCameraVerb::Alerts},
        {"schedule", DdeCameraVerb::Schedule},
        {"profile", DdeCameraVerb::Profile},
    }};
    // The whole word has to match apart from case; blanks around it are not trimmed, so "record "
    // is no verb.
    for (const auto& [name, value] : kVerbs) {
        if (verb.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

} // namespace

int DdeNumber(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    // The 64-bit value is pinned just above INT32_MAX once it gets there, so further digits can't
    // overflow it. "99999999999" ends as 2147483647, and "-2147483648" is still exact because the
    // pinned value is 2147483648 before the sign is applied.
    int64_t value = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        value = value * 10 + (text[i++].unicode() - u'0');
        if (value > INT32_MAX)
            value = int64_t(INT32_MAX) + 1; // stays out of range, whatever follows
    }
    if (negative)
        value = -value;
    // Out of range saturates, as strtol does.
    return int(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

DdeAction ParseDdeTransaction(zk::DdeOp op, const QByteArray& topicBytes,
    const QByteArray& itemBytes, uint32_t format, const QByteArray& data)
{
    DdeAction action;
    if (op == zk::DdeOp::Connect) {
        action.kind = DdeAction::Kind::Accept;
        return action;
    }
    // Other operations get the default action, whose kind is None.
    if (op != zk::DdeOp::Request && op != zk::DdeOp::Poke)
        return action;

    // Topic and item are compared exactly, case included, after the cut at the first zero.
    const QByteArray topic = UpToZero(topicBytes.left(kDdeMaxNameBytes));
    const QByteArray item = UpToZero(itemBytes.left(kDdeMaxNameBytes));
    const bool request = op == zk::DdeOp::Request;

    if (topic == "camera") {
        // Reads the full item bytes again instead of `item`, because a camera name may be longer
        // than the 79 bytes kept there.
        action.camera = QString::fromUtf8(UpToZero(itemBytes)).left(kDdeMaxCameraNameChars);
        if (request) {
            action.kind = DdeAction::Kind::RequestCamera;
            return action;
        }
        const QString text = EightBitText(data, kDdeMaxPokeTextBytes);
        // The first "=" splits verb and value: "profile=3" gives the verb "profile" and the value
        // "3", while "ptzpreset=a=b" keeps "a=b" as the value. Without "=" the whole text is the
        // verb and the value is empty.
        const qsizetype equals = text.indexOf(u'=');
        const std::optional<DdeCameraVerb> verb
            = VerbOf(equals < 0 ? text : text.left(equals));
        // Returns a fresh action so that the camera name already filled in does not leak into a
        // None result.
        if (!verb)
            return {};
        action.kind = DdeAction::Kind::CameraPoke;
        action.verb = *verb;
        action.value = equals < 0 ? QString() : text.mid(equals + 1);
        return action;
    }
    if (topic == "global" && item == "signal") {
        if (request) {
            action.kind = DdeAction::Kind::RequestSignal;
            return action;
        }
        // Text without a leading number reads as 0 and therefore selects signal 0.
        const int signal = DdeNumber(EightBitText(data, kDdeMaxPokeTextBytes));
        if (signal < 0 || signal > 2)
            return {};
        action.kind = DdeAction::Kind::SignalPoke;
        action.signal = signal;
        return action;
    }
    if (topic == "macro" && !request) {
        // The item is the macro number, 1 to 9. An item without leading digits reads as 0 and is
        // refused by the range check.
        const int macro = DdeNumber(QString::fromLatin1(item));
        if (macro < 1 || macro > 9)
            return {};
        action.kind = DdeAction::Kind::MacroPoke;
        action.macro = macro;
        // The clipboard format decides the decoding here alone; camera and signal pokes are read
        // as 8-bit text whatever their format.
        action.text = format == zk::kCfUnicodeText ? UnicodeText(data, kDdeMaxPokeUnicodeBytes)
                                                   : EightBitText(data, kDdeMaxPokeTextBytes);
        return action;
    }
    return action;
}

std::optional<DdeTimer> DdeVerbTimer(DdeCameraVerb verb)
{
    switch (verb) {
    case DdeCameraVerb::PtzPreset:
        return DdeTimer {1000, 10};
    case DdeCameraVerb::Trigger:
        return DdeTimer {103, 1};
    case DdeCameraVerb::Record:
        return DdeTimer {100, 1};
    case DdeCameraVerb::RecStart:
        return DdeTimer {101, 1};
    case DdeCameraVerb::RecStop:
        return DdeTimer {102, 1};
    case DdeCameraVerb::Reset:
    case DdeCameraVerb::Enable:
    case DdeCameraVerb::Disable:
        return DdeTimer {777, 250};
    case DdeCameraVerb::Snapshot:
    case DdeCameraVerb::Alerts:
    case DdeCameraVerb::Schedule:
    case DdeCameraVerb::Profile:
        break;
    }
    return std::nullopt;
}

// The explicit length 2 keeps the terminating zero as part of the answer.
QByteArray DdeSignalText(bool paused, uint32_t goTimeMs)
{
    if (!paused)
        return QByteArray("1", 2);
    return goTimeMs > 0 ? QByteArray("2", 2) : QByteArray("0", 2);
}

namespace {

// The last camera of the layout's list whose name is `name` ignoring case.
CCameraWnd* FindCamera(CZorvKelmApp& app, const QString& name)
{
    // A found camera also proves that m_cameraDispatch is set, which the callers rely on when they
    // use it unchecked. Walking backwards makes the last of several cameras with the same name
    // win.
    IMainFrame* frame = GetMainFrame();
    ICameraDispatch* dispatch = app.m_cameraDispatch;
    if (!frame || !dispatch)
        return nullptr;
    const std::vector<CCameraWnd*>& cameras = frame->Layout().CameraList();
    for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
        if (*it && dispatch->Name(**it).compare(name, Qt::CaseInsensitive) == 0)
            return *it;
    }
    return nullptr;
}

// Applies a verb in two stages: the switch stores settings or calls the dispatch, then the verb's
// timer, if it has one, is armed. Settings are written first so that they are in place before the
// timer can fire.
bool RunCameraVerb(CZorvKelmApp& app, CCameraWnd& camera, const DdeAction& action)
{
    ICameraDispatch& dispatch = *app.m_cameraDispatch;
    const QString& root = app.m_registryRoot;
    const QString key = dispatch.KeyPath(camera);
    const QString motionKey = key + QStringLiteral("\\Motion");
    switch (action.verb) {
    case DdeCameraVerb::PtzPreset:
        // SetRegString takes the value before the value name, the reverse of SetRegDword below.
        SetRegString(root, key, action.value, QStringLiteral("ddepreset"));
        break;
    case DdeCameraVerb::Enable:
    case DdeCameraVerb::Disable:
        SetRegDword(root, key, QStringLiteral("enabled"),
            action.verb == DdeCameraVerb::Enable ? 1 : 0);
        break;
    case DdeCameraVerb::Snapshot:
        dispatch.OnCommand(camera, kSnapshotCommand);
        break;
    case DdeCameraVerb::Alerts: {
        // The stored flag is the opposite of the poked number: "alerts=0" sets noalerts to 1,
        // "alerts=1" sets it to 0. A missing value counts as 0.
        const bool noAlerts = DdeNumber(action.value) == 0;
        dispatch.SetNoAlerts(camera, noAlerts);
        SetRegDword(root, motionKey, QStringLiteral("noalerts"), noAlerts ? 1 : 0);
        break;
    }
    case DdeCameraVerb::Schedule: {
        const bool enabled = DdeNumber(action.value) != 0;
        dispatch.SetScheduleEnabled(camera, enabled);
        SetRegDword(root, key, QStringLiteral("TimerEnabled"), enabled ? 1 : 0);
        break;
    }
    case DdeCameraVerb::Profile:
        // Choosing a profile also turns the schedule off, both in the running camera and in the
        // registry, so the two stay in step.
        SetRegDword(root, motionKey, QStringLiteral("defprofile"),
            zk::DWORD(DdeNumber(action.value)));
        dispatch.SetScheduleEnabled(camera, false);
        SetRegDword(root, key, QStringLiteral("TimerEnabled"), 0);
        break;
    // Trigger, the record verbs and Reset store nothing; their timer below is their whole effect.
    default:
        break;
    }
    if (const std::optional<DdeTimer> timer = DdeVerbTimer(action.verb))
        dispatch.ArmTimer(camera, timer->id, timer->ms);
    return true;
}

// Writes the state that DdeSignalText reads back: 0 is paused without a countdown, 1 is not
// paused, 2 is paused with one. Signal 2 reads back as "2" while the go time is above zero. Fails
// only without a status block; a missing main frame merely skips the picture.
bool SetSignal(CZorvKelmApp& app, int signal)
{
    SharedStatusBlock* block = app.m_pStatus;
    if (!block)
        return false;
    int bitmap = kSignalGreenBitmap;
    switch (signal) {
    case 0:
        StoreShared(block->paused, uint8_t(1));
        StoreShared(block->goTimeMs, uint32_t(0));
        bitmap = kSignalRedBitmap;
        break;
    case 1:
        StoreShared(block->paused, uint8_t(0));
        StoreShared(block->goTimeMs, uint32_t(0));
        break;
    default: {
        // The countdown the signal button starts, with its default.
        StoreShared(block->paused, uint8_t(1));
        StoreShared(block->goTimeMs, StoredGoTimeMs(app.m_registryRoot));
        bitmap = kSignalYellowBitmap;
        break;
    }
    }
    if (!app.serviceMode) {
        if (IMainFrame* frame = GetMainFrame())
            frame->SetSignalBitmap(bitmap);
    }
    return true;
}

} // namespace

zk::DdeReply DdeCallback(CZorvKelmApp& app, const zk::DdeTransaction& t)
{
    const DdeAction action = ParseDdeTransaction(t.op, t.topic, t.item, t.format, t.data);
    zk::DdeReply reply;
    switch (action.kind) {
    case DdeAction::Kind::None:
        break;
    case DdeAction::Kind::Accept:
        reply.result = 1;
        break;
    case DdeAction::Kind::RequestCamera:
        if (CCameraWnd* camera = FindCamera(app, action.camera)) {
            // A missing key or value reads as 0, so the camera is reported as disabled;
            // ExistingOnly asks for a key that is already there.
            const bool enabled = GetRegDword(app.m_registryRoot,
                                     app.m_cameraDispatch->KeyPath(*camera),
                                     QStringLiteral("enabled"), 0, KeyOpen::ExistingOnly)
                != 0;
            reply.result = 1;
            // The lengths count the terminating zero: 7 + 1 and 8 + 1 bytes.
            reply.data = enabled ? QByteArray("Enabled", 8) : QByteArray("Disabled", 9);
        }
        break;
    case DdeAction::Kind::RequestSignal:
        if (const SharedStatusBlock* block = app.m_pStatus) {
            reply.result = 1;
            reply.data = DdeSignalText(LoadShared(block->paused) != 0, LoadShared(block->goTimeMs));
        }
        break;
    case DdeAction::Kind::CameraPoke:
        // An unknown camera leaves the reply as it was created, without the acknowledgement.
        if (CCameraWnd* camera = FindCamera(app, action.camera))
            reply.result = RunCameraVerb(app, *camera, action) ? zk::kDdeFack : 0;
        break;
    case DdeAction::Kind::SignalPoke:
        reply.result = SetSignal(app, action.signal) ? zk::kDdeFack : 0;
        break;
    case DdeAction::Kind::MacroPoke:
        // The first percent sign is kept and "%1" is replaced, so macro 3 is stored under the name
        // "%3".
        reply.result = SetRegString(app.m_registryRoot, QStringLiteral("macros"), action.text,
                           QStringLiteral("%%1").arg(action.macro))
            ? zk::kDdeFack
            : 0;
        break;
    }
    return reply;
}
