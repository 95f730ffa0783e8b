#include "remote/ClipRoutes.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraWnd.h"
#include "platform/paths/Paths.h"
#include "recording/ClipEntry.h"
#include "recording/ClipStream.h"
#include "remote/CameraWebSettings.h"
#include "remote/ClipRules.h"
#include "remote/LiveEncodedStreams.h"
#include "remote/LiveRoutes.h"
#include "remote/LiveStream.h"
#include "remote/PageRules.h"
#include "remote/PictureWork.h"
#include "remote/RemoteConnection.h"
#include "remote/WebConnection.h"

#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace zk::web {

namespace {

const QString kServerKey = QStringLiteral("server");
constexpr QByteArrayView kFrameStreamMagic("4.0.1\0", 6);

// Waits between reads of a frame that failed, and after a frame the
// connection did not take; playback wakes this long before a frame is due.
constexpr uint32_t kReadRetryMs = 20;
constexpr uint32_t kNotTakenMs = 16;
// The most pixels a thumbnail has: kThumbnailHeight rows, at most four times
// as wide. It takes the picture work's turn kept for small pictures.
constexpr uint64_t kThumbnailPixels = 4 * uint64_t(clip::kThumbnailHeight) * clip::kThumbnailHeight;

std::optional<int32_t> QueryNumber(const CWebConnection& connection, const char* name)
{
    const auto& query = connection.Request().query;
    const auto it = query.find(QString::fromLatin1(name));
    if (it == query.end())
        return std::nullopt;
    return ParseLong(it->second);
}

void AppendLe32(QByteArray& out, uint32_t n)
{
    const char bytes[4]
        = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
    out.append(bytes, 4);
}

void SendJpeg(CWebConnection& connection, const zk::live::JpegBytes& jpeg)
{
    connection.SetResponseStream(
        reinterpret_cast<const char*>(jpeg->data()), qsizetype(jpeg->size()), jpeg);
}

// The connection's record under "clip" in the layout's connection list, for
// its counters; none without a layout or room.
void RegisterClipConnection(CWebConnection& connection)
{
    ILayoutWnd* layout = LiveLayout(connection);
    if (!layout)
        return;
    zk::SemaphoreGuard guard(layout->CameraListSemaphore());
    CRemoteConnection* record = layout->RegisterConnection(connection.PeerAddress(), QStringLiteral("clip"));
    if (record)
        connection.Live().SetRecord(record);
}

// Ends a played clip that will not be sent.
void Unavailable(CWebConnection& connection)
{
    if (connection.ClipPlayback())
        connection.ClipPlayback()->Stop();
    const bool busy = connection.HasLive() && connection.Live().PictureBusy();
    if (connection.HasLive()) {
        connection.Live().Close();
        connection.Live().Detach();
    }
    connection.SetStreamType(kStreamNone);
    if (busy)
        connection.SendBusy(PictureWork::kRetryAfterSeconds);
    else
        connection.SendStatusOnly(503);
}

// A page is not found as a clip, and said so in the log at most once a
// minute whatever the clients ask.
void RefusePageAsClip(CWebConnection& connection)
{
    const ServerSettings& settings = connection.Settings();
    if (settings.log && settings.pageAsClipLog->Admit(QString(), connection.GetClock().NowMs()))
        settings.log(
            QStringLiteral("A page was asked for as a clip: %1").arg(connection.Path()), 1);
    connection.SendStatusOnly(404);
}

// Opens the clip, reads its start frame and sets the stream type; none with
// the answer written when it cannot be played.
std::shared_ptr<ClipPlayState> OpenClip(CWebConnection& connection, const QString& path, int& type)
{
    auto state = std::make_shared<ClipPlayState>(connection.GetClock());
    CClipReader& reader = state->reader;
    if (FAILED(reader.OpenRead(path))) {
        connection.SendStatusOnly(503);
        return nullptr;
    }
    state->bitmap.resize(reader.OutputFormat().biSizeImage);
    state->speed = ClipSpeed(QueryNumber(connection, "speed"));
    state->quality = int(GetRegDword(
        kRegistryRoot, kServerKey, QStringLiteral("castquality"), 85, KeyOpen::ExistingOnly));
    const ClipStart start = ClipStartFrame(QueryNumber(connection, "pos"),
        QueryNumber(connection, "time"), reader.FramesPerSecond(), reader.FrameCount());
    if (start.oneJpeg)
        type = kStreamJpeg;
    state->startFrame = start.frame;
    if (FAILED(reader.ReadFrame(start.frame, state->bitmap.data()))) {
        connection.SendStatusOnly(503);
        return nullptr;
    }
    return state;
}

// The clip's PCM format when its framed stream is to carry its sound.
std::optional<WAVEFORMATEX> ClipAudioFormat(
    const CWebConnection& connection, const ClipPlayState& state)
{
    const CClipReader& reader = state.reader;
    const bool asked = QueryFlagSet(connection.Request().query, QStringLiteral("aduio"));
    if (!ClipAudioWanted(state.speed, reader.IsZkd() && reader.HasAudio(), asked,
            connection.Rights().remoteAudio))
        return std::nullopt;
    const zk::zkd::WaveFormatEx& f = reader.AudioFormat();
    return WAVEFORMATEX {f.wFormatTag, f.nChannels, f.nSamplesPerSec, f.nAvgBytesPerSec,
        f.nBlockAlign, f.wBitsPerSample, f.cbSize};
}

void SendFirstPart(CWebConnection& connection, int type)
{
    CLiveClient& live = connection.Live();
    if (type == kStreamOwn) {
        QByteArray first;
        if (!connection.ClipPlayback()->State()->encoder->Encoder().Drain(
                first, [&live] { return live.Running(); })) {
            Unavailable(connection);
            return;
        }
        CountSent(connection, uint32_t(first.size()));
        connection.WriteStatus(200);
        connection.WriteHeader("Content-Type", "video/mpeg");
        connection.AppendText("\r\n");
        connection.SetResponseStream(first);
        return;
    }
    const zk::live::JpegBytes jpeg = live.WaitFrameJpeg(kClipFirstFrameWaitMs);
    if (!jpeg) {
        Unavailable(connection);
        return;
    }
    CountSent(connection, uint32_t(jpeg->size()));
    if (type == kStreamJpeg) {
        // One picture: the clip need not play on.
        connection.ClipPlayback()->Stop();
        live.Detach();
        connection.WriteJpegHead(int64_t(jpeg->size()));
        SendJpeg(connection, jpeg);
        return;
    }
    connection.WriteStatus(200);
    connection.WriteHeader("Content-Type", "video/mpeg");
    connection.AppendText("\r\n");
    QByteArray prefix = kFrameStreamMagic.toByteArray();
    AppendLe32(prefix, uint32_t(jpeg->size()));
    connection.AppendText(prefix);
    SendJpeg(connection, jpeg);
}

} // namespace

