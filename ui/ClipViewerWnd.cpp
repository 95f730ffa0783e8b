/*
 * Runs the viewer window for one clip or still picture: opening, stepping, seeking, zoom, trim
 * marks and painting. OpenClip clears the previous clip, picks an opener by file type and lets
 * FinishOpen size the buffers and show frame 0. A frame to be shown goes from ReadFrame into
 * m_sourceBuffer, then through TakeSourceFrame into m_frame and the renderer window. Buttons and
 * sliders arrive at OnCommand; stepping and seeking stop playback first, because the stepping
 * thread reads through the same source and buffer. m_frame is shared with the play threads, so
 * m_frameLock guards it.
 */
#include "ui/ClipViewerWnd.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "platform/media/JpegDecoder.h"
#include "platform/paths/ClipAttributes.h"
#include "recording/ClipSourceRules.h"
#include "recording/ClipStream.h"
#include "ui/BitmapRendererWnd.h"
#include "ui/PlaybackWnd.h"
#include "ui/ClipViewerGeometry.h"
#include "ui/controls/BitmapResources.h"
#include "ui/controls/DrawingHelpers.h"

#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <cmath>

using namespace zk;

namespace {

const QString kClips = QStringLiteral("clips");

// Buttons: bitmap, command and their place in m_buttons.
struct ButtonSpec {
    int bitmap;
    unsigned command;
};
constexpr ButtonSpec kButtonSpecs[] = {
    {194, CClipViewerWnd::kClose},
    {288, CClipViewerWnd::kFullScreen},
    {420, CClipViewerWnd::kStepForward},
    {423, CClipViewerWnd::kStepBack},
    {422, CClipViewerWnd::kPlayPause},
    {269, CClipViewerWnd::kGoToStart},
    {268, CClipViewerWnd::kGoToEnd},
};

// The mark bitmaps by kind: 244 start, 238 kind 1, 239 end.
int MarkBitmap(uint32_t mark)
{
    switch (viewer::MarkKind(mark)) {
    case 0:
        return 244;
    case 1:
        return 238;
    default:
        return 239;
    }
}

constexpr int kMarkSize = 12;

// The frames of a clip that is neither zkd nor AVI: 30 a second.
int MovieFrames(int64_t lengthHns)
{
    // Lengths count 100 ns units, so one second, 10000000, times 3 over 1000000 gives 30. The cap
    // keeps the count within the 28 bits a mark word has for its frame.
    return int(std::min<int64_t>(lengthHns * 3 / 1000000, int64_t(viewer::kMarkFrameMask)));
}
// How far before a clip's end its last frame is read.
constexpr int64_t kLastInstantHns = 10000;

} // namespace

CClipViewerWnd::CClipViewerWnd()
{
    setObjectName(QStringLiteral("ClipViewer"));
    setAcceptDrops(true);
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
}

CClipViewerWnd::~CClipViewerWnd()
{
    // Joins the play thread before the members it uses go; destroying a joinable std::thread would
    // end the program.
    StopPlay();
}

// Builds the controls on the first call only. Destroy merely hides the window, so a later Create
// shows the same controls again.
void CClipViewerWnd::Create(QWidget* parent)
{
    setParent(parent);
    if (!m_bCreated)
        OnCreate();
    m_bShown = true;
    show();
}

void CClipViewerWnd::Destroy()
{
    StopPlay();
    CloseClip();
    hide();
    m_path.clear();
    m_bShown = false;
    m_bFullScreen = false;
}

void CClipViewerWnd::OnCreate()
{
    m_seekSlider.Create(265, CBitmapSlider::kPlayedThumbBitmap, 0, this, kSeekSlider);
    m_seekSlider.SetToolTipText([this](int frame) { return FrameTimeText(frame); });
    QObject::connect(&m_seekSlider, &CBitmapSlider::Notified, this, [this](int code) {
        if (code == NM_CLICK)
            OnSeekEnd();
    });
    m_speedSlider.Create(425, 266, 0, this, kSpeedSlider);
    m_speedSlider.SetRange(-16, 16);
    m_speedSlider.SetPos(0);
    m_volumeSlider.Create(425, 266, 0, this, kVolumeSlider);
    m_volumeSlider.SetRange(-8, 8);
    // The registry holds the position as an unsigned word; int32_t turns 0xFFFFFFFD back into -3.
    // SetVolume reads the slider, so it has to follow this.
    m_volumeSlider.SetPos(
        int(int32_t(GetRegDword(m_services.registryRoot, kClips, QStringLiteral("volume"), 0))));
    m_dSpeed = 1.0;
    SetVolume();
    for (size_t i = 0; i < std::size(kButtonSpecs); ++i)
        m_buttons[i].Create(kButtonSpecs[i].bitmap, 0, 0, this, kButtonSpecs[i].command);
    // Set before OnSize and its FitImage, which return at once while it is false and would leave
    // the controls unplaced.
    m_bCreated = true;
    OnSize(width(), height());
    UpdateButtons();
}

// Gives null for a command without a button and for a button not created yet, which is why callers
// test the result.
CSkinButton* CClipViewerWnd::Button(unsigned id)
{
    for (CSkinButton& button : m_buttons) {
        if (button.IsWindow() && button.Command() == id)
            return &button;
    }
    return nullptr;
}

void CClipViewerWnd::OnSize(int cx, int cy)
{
    if (!m_bCreated)
        return;
    m_seekSlider.setGeometry(5, cy - 102, cx - 10, 13);
    const struct {
        unsigned id;
        int x, dy;
    } places[] = {
        {kGoToStart, 16, 55},
        {kStepBack, 51, 57},
        {kPlayPause, 89, 65},
        {kStepForward, 130, 57},
        {kGoToEnd, 171, 55},
    };
    for (const auto& place : places) {
        if (CSkinButton* button = Button(place.id))
            button->move(place.x, cy - place.dy);
    }
    m_speedSlider.setGeometry(234, cy - 32, 110, 13);
    m_volumeSlider.setGeometry(234, cy - 60, 110, 13);
    const bool folded = m_services.panesMinimized && m_services.panesMinimized();
    // Unless the panes are folded, the two top buttons stand 170 further right: close is then at
    // cx - 22 instead of cx - 192.
    const int shift = folded ? 0 : 170;
    if (CSkinButton* button = Button(kClose))
        button->move(cx - 192 + shift, 4);
    if (CSkinButton* button = Button(kFullScreen))
        button->move(cx - 210 + shift, 4);
    FitImage();
}

// Recomputes where the picture lies and hands that and m_sourceRect to the child windows that
// exist. Code that changes m_sourceRect must call this or pass the rectangle on itself, as
// OnMouseMove does, or those windows keep showing the old part.
void CClipViewerWnd::FitImage()
{
    if (!m_bCreated)
        return;
    m_imageRect = viewer::FitImage(viewer::FitArea(size()), m_displaySize);
    if (m_renderer) {
        m_renderer->UpdateVideoPosition(m_imageRect);
        m_renderer->SetSourceRect(m_sourceRect);
    }
    if (m_playback) {
        m_playback->UpdateVideoPosition(m_imageRect);
        m_playback->SetSourceRect(m_sourceRect);
        m_playback->Window()->raise();
    }
    update();
}

void CClipViewerWnd::resizeEvent(QResizeEvent*)
{
    OnSize(width(), height());
}

// --- Opening and closing ---

bool CClipViewerWnd::IsOpen(const QString& path) const
{
    return m_bOpen && m_path.compare(path, Qt::CaseInsensitive) == 0;
}

// Puts the clip's state back to that of an empty viewer. m_path, m_title and m_clipTime stay:
// OpenClip overwrites them, and Destroy clears the path.
void CClipViewerWnd::CloseClip()
{
    m_timers.KillTimer(kGrowTimer);
    m_bResumeAfterSeek = false;
    // Must come before the renderer and the sources go: a play thread may use them until the join,
    // and StopPlay then reads one more frame through ShowFrame.
    StopPlay();
    m_renderer.reset();
    m_source.Close();
    m_movie.Close(true);
    {
        std::lock_guard lock(m_frameLock);
        m_frame = QImage();
    }
    m_dFrameRate = 30.0;
    m_dZoom = 1.0;
    m_nFrameStep = 1;
    m_bOpen = false;
    m_bPlaying = false;
    m_bHasAudio = false;
    m_bHasFormat = false;
    m_bZkd = false;
    m_bAvi = false;
    m_bJpeg = false;
    m_nFrames = 0;
    m_nCurrentFrame = 0;
    m_hrOpen = 0;
    m_nDuration = -1;
    m_marks = {};
    m_frameRect = QRect(0, 0, 640, 480);
    m_displaySize = QSize(640, 480);
    m_sourceRect = m_frameRect;
    FitImage();
    UpdateButtons();
}

// The last three characters choose the opener, in either case of letters: jpg goes to OpenJpeg,
// avi to OpenAvi by way of OpenMovie, the rest to m_source. CloseClip runs first, so a failed open
// does not bring the earlier clip back.
HRESULT CClipViewerWnd::OpenClip(const QString& path)
{
    CloseClip();
    m_path = path;
    const QFileInfo info(path);
    m_title = info.completeBaseName();
    const QDateTime born = info.fileTime(QFileDevice::FileBirthTime);
    const QDateTime written = info.lastModified();
    // Copying a file can give it a birth time later than its last write, so the earlier of the two
    // is taken. FrameTimeText counts from it.
    m_clipTime = born.isValid() && born < written ? born : written;

    const QString type = path.right(3).toLower();
    const HRESULT hr = type == u"jpg" ? OpenJpeg(path) : OpenMovie(path);
    if (FAILED(hr))
        return FailOpen(hr);
    FinishOpen();
    return S_OK;
}