bool ClipPlayState::PushCurrent(int64_t frame)
{
    if (!list->AnyWants()) {
        reader.SetCurrentFrame(frame);
        return false;
    }
    std::unique_ptr<uint8_t[]> pixels = pool->Take(bitmap.size());
    std::memcpy(pixels.get(), bitmap.data(), bitmap.size());
    return PushPixels(frame, std::move(pixels));
}

bool ClipPlayState::PushPixels(int64_t frame, std::unique_ptr<uint8_t[]> pixels)
{
    reader.SetCurrentFrame(frame);
    if (encoder)
        encoder->SetPacketValue(ClipPositionValue(frame, reader.FrameCount()));
    const zk::BITMAPINFOHEADER& format = reader.OutputFormat();
    auto copy = std::make_shared<const zk::live::Frame>(
        format.biWidth, std::abs(format.biHeight), clock.NowMs32(), std::move(pixels), pool);
    return list->HandOutNow(scale, quality, copy);
}

bool ClipPlayState::PushPlanes(int64_t frame, std::unique_ptr<uint8_t[]> planes)
{
    reader.SetCurrentFrame(frame);
    const zk::BITMAPINFOHEADER& format = reader.OutputFormat();
    auto copy = std::make_shared<const zk::live::Frame>(zk::live::Frame::Yuv420Tag {},
        format.biWidth, std::abs(format.biHeight), clock.NowMs32(), std::move(planes), planePool);
    return list->HandOutNow(scale, quality, copy);
}