// Closes both openers, since it is not told which one failed, and keeps the status in m_hrOpen,
// from which paintEvent builds its message.
HRESULT CClipViewerWnd::FailOpen(HRESULT status)
{
    m_source.Close();
    m_movie.Close(true);
    m_bAvi = false;
    m_hrOpen = status;
    m_bOpen = false;
    m_seekSlider.SetRange(0, 0);
    ShowSliderAt(0);
    m_marks = {};
    UpdateButtons();
    update();
    return status;
}

// Leaves m_bHasFormat false, which keeps a still picture out of playing, stepping and seeking:
// FinishOpen then sets up no buffers, renderer or marks, and paintEvent draws m_frame itself.
HRESULT CClipViewerWnd::OpenJpeg(const QString& path)
{
    QFile file(path);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    jpeg::PictureSize size;
    QImage picture;
    // The header's size is whatever the file claims: a picture larger than
    // any clip frame is refused before its image is allocated.
    bool decoded = !bytes.isEmpty() && jpeg::QuerySize(data, size_t(bytes.size()), size)
        && clip::IsClipFrameSize(size.width, size.height);
    if (decoded) {
        picture = QImage(size.width, size.height, QImage::Format_RGB32);
        decoded = !picture.isNull()
            && jpeg::Decode(data, size_t(bytes.size()), size, picture.bits(),
                   picture.bytesPerLine(), jpeg::RowOrder::TopDown)
                != jpeg::DecodeResult::Error;
    }
    if (!decoded) {
        const int error = file.error() == QFileDevice::NoError ? 0 : errno;
        LogMessage(QStringLiteral("Viewer"), QStringLiteral("FromFile: %1").arg(error), 2);
        return E_FAIL;
    }
    m_frameRect = QRect(0, 0, size.width, size.height);
    m_displaySize = viewer::DisplaySize(m_frameRect.size());
    m_sourceRect = m_frameRect;
    {
        std::lock_guard lock(m_frameLock);
        m_frame = picture;
    }
    m_bJpeg = true;
    m_nDuration = 0;
    m_nFrames = 0;
    m_bOpen = true;
    return S_OK;
}

HRESULT CClipViewerWnd::OpenMovie(const QString& path)
{
    if (path.right(3).toLower() == u"avi")
        return OpenAvi(path);
    const HRESULT hr = m_source.Open(path);
    if (FAILED(hr))
        return hr;
    m_source.SetFlip(false);
    m_bZkd = path.right(3).toLower() == u"zkd";
    m_dFrameRate = 30.0;
    m_nFrameStep = 1;
    m_bHasAudio = m_source.HasAudio();
    const int64_t length = m_source.Duration();
    // zkd frame numbers are fractions of the clip, so their count is kZkdFrames whatever the
    // length. Other files get 30 a second, 300 for ten seconds, or kZkdFrames too when no length
    // is known.
    m_nFrames = !m_bZkd && length > 0 ? MovieFrames(length) : kZkdFrames;
    m_nDuration = viewer::DurationSeconds(length);
    m_bHasFormat = true;
    m_bOpen = true;
    return S_OK;
}

// AVI clips open through the clip opener: its frame count, frame rate,
// sound and duration.
HRESULT CClipViewerWnd::OpenAvi(const QString& path)
{
    const HRESULT hr = m_movie.OpenRead(path);
    if (FAILED(hr))
        return hr;
    m_bAvi = true;
    m_dFrameRate = m_movie.FramesPerSecond() > 0 ? m_movie.FramesPerSecond() : 30.0;
    m_nFrameStep = 1;
    m_bHasAudio = m_movie.HasAudio();
    m_nFrames = int(std::min<int64_t>(m_movie.FrameCount(), int64_t(viewer::kMarkFrameMask)));
    m_nDuration = viewer::DurationSeconds(m_movie.DurationHns());
    m_bHasFormat = true;
    m_bOpen = true;
    return S_OK;
}

void CClipViewerWnd::FinishOpen()
{
    if (m_bHasFormat) {
        // ShowFrame clamps to 0..m_nFrames - 1, and std::clamp needs an upper bound that is not
        // below the lower.
        m_nFrames = std::max(m_nFrames, 1);
        const BITMAPINFOHEADER& format = m_bAvi ? m_movie.ReadHeader() : m_source.OutputFormat();
        m_frameRect = QRect(0, 0, format.biWidth, std::abs(format.biHeight));
        m_displaySize = viewer::DisplaySize(m_frameRect.size());
        m_sourceRect = m_frameRect;
        m_sourceBuffer.assign(format.biSizeImage, 0);
        if (m_bAvi)
            m_movieBuffer.assign(format.biSizeImage, 0);
        // The frames are top-down. A format the renderer refuses leaves the
        // painting to the viewer.
        auto renderer = std::make_unique<CBitmapRendererWnd>();
        if (SUCCEEDED(renderer->Create(
                this, m_imageRect, MakeRgb32Header(m_frameRect.width(), -m_frameRect.height())))) {
            m_renderer = std::move(renderer);
            m_renderer->Window()->raise();
        }
        FitImage();
        ShowFrame(0);
        m_seekSlider.SetRange(0, m_nFrames - 1);
        ShowSliderAt(0);
        // The end mark starts at m_nFrames, one past the last frame. FollowMovieGrowth takes
        // exactly that value as the sign that the mark moves on with a growing clip, and EndFrame
        // limits it to the last frame.
        m_marks = {0, uint32_t(m_nFrames) | viewer::kEndMarkKind};
        if (GetRegDword(m_services.registryRoot, kClips, QStringLiteral("autoplay"), 1) != 0)
            m_timers.SetTimer(kAutoplayTimer, 50);
        if (IsOpenForWriting(m_path))
            m_timers.SetTimer(kGrowTimer, kGrowIntervalMs);
    } else {
        FitImage();
    }
    UpdateButtons();
    update();
}

// --- Frames ---

bool CClipViewerWnd::HasFrame() const
{
    std::lock_guard lock(m_frameLock);
    return !m_frame.isNull();
}

QImage CClipViewerWnd::Frame() const
{
    std::lock_guard lock(m_frameLock);
    return m_frame.copy();
}

// Reached from the stream's play thread through PostFrame. m_frame takes a shared reference, not
// the pixels, so the caller must pass an image that owns its data, as ViewerPlayThread does with
// copy().
void CClipViewerWnd::SetFrame(const QImage& frame)
{
    {
        std::lock_guard lock(m_frameLock);
        m_frame = frame;
    }
    // SignalFrame gets a bare pointer without size or row length, so a frame of other dimensions
    // or with padded rows must not go there.
    if (m_renderer && frame.size() == m_frameRect.size()
        && frame.bytesPerLine() == frame.width() * 4)
        m_renderer->SignalFrame(frame.constBits());
    PostPlaybackUpdate();
}

void CClipViewerWnd::TakeSourceFrame()
{
    // The view only borrows m_sourceBuffer, which the next ReadFrame overwrites, hence the copy
    // below. Repainting is left to the callers, as the stepping thread may not touch widgets.
    const QImage view(m_sourceBuffer.data(), m_frameRect.width(), m_frameRect.height(),
        m_frameRect.width() * 4, QImage::Format_RGB32);
    {
        std::lock_guard lock(m_frameLock);
        m_frame = view.copy();
    }
    if (m_renderer)
        m_renderer->SignalFrame(m_sourceBuffer.data());
}

// Fills m_sourceBuffer with frame n, top row first: AVI by frame number, other movies by time, zkd
// by fraction of the clip. It neither checks n nor shows the picture nor changes m_nCurrentFrame;
// ShowFrame does that.
HRESULT CClipViewerWnd::ReadFrame(int n)
{
    uint8_t* destination = m_sourceBuffer.data();
    if (m_bAvi) {
        const HRESULT hr = m_movie.ReadFrame(n, m_movieBuffer.data());
        if (FAILED(hr))
            return hr;
        const size_t row = size_t(m_frameRect.width()) * 4;
        const int rows = m_frameRect.height();
        // The AVI rows come bottom first: of 480, row 0 is taken from row 479. The detour through
        // m_movieBuffer also lets a failed read return with the last picture in m_sourceBuffer
        // untouched.
        for (int y = 0; y < rows; ++y) {
            std::memcpy(destination + size_t(y) * row,
                m_movieBuffer.data() + size_t(rows - 1 - y) * row, row);
        }
        return S_OK;
    }
    if (!m_bZkd) {
        // Aims at the middle of the frame, so that rounding cannot reach a neighbour: at 30 a
        // second, frame 0 is read at 166667 and frame 1 at 500000, in 100 ns units.
        const double seconds = (n + 0.5) / m_dFrameRate;
        int64_t time = std::llround(seconds * 1e7);
        // The pictures' times need not fall on the frame grid: the last
        // frame is the clip's last instant, so its last picture shows.
        if (n == m_nFrames - 1)
            time = std::max(time, m_source.Duration() - kLastInstantHns);
        return m_source.ReadFrameAtTime(destination, time);
    }
    HRESULT hr = m_source.SeekFraction(destination, double(n) / m_nFrames);
    // A picture black at its first pixel and in its third row is taken for
    // one that did not decode yet; half a step later usually does.
    const auto* pixels = reinterpret_cast<const uint32_t*>(destination);
    // Two and a half rows on is the middle of the third: at width 640, pixel 1600 is column 320 of
    // row 2. The size test below keeps the probe inside pictures of fewer rows, and the mask
    // ignores the unused fourth byte.
    const size_t probe = size_t(m_frameRect.width()) * 5 / 2;
    if (SUCCEEDED(hr) && probe < m_sourceBuffer.size() / 4 && (pixels[0] & 0xFFFFFF) == 0
        && (pixels[probe] & 0xFFFFFF) == 0)
        hr = m_source.SeekFraction(destination, (n + 0.5) / m_nFrames);
    return hr;
}