bool ClipPlayState::Wait(uint32_t ms)
{
    std::unique_lock lock(mutex);
    return !clock.WaitFor(lock, stopped, ms, [this] { return !running.load(); });
}

void ClipPlayState::PushAudio(const uint8_t* data, uint32_t length)
{
    if (length > 0)
        list->HandOutAudio(data, length);
}

void ClipPlayState::Stop()
{
    {
        std::lock_guard lock(mutex);
        running = false;
    }
    stopped.notify_all();
    frameReady.Set();
}

namespace {

// Reads frame `frame` and pushes it (`last` then names it) when the
// connection takes a picture; a frame it would not take is not decoded.
// False when the thread is to end.
bool SendFrame(ClipPlayState& s, int64_t frame, int64_t& last)
{
    if (!s.list->AnyWants()) {
        s.reader.SetCurrentFrame(frame);
        return s.Wait(kNotTakenMs);
    }
    if (FAILED(s.reader.ReadFrame(frame, s.bitmap.data()))) {
        s.Wait(kReadRetryMs);
        return true;
    }
    last = frame;
    return s.PushCurrent(frame) || s.Wait(kNotTakenMs);
}

} // namespace

uint32_t ClipFileStreamThread(const std::shared_ptr<ClipPlayState>& state)
{
    ClipPlayState& s = *state;
    CClipReader& reader = s.reader;
    const int64_t count = reader.FrameCount();
    const double rate = ClipPlayRate(s.speed, reader.FramesPerSecond());
    const bool forward = s.speed > 0;
    // A fast speed skips frames: no more pictures a second are made than at
    // the clip's own speed.
    const uint32_t shortestMs = ClipShortestTurnMs(rate, reader.FramesPerSecond());
    uint64_t startMs = s.clock.NowMs();
    int64_t reference = s.startFrame;
    int64_t last = -1;
    while (s.running.load()) {
        const DueFrame due
            = ClipDueFrame(reference, rate, s.clock.NowMs() - startMs, forward, count);
        if (due.restarted) {
            startMs = s.clock.NowMs();
            reference = due.frame;
        }
        if (due.frame != last && !SendFrame(s, due.frame, last))
            break;
        // Every turn sleeps, also one that found no new frame due: a speed
        // whose frames all fall due at once cannot keep the thread running.
        const uint64_t nextMs = startMs + ClipNextDueMs(std::llabs(due.frame - reference), rate);
        s.Wait(ClipTurnWaitMs(nextMs, s.clock.NowMs(), shortestMs));
    }
    return 0;
}