// Numbers out of range are clamped, not refused. When the read fails, m_nCurrentFrame, the slider
// and m_frame keep what was shown before.
HRESULT CClipViewerWnd::ShowFrame(int n)
{
    if (!m_bHasFormat || m_sourceBuffer.empty())
        return E_FAIL;
    n = std::clamp(n, 0, m_nFrames - 1);
    const HRESULT hr = ReadFrame(n);
    if (FAILED(hr))
        return hr;
    m_nCurrentFrame = n;
    ShowCurrent();
    return S_OK;
}

void CClipViewerWnd::ShowCurrent()
{
    TakeSourceFrame();
    ShowSliderAt(m_nCurrentFrame);
    update(m_imageRect);
}

// Takes over the new length of a clip still being written. It changes the current frame and, for
// movies, the frame count and end mark, so it must run while no play thread does: OnTimer skips it
// during playback, and StartPlay calls it before the thread starts.
void CClipViewerWnd::FollowGrowth()
{
    if (!m_bOpen || !m_bHasFormat)
        return;
    if (!m_bZkd) {
        FollowMovieGrowth();
        return;
    }
    if (!m_source.RefreshLength())
        return;
    m_nDuration = viewer::DurationSeconds(m_source.Duration());
    // zkd frames are fractions of the clip: the picture shown lies at a
    // smaller one of the longer clip.
    m_nCurrentFrame
        = std::clamp(int(std::lround(m_source.Fraction() * m_nFrames)), 0, m_nFrames - 1);
    ShowSliderAt(m_nCurrentFrame);
    update();
}

void CClipViewerWnd::FollowMovieGrowth()
{
    if (m_bAvi ? !m_movie.RefreshLength() : !m_source.RefreshLength())
        return;
    const int64_t length = m_bAvi ? m_movie.DurationHns() : m_source.Duration();
    // Never below the old count, so that frame numbers already in use stay valid.
    const int frames = std::max(m_nFrames,
        m_bAvi ? int(std::min<int64_t>(m_movie.FrameCount(), int64_t(viewer::kMarkFrameMask)))
               : MovieFrames(length));
    // Frames are times here: the one shown keeps its number, and an end mark
    // at the clip's end moves on with it.
    uint32_t& end = m_marks[1];
    // An end mark still at its opening place moves on, from 300 to 450 when a clip of 30 frames a
    // second grows by 5 seconds; one the user dragged elsewhere stays. The comparison needs the
    // old m_nFrames and so comes before the new count is stored.
    if ((end & viewer::kMarkFrameMask) == uint32_t(m_nFrames))
        end = (end & ~viewer::kMarkFrameMask) | uint32_t(frames);
    m_nFrames = frames;
    m_nDuration = viewer::DurationSeconds(length);
    m_seekSlider.SetRange(0, m_nFrames - 1);
    ShowSliderAt(m_nCurrentFrame);
    update();
}

void CClipViewerWnd::ShowSliderAt(int frame)
{
    // The user's drag owns the thumb until it ends.
    if (m_seekSlider.IsDragging())
        return;
    m_seekSlider.SetPos(frame);
    m_seekSlider.SetCurrent(frame);
}

// A zkd frame is a share of the duration: a quarter of m_nFrames in a 60-second clip is 15
// seconds. Other clips divide by their rate: frame 45 at 30 a second is 1.5 seconds.
double CClipViewerWnd::FrameSeconds(int frame) const
{
    if (m_bZkd)
        return m_nFrames > 0 ? double(frame) / m_nFrames * std::max<int64_t>(m_nDuration, 0) : 0.0;
    const double perSecond = std::max(m_nFrameStep, 1) * (m_dFrameRate > 0 ? m_dFrameRate : 30.0);
    return frame / perSecond;
}

QString CClipViewerWnd::FrameTimeText(int frame) const
{
    if (!m_bOpen || !m_clipTime.isValid())
        return QString();
    const qint64 ms = std::llround(FrameSeconds(frame) * 1000.0);
    return QLocale().toString(m_clipTime.addMSecs(ms).time(), QStringLiteral("HH:mm:ss"));
}

// In full screen the viewer keeps the focus, or Escape, Home and End would not reach
// keyPressEvent.
void CClipViewerWnd::FocusAway()
{
    if (!m_bFullScreen && m_services.focusClipsPane)
        m_services.focusClipsPane();
}

void CClipViewerWnd::StepForward()
{
    StopPlay();
    if (m_bHasFormat && m_bZkd) {
        // NextFrame goes on from where m_source stands. If playback was running, StopPlay has just
        // moved it to the frame reached, by way of ShowFrame. A failure counts as the clip's end.
        if (SUCCEEDED(m_source.NextFrame(m_sourceBuffer.data())))
            m_nCurrentFrame = int(std::lround(m_source.Fraction() * m_nFrames));
        else
            m_nCurrentFrame = m_nFrames - 1;
        m_nCurrentFrame = std::min(m_nCurrentFrame.load(), m_nFrames - 1);
        ShowCurrent();
    } else if (m_bHasFormat) {
        ShowFrame(StepTarget(true));
    }
    FocusAway();
}