namespace {

// The frame the zkd player showed last, by its record in the reader's list.
int64_t PlayerFrame(const CClipReader& reader, const CClipStream& player)
{
    const auto span = double(player.FileEnd() - player.FirstRecord());
    return reader.FrameAtPosition(player.FirstRecord() + std::llround(player.Position() * span));
}

// Copies the player's frame (under its lock, never its buffer itself) into
// a pooled buffer and pushes that as the frame copy, when the connection
// wants a frame and the player has decoded a picture since `picture` (a
// record without one still signals, and must not send the last twice).
void PushPlayerFrame(ClipPlayState& s, const CClipStream& player, uint64_t& picture)
{
    const int64_t frame = PlayerFrame(s.reader, player);
    if (!s.list->AnyWants()) {
        s.reader.SetCurrentFrame(frame);
        return;
    }
    std::unique_ptr<uint8_t[]> pixels = s.pool->Take(s.bitmap.size());
    if (player.FrameCopy(pixels.get(), s.bitmap.size(), &picture))
        s.PushPixels(frame, std::move(pixels));
    else
        s.pool->Give(std::move(pixels), s.bitmap.size());
}

// Copies the player's YUV picture into a pooled buffer and pushes that as
// the frame copy, when the connection wants a frame and the picture is not
// the one pushed last (`pushed`: its number, shared with PushPlayerFrame).
// False when the player's frame is not kept as YUV.
bool PushPlayerPlanes(ClipPlayState& s, const CClipStream& player, uint64_t& pushed)
{
    const int64_t frame = PlayerFrame(s.reader, player);
    if (!s.list->AnyWants()) {
        s.reader.SetCurrentFrame(frame);
        return true;
    }
    const zk::BITMAPINFOHEADER& format = s.reader.OutputFormat();
    const size_t bytes = zk::Yuv420Bytes(format.biWidth, std::abs(format.biHeight));
    std::unique_ptr<uint8_t[]> planes = s.planePool->Take(bytes);
    uint64_t serial = pushed;
    const bool copied = player.PlanarCopy(planes.get(), bytes, serial);
    if (!copied || serial == pushed) {
        s.planePool->Give(std::move(planes), bytes);
        return copied;
    }
    pushed = serial;
    s.PushPlanes(frame, std::move(planes));
    return true;
}

// Opens the player on the reader's clip, whole, at the state's speed, its
// frames bottom-up like the own bitmap (YUV when the state asks); false when
// it cannot play here.
bool OpenPlayer(CClipStream& player, const ClipPlayState& s)
{
    if (FAILED(player.Open(s.reader.Path(), 0, false, 0.0, 1.0)))
        return false;
    const zk::BITMAPINFOHEADER& mine = s.reader.OutputFormat();
    const zk::BITMAPINFOHEADER& its = player.OutputFormat();
    if (its.biWidth != mine.biWidth || std::abs(its.biHeight) != std::abs(mine.biHeight)
        || its.biSizeImage != mine.biSizeImage)
        return false;
    player.SetFlip(true);
    player.SetPlanarOutput(s.planar);
    return player.SetSpeed(s.speed * 0.01);
}

// The sound of a clip played through the zkd player: blocks of a fifth of a
// second read from the player while its clock has made them due, handed on
// when the stream carries sound, dropped otherwise (the player's buffer
// must keep draining or its reader stops).
class PlayerSound {
public:
    PlayerSound(ClipPlayState& state, CClipStream& player)
        : m_state(state)
        , m_player(player)
        , m_format(player.AudioFormat())
    {
        if (player.HasAudio())
            m_block.resize(ClipAudioBlockBytes(m_format.nAvgBytesPerSec, m_format.nBlockAlign));
    }

    // Takes what the player's clock has made due.
    void Send()
    {
        if (m_block.empty())
            return;
        const int64_t due = ClipAudioBytesDue(
            int64_t(m_player.ClockMs()), m_format.nBlockAlign, int(m_format.nSamplesPerSec));
        while (due > m_sent && m_state.running.load()) {
            if (!m_player.ReadAudio(uint32_t(m_block.size()), m_block.data()))
                return;
            if (m_state.audio)
                m_state.PushAudio(m_block.data(), uint32_t(m_block.size()));
            m_sent += int64_t(m_block.size());
        }
    }

    // The player starts again from its beginning `gapMs` after it ended:
    // silence fills the gap.
    void Restart(uint64_t gapMs)
    {
        m_sent = 0;
        if (m_block.empty() || !m_state.audio)
            return;
        const int64_t align = std::max<uint16_t>(1, m_format.nBlockAlign);
        int64_t silence
            = ClipAudioBytesDue(int64_t(gapMs), m_format.nBlockAlign, int(m_format.nSamplesPerSec));
        silence -= silence % align;
        const std::vector<uint8_t> block(m_block.size(), m_format.wBitsPerSample == 8 ? 0x80 : 0);
        for (; silence > 0; silence -= int64_t(block.size()))
            m_state.PushAudio(
                block.data(), uint32_t(std::min<int64_t>(silence, int64_t(block.size()))));
    }

private:
    ClipPlayState& m_state;
    CClipStream& m_player;
    const zk::zkd::WaveFormatEx m_format;
    std::vector<uint8_t> m_block;
    int64_t m_sent = 0; // since the player's clock started
};

} // namespace

uint32_t ClipGraphStreamThread(const std::shared_ptr<ClipPlayState>& state)
{
    ClipPlayState& s = *state;
    CClipReader& reader = s.reader;
    CClipStream player(s.clock);
    if (!OpenPlayer(player, s) || FAILED(player.Play(&s.frameReady))) {
        player.Close();
        return ClipFileStreamThread(state);
    }
    PlayerSound sound(s, player);
    uint64_t picture = 0;
    while (s.running.load()) {
        if (s.frameReady.Wait(kPlayerFrameWaitMs) && s.running.load()
            && !(s.planar && PushPlayerPlanes(s, player, picture)))
            PushPlayerFrame(s, player, picture);
        sound.Send();
        if (!player.Ended() || !s.running.load())
            continue;
        const uint64_t endedMs = s.clock.NowMs();
        if (!s.Wait(kPlayerLoopPauseMs))
            break;
        player.Seek(0.0);
        sound.Restart(s.clock.NowMs() - endedMs);
        if (FAILED(player.Play(&s.frameReady)))
            break;
    }
    reader.SetCurrentFrame(PlayerFrame(reader, player));
    player.Close();
    return 0;
}

CClipPlayback::CClipPlayback(std::shared_ptr<ClipPlayState> state)
    : m_state(std::move(state))
{
}

CClipPlayback::~CClipPlayback()
{
    Stop();
}

bool CClipPlayback::Start()
{
    m_state->running = true;
    std::shared_ptr<ClipPlayState> state = m_state;
    const bool player = ClipPlaysThroughPlayer(m_state->reader.IsZkd(), m_state->speed);
    m_thread = std::make_unique<zk::WorkerThread>(
        "ClipStream",
        [state, player] {
            return player ? ClipGraphStreamThread(state) : ClipFileStreamThread(state);
        },
        m_state->clock);
    if (!m_thread->Resume()) {
        m_state->running = false;
        m_thread.reset();
        return false;
    }
    return true;
}

void CClipPlayback::Stop()
{
    m_state->Stop();
    if (m_thread && m_thread->IsStillActive())
        m_thread->JoinOrAbandon(kClipThreadJoinMs, "The clip stream thread did not end");
}

QString GetUserCameraList(ILayoutWnd* layout, const UserRights& rights)
{
    QString list = QStringLiteral(";");
    if (!layout)
        return list;
    // The application key is opened once for the whole list, whose reads
    // share one snapshot of the store.
    const zk::RegReadSnapshot snapshot;
    const RegKeyReader app(kRegistryRoot);
    const bool limitClips
        = RegKeyReader(app, kServerKey).Dword(QStringLiteral("limitclips"), 1) != 0;
    zk::SemaphoreGuard guard(layout->CameraListSemaphore());
    for (CCameraWnd* camera : layout->CameraList()) {
        const CameraWebSettings settings = ReadCameraWebSettings(app, camera->Engine()->KeyPath());
        bool hidden = false;
        if (limitClips && !settings.enabled) {
            hidden = true;
        } else if (!settings.wmStream && !settings.jpegStream) {
            hidden = true;
        } else {
            hidden = !CameraOpenTo(rights, *layout, camera);
        }
        if (hidden)
            list += camera->ShortName() + u';';
    }
    return list;
}

bool ClipAccessAllowed(CWebConnection& connection, const QString& path)
{
    return CameraNameOpenTo(connection.Rights(), LiveLayout(connection), ClipCameraNameView(path));
}