int CClipViewerWnd::StepTarget(bool forward) const
{
    const int current = m_nCurrentFrame.load();
    // An AVI clip steps from picture to picture over its empty samples.
    const int next = m_bAvi ? m_movie.StepFrame(current, forward) : current + (forward ? 1 : -1);
    // With 300 frames, stepping forward from 299 gives 300 and wraps to 0; stepping back from 0
    // gives 299.
    if (next >= 0 && next < m_nFrames)
        return next;
    // Past either end: round to the other (an AVI clip's last frame is a
    // picture).
    return forward ? 0 : m_nFrames - 1;
}

void CClipViewerWnd::StepBack()
{
    StopPlay();
    if (m_bHasFormat && m_bZkd) {
        m_source.PreviousFrame(m_sourceBuffer.data());
        m_nCurrentFrame
            = std::clamp(int(std::lround(m_source.Fraction() * m_nFrames)), 0, m_nFrames - 1);
        ShowCurrent();
    } else if (m_bHasFormat) {
        ShowFrame(StepTarget(false));
    }
    FocusAway();
}

void CClipViewerWnd::GoToStart()
{
    // Read before StopPlay, which clears m_bPlaying.
    const bool playing = m_bPlaying;
    StopPlay();
    if (m_bHasFormat && m_bZkd) {
        m_source.SeekFraction(m_sourceBuffer.data(), 0.0);
        m_nCurrentFrame
            = std::clamp(int(std::lround(m_source.Fraction() * m_nFrames)), 0, m_nFrames - 1);
        ShowCurrent();
    } else if (m_bHasFormat) {
        ShowFrame(0);
    }
    if (playing)
        ResumePlay();
    FocusAway();
}

void CClipViewerWnd::GoToEnd()
{
    const bool playing = m_bPlaying;
    StopPlay();
    if (m_bHasFormat && m_bZkd) {
        m_source.SeekFraction(m_sourceBuffer.data(), 1.0);
        m_nCurrentFrame = m_nFrames - 1;
        ShowCurrent();
    } else if (m_bHasFormat) {
        ShowFrame(m_nFrames - 1);
    }
    if (playing)
        ResumePlay();
    FocusAway();
}

// A seek while playing pauses the play thread for the drag (every value
// change shows its frame) and plays on from where the drag ended.
void CClipViewerWnd::OnSeek()
{
    // Only the first change of a drag finds m_bPlaying set. Later ones leave the flag alone, so
    // OnSeekEnd still knows that it has to resume.
    if (m_bPlaying) {
        StopPlay();
        m_bResumeAfterSeek = true;
    }
    ShowFrame(m_seekSlider.GetCurrent());
    FocusAway();
}

void CClipViewerWnd::OnSeekEnd()
{
    if (!m_bResumeAfterSeek)
        return;
    m_bResumeAfterSeek = false;
    ResumePlay();
}

// StartPlay can return without playing, so the button's bitmap follows m_bPlaying afterwards.
void CClipViewerWnd::ResumePlay()
{
    StartPlay();
    if (CSkinButton* button = Button(kPlayPause))
        button->SetBitmap(m_bPlaying ? kPlayingBitmap : kPausedBitmap);
    UpdateButtons();
}

void CClipViewerWnd::UpdateButtons()
{
    const bool frames = m_bOpen && m_bHasFormat;
    for (unsigned id : {kStepForward, kStepBack, kPlayPause, kGoToStart, kGoToEnd}) {
        if (CSkinButton* button = Button(id))
            button->setEnabled(frames);
    }
    m_seekSlider.setEnabled(frames);
}

void CClipViewerWnd::StoreVolume()
{
    SetRegDword(m_services.registryRoot, kClips, QStringLiteral("volume"),
        DWORD(int32_t(m_volumeSlider.GetPos())));
}

bool CClipViewerWnd::OnCommand(unsigned id, QWidget*)
{
    switch (id) {
    case kPlayPause:
        TogglePlay();
        return true;
    case kStepForward:
        StepForward();
        return true;
    case kStepBack:
        StepBack();
        return true;
    case kGoToStart:
        GoToStart();
        return true;
    case kGoToEnd:
        GoToEnd();
        return true;
    case kSeekSlider:
        OnSeek();
        return true;
    case kSpeedSlider:
        SetSpeed();
        return true;
    case kVolumeSlider:
        SetVolume();
        return true;
    case kClose:
        StoreVolume();
        if (m_services.requestClose)
            m_services.requestClose();
        return true;
    case kFullScreen:
        ToggleFullScreen();
        return true;
    case kZoomOut:
        ZoomOut();
        return true;
    case kPrint:
        PrintFrame();
        return true;
    case kSnapshot:
        SaveSnapshot();
        return true;
    case kTrimExport:
        TrimExport();
        return true;
    case kCopy:
        CopyFrame();
        return true;
    default:
        return false;
    }
}

// --- Zoom, pan and marks ---

bool CClipViewerWnd::OnMouseWheel(int delta, QPoint globalPos)
{
    return Zoom(delta, globalPos);
}