void ServeClipFile(CWebConnection& connection)
{
    InstallStreamRefills();
    const std::optional<QString> path = connection.Request().badPath
        ? std::nullopt
        : connection.MapUrlToPath(connection.Path().mid(5));
    if (!path) {
        connection.SendStatusOnly(400);
        return;
    }
    if (!ClipAccessAllowed(connection, *path)) {
        connection.SendStatusOnly(403);
        return;
    }
    if (!QFileInfo::exists(*path)) {
        connection.SendStatusOnly(404);
        return;
    }
    if (IsPageName(*path)) {
        RefusePageAsClip(connection);
        return;
    }
    const auto mode = connection.Request().query.find(QStringLiteral("mode"));
    int type = mode != connection.Request().query.end() && mode->second == u"jpeg"
        ? kStreamJpegFrames
        : kStreamOwn;
    const std::shared_ptr<ClipPlayState> state = OpenClip(connection, *path, type);
    if (!state)
        return;
    const CClipReader& reader = state->reader;
    // One picture of a chosen moment ("time") is that moment's picture: no
    // stream thread, whose zkd player would start at the clip's beginning.
    const bool plays = reader.FrameCount() > 1 && state->speed != 0 && type != kStreamJpeg;
    if (!plays && type == kStreamOwn)
        type = kStreamJpeg;
    const zk::BITMAPINFOHEADER& format = reader.OutputFormat();
    const QSize size(format.biWidth, std::abs(format.biHeight));
    CLiveClient& live = connection.Live();
    live.SetStreamType(type);
    if (type == kStreamOwn) {
        const std::optional<WAVEFORMATEX> audio = ClipAudioFormat(connection, *state);
        auto sink = std::make_shared<CEncoderSink>(connection.GetClock());
        if (sink->Encoder().Start(format, reader.FramesPerSecond(), CLiveStreamEncoder::kOwnStream,
                audio ? &*audio : nullptr)
            != S_OK) {
            connection.SendStatusOnly(503);
            return;
        }
        live.SetSink(sink);
        state->encoder = sink;
        state->audio = sink->Encoder().HasAudio();
    }
    // JPEGs of the clip's own size can be made from the player's YUV.
    const zk::live::JpegKey key
        = JpegOutputSize(size.width(), size.height(), connection.Scale(), state->scale, state->quality);
    state->planar = type != kStreamOwn && key.width == size.width() && key.height == size.height();
    state->list = std::make_shared<zk::live::SubscriberList>(connection.GetClock().NowMs32());
    connection.SetClipPlayback(std::make_unique<CClipPlayback>(state));
    if (!live.AttachGroup(LiveGroup {state->list, QStringLiteral("clip"), size})) {
        Unavailable(connection);
        return;
    }
    RegisterClipConnection(connection);
    connection.SetStreamType(type);
    if (plays) {
        if (!connection.ClipPlayback()->Start()) {
            Unavailable(connection);
            return;
        }
    } else {
        state->PushCurrent(state->startFrame);
    }
    SendFirstPart(connection, type);
}

void ServeThumbnail(CWebConnection& connection)
{
    const QString rest = connection.Path().mid(8);
    std::optional<QString> path;
    if (!connection.Request().badPath && UrlPathAcceptable(rest))
        path = zk::PathInsideFolder(ClipsRoot(), rest);
    if (!path) {
        connection.SendStatusOnly(400);
        return;
    }
    if (!ClipAccessAllowed(connection, *path)) {
        connection.SendStatusOnly(403);
        return;
    }
    // The clip's picture is decoded, shrunk and encoded in a turn of the
    // server's picture work.
    PictureWork::Turn turn = connection.Settings().pictureWork->Enter(connection.GetClock(),
        {connection.PeerAddress(), kThumbnailPixels}, PictureWork::kTurnWaitMs,
        [&connection] { return connection.PeerLeft(); });
    if (!turn) {
        connection.SendBusy(PictureWork::kRetryAfterSeconds);
        return;
    }
    CClipEntry entry;
    entry.path = *path;
    entry.name = QFileInfo(*path).fileName();
    entry.LoadThumbnail();
    // A clip without a thumbnail (gone, or none can be made yet) is not found.
    if (entry.thumbnail.isNull()) {
        connection.SendStatusOnly(404);
        return;
    }
    const QImage rows = entry.thumbnail.convertToFormat(QImage::Format_RGB32).mirrored();
    std::vector<uint8_t> jpeg;
    if (rows.bytesPerLine() != qsizetype(rows.width()) * 4
        || !turn.Encoder().Encode(
            rows.constBits(), rows.width(), rows.height(), 0, 0, kThumbnailQuality, jpeg)) {
        connection.SendStatusOnly(503);
        return;
    }
    turn.End();
    connection.WriteJpegHead(int64_t(jpeg.size()));
    connection.SetResponseStream(
        QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size())));
}