bool CClipViewerWnd::Zoom(int delta, QPoint globalPos)
{
    const QPoint point = mapFromGlobal(globalPos);
    if (!m_bOpen || !HasFrame() || !m_imageRect.contains(point))
        return false;
    m_dZoom = viewer::ZoomAfterSteps(m_dZoom, viewer::WheelSteps(delta));
    // ZoomSource finds the frame point under the pointer from the old source rectangle, so that
    // must still be in m_sourceRect here. One step of -120 from the whole 640x480 frame gives zoom
    // 0.9 and a source of 576x432.
    m_sourceRect = m_dZoom >= 1.0
        ? m_frameRect
        : viewer::ZoomSource(m_frameRect.size(), m_sourceRect, m_imageRect, point, m_dZoom);
    FitImage();
    UpdateCursor(point);
    return true;
}

void CClipViewerWnd::ZoomOut()
{
    m_dZoom = 1.0;
    m_sourceRect = m_frameRect;
    FitImage();
}

void CClipViewerWnd::SetTrimMark(int index, uint32_t mark)
{
    m_marks[size_t(index)] = mark;
    update();
}

QRect CClipViewerWnd::MarkRect(int index) const
{
    const QRect slider = m_seekSlider.geometry();
    const int x = viewer::MarkX(slider.left(), slider.width(), m_marks[size_t(index)], m_nFrames);
    return QRect(x, slider.bottom() + 1, kMarkSize, kMarkSize);
}

void CClipViewerWnd::OnLButtonDown(QPoint point)
{
    if (m_bOpen && m_imageRect.contains(point) && m_dZoom < viewer::kWholeFrameZoom) {
        m_bPanning = true;
        m_panStart = point;
    } else if (m_bOpen && m_bHasFormat) {
        // The end mark lies above the start mark when both are at one place:
        // it is the one found first.
        for (int i : {1, 0}) {
            if (MarkRect(i).contains(point)) {
                m_nDraggingMark = i;
                m_markDragStart = point;
                // The frame at the press is kept for the whole drag: DragMark measures from it on
                // each move, so the rounding of single moves does not add up.
                m_nMarkDragPos = int(m_marks[size_t(i)] & viewer::kMarkFrameMask);
                break;
            }
        }
    }
    UpdateCursor(point);
}

void CClipViewerWnd::OnMouseMove(QPoint point)
{
    if (m_services.setPrompt)
        m_services.setPrompt(kZoomPrompt);
    if (m_bPanning) {
        const QPoint moved = point - m_panStart;
        m_panStart = point;
        if (!m_imageRect.isEmpty()) {
            // The picture follows the mouse: the source moves the other way,
            // in frame pixels.
            const QPoint by(-moved.x() * m_sourceRect.width() / m_imageRect.width(),
                -moved.y() * m_sourceRect.height() / m_imageRect.height());
            m_sourceRect = viewer::PanSource(m_frameRect.size(), m_sourceRect, by);
            if (m_renderer)
                m_renderer->SetSourceRect(m_sourceRect);
            if (m_playback)
                m_playback->SetSourceRect(m_sourceRect);
            update(m_imageRect);
        }
    } else if (m_nDraggingMark >= 0) {
        uint32_t& mark = m_marks[size_t(m_nDraggingMark)];
        const uint32_t moved = viewer::DragMark(mark, m_nFrames, m_nMarkDragPos,
            m_seekSlider.width() - 14, point.x(), m_markDragStart.x());
        if (moved != mark) {
            mark = moved;
            // A mark may stand at m_nFrames, one past the last frame, where the slider's range
            // already ends.
            const int position = std::min(int(mark & viewer::kMarkFrameMask), m_nFrames - 1);
            if (position != m_seekSlider.GetCurrent()) {
                ShowSliderAt(position);
                OnCommand(kSeekSlider, &m_seekSlider);
            }
            m_seekSlider.update();
            update();
        }
    }
    UpdateCursor(point);
}

void CClipViewerWnd::OnLButtonUp(QPoint point)
{
    m_bPanning = false;
    const bool markDragged = m_nDraggingMark >= 0;
    m_nDraggingMark = -1;
    // Dragging a mark seeks through OnSeek, which may have paused playback. The slider itself was
    // not the thing dragged, so the resume has to be asked for here.
    if (markDragged)
        OnSeekEnd();
    UpdateCursor(point);
}

void CClipViewerWnd::UpdateCursor(QPoint point)
{
    if (m_bPanning || m_nDraggingMark >= 0)
        setCursor(LoadCursorResource(kCursorDragging));
    else if (m_imageRect.contains(point) && m_dZoom < viewer::kWholeFrameZoom && !m_bMenuOpen)
        setCursor(LoadCursorResource(kCursorCanDrag));
    else
        unsetCursor();
}

void CClipViewerWnd::ToggleFullScreen()
{
    // Flipped first, because FocusAway tests it and keeps the focus here while it is set.
    m_bFullScreen = !m_bFullScreen;
    if (m_services.fullScreenChanged)
        m_services.fullScreenChanged(m_bFullScreen);
    if (m_bFullScreen)
        setFocus();
    else
        FocusAway();
}

void CClipViewerWnd::OnKeyDown(int key)
{
    if (key == Qt::Key_Home || key == Qt::Key_End) {
        OnCommand(key == Qt::Key_Home ? kGoToStart : kGoToEnd, nullptr);
        return;
    }
    if (key != Qt::Key_Escape)
        return;
    // Escape works in two stages: it leaves full screen first, and only outside full screen does
    // it ask for the viewer to be closed.
    if (m_bFullScreen)
        ToggleFullScreen();
    else if (m_services.requestClose)
        m_services.requestClose();
}

// --- Qt events ---

void CClipViewerWnd::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonDown(event->position().toPoint());
}

void CClipViewerWnd::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        OnLButtonUp(event->position().toPoint());
}

void CClipViewerWnd::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        ToggleFullScreen();
}

void CClipViewerWnd::mouseMoveEvent(QMouseEvent* event)
{
    OnMouseMove(event->position().toPoint());
}

void CClipViewerWnd::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Home || key == Qt::Key_End)
        OnKeyDown(key);
    else
        QWidget::keyPressEvent(event);
}

// A click gives the viewer the focus through ClickFocus; this passes it on at once, except in full
// screen, where FocusAway does nothing.
void CClipViewerWnd::focusInEvent(QFocusEvent*)
{
    FocusAway();
}

// --- Painting ---

QString CClipViewerWnd::InfoLine() const
{
    // One arg call takes all three texts, so each placeholder is filled in a single pass and a
    // title that contains %2 is shown as it is.
    return QStringLiteral("%1  %2  %3")
        .arg(m_title, QLocale().toString(m_clipTime, QLocale::ShortFormat),
            viewer::DurationText(std::max<int64_t>(m_nDuration, 0)));
}

void CClipViewerWnd::PaintBackground(QPainter& p)
{
    const QImage top = LoadBitmapResource(193);
    const QImage bottom = LoadBitmapResource(267);
    // The band is the 109 pixels FitArea leaves free below the picture for the sliders and
    // buttons; a lower window is all band.
    const int band = std::min(109, height());
    const QRect upper(0, 0, width(), height() - band);
    const QRect lower(0, height() - band, width(), band);
    if (top.isNull())
        p.fillRect(upper, QColor(0x20, 0x2A, 0x34));
    else
        p.drawImage(upper, top);
    if (bottom.isNull())
        p.fillRect(lower, QColor(0x34, 0x46, 0x5A));
    else
        p.drawImage(lower, bottom);
}

void CClipViewerWnd::PaintMarks(QPainter& p)
{
    if (!m_bOpen || !m_bHasFormat)
        return;
    // The end mark is painted last and so lies on top, the order OnLButtonDown counts on when it
    // tests index 1 first.
    for (int i = 0; i < 2; ++i) {
        const QImage mark = LoadBitmapResource(MarkBitmap(m_marks[size_t(i)]));
        if (!mark.isNull())
            p.drawImage(MarkRect(i).topLeft(), mark);
    }
}

void CClipViewerWnd::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    PaintBackground(p);
    PaintMarks(p);
    const QRect area = viewer::FitArea(size());
    p.setPen(QColor(0x80, 0x80, 0x80));
    p.setBrush(Qt::black);
    // With a one-pixel pen, drawRect reaches one pixel past the rectangle at the right and bottom.
    // Moving only the left and top out therefore puts the grey line just outside the area on all
    // four sides, and the black brush fills what the picture leaves free.
    p.drawRect(area.adjusted(-1, -1, 0, 0));
    if (m_bOpen) {
        QFont font(QStringLiteral("Lucida Sans Console"));
        font.setStyleHint(QFont::Monospace);
        font.setPixelSize(12);
        font.setWeight(QFont::Weight(500));
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRect(8, 22, width() - 16, 16), Qt::AlignLeft | Qt::AlignVCenter, InfoLine());
        // The renderer window, when there is one, shows the frame. Else a
        // copy of its own: the painter may keep a reference to what it
        // draws, and the frame's data must only ever be shared under the lock
        // (a play thread replaces it).
        QImage frame;
        if (!m_renderer) {
            std::lock_guard lock(m_frameLock);
            if (!m_frame.isNull())
                frame = m_frame.copy(m_sourceRect);
        }
        if (!frame.isNull())
            p.drawImage(m_imageRect, frame);
    } else if (m_hrOpen != 0) {
        // The status appears as eight hex digits, so E_FAIL reads 80004005. CloseClip sets
        // m_hrOpen to 0, so a viewer without a clip shows no text.
        p.setPen(Qt::white);
        p.drawText(m_imageRect.adjusted(5, 5, -5, -5), Qt::AlignCenter | Qt::TextWordWrap,
            QStringLiteral("Unable to open file: %1").arg(uint32_t(m_hrOpen), 8, 16, QChar(u'0')));
    }
}