QByteArray ClipListText(const ClipTokenInput& input)
{
    QByteArray text;
    if (!input.getClipPath)
        return text;
    DayCounter days;
    LocalTimes times;
    char16_t timeText[14];
    int written = 0;
    QString relative;
    zk::FILETIME time = 0;
    // Each row: "<option value=\"<clip URL>\"><option text></option>", the
    // URL's head being the same for all (the encoded path needs no escape).
    const QByteArray urlHead
        = HtmlEscapeText(QString::fromUtf8(ClipUrl(input.host, input.portSuffix, u""))).toUtf8();
    for (size_t i = 0; written < kMaxClipOptions && input.getClipPath(i, relative, time); ++i) {
        const std::tm local = times.At(time);
        if (days.NextDay(local.tm_yday) < input.days)
            continue;
        const QStringView camera = ClipCameraNameView(relative);
        if (CameraExcluded(input.exclusion, camera))
            continue;
        text += "<option value=\"";
        text += urlHead;
        AppendClipUrlPath(text, relative);
        text += "\">";
        ClipTimeText(local, timeText);
        AppendClipOptionText(text, camera, QStringView(timeText, 14), relative);
        text += "</option>\n";
        ++written;
    }
    return text;
}

namespace {

// What a clip list was put together from.
struct ClipListKey {
    uint64_t generation = 0;
    QString newFolder; // the relative paths start under it
    QString host;
    QString portSuffix;
    QString exclusion;
    int days = 0;

    bool operator==(const ClipListKey&) const = default;
};

// The clip lists this thread put together last. A page that lists the
// clips is mostly asked for again while the index stays as it was.
class ClipListCache {
public:
    const QByteArray* Find(const ClipListKey& key) const
    {
        for (const auto& [kept, text] : m_lists) {
            if (kept == key)
                return &text;
        }
        return nullptr;
    }
    void Keep(ClipListKey key, const QByteArray& text)
    {
        if (m_lists.size() >= kMaxLists)
            m_lists.erase(m_lists.begin());
        m_lists.emplace_back(std::move(key), text);
    }

private:
    static constexpr size_t kMaxLists = 2;
    std::vector<std::pair<ClipListKey, QByteArray>> m_lists;
};

// ClipListText, or the same text put together for an earlier request when
// the index has not changed since (its generation, read before the list).
QByteArray CachedClipListText(const ClipTokenInput& input, const std::function<uint64_t()>& generation)
{
    ClipListKey key;
    key.generation = generation ? generation() : 0;
    if (key.generation == 0)
        return ClipListText(input);
    key.newFolder = ClipsRoot();
    key.host = input.host;
    key.portSuffix = input.portSuffix;
    key.exclusion = input.exclusion;
    key.days = input.days;
    thread_local ClipListCache cache;
    if (const QByteArray* text = cache.Find(key))
        return *text;
    QByteArray text = ClipListText(input);
    cache.Keep(std::move(key), text);
    return text;
}

} // namespace

QString ClipLinkText(const ClipTokenInput& input, int64_t n, bool thumbnail)
{
    QString relative;
    zk::FILETIME time = 0;
    int64_t listed = 0;
    for (size_t i = 0; n >= 0 && input.getClipPath && input.getClipPath(i, relative, time); ++i) {
        if (CameraExcluded(input.exclusion, ClipCameraNameView(relative)))
            continue;
        if (listed++ == n)
            return QString::fromUtf8(
                thumbnail ? ThumbUrl(relative) : ClipUrl(input.host, input.portSuffix, relative));
    }
    return thumbnail ? QStringLiteral("/nothumb.jpg") : QStringLiteral("na");
}

std::optional<QByteArray> ClipTokenText(CWebConnection& connection, QStringView token)
{
    const bool list = token == u"%%CLIPLIST%%";
    const bool clip = !list && token.startsWith(u"%%CLIP") && token.endsWith(u"%%");
    const bool thumb = token.startsWith(u"%%THUMB") && token.endsWith(u"%%");
    if (!list && !clip && !thumb)
        return std::nullopt;
    ClipTokenInput input;
    input.host = connection.Host();
    input.portSuffix = connection.PortSuffix();
    input.exclusion = GetUserCameraList(LiveLayout(connection), connection.Rights());
    input.getClipPath = connection.Settings().getClipPath;
    if (list) {
        input.days = QueryNumber(connection, "days").value_or(0);
        return CachedClipListText(input, connection.Settings().clipIndexGeneration);
    }
    const qsizetype prefix = clip ? 6 : 7;
    const int32_t n = ParseLong(token.mid(prefix, token.size() - prefix - 2));
    return HtmlEscapeText(ClipLinkText(input, n, thumb)).toUtf8();
}

} // namespace zk::web
