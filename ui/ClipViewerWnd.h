#pragma once
// CClipViewerWnd: the pane that shows one recorded clip or snapshot in place
// of the live view: the frame fitted into the window under an information
// line, a seek slider with two trim marks, the transport buttons, speed and
// volume sliders, zoom and pan with the wheel and the mouse, full screen,
// and a context menu (print, snapshot, trim/export, clipboard).
//
// The main frame creates the window when a clip opens (Create) and destroys
// it when the viewer closes (Destroy); it forwards the wheel (OnMouseWheel).
// What the viewer reaches outside itself comes through ClipViewerServices.
//
// Playback (ClipViewerPlayback.cpp) runs one thread at a time: the zkd stream
// player's thread, or the stepping thread that reads frame after frame from
// the clip source. While it plays, the GUI thread leaves the clip source
// alone; the thread hands frames in through the frame slot and queues the
// repaint and the slider update, so stopping never waits on the GUI thread.
//
// Threading: GUI thread only, except that the frame image is kept under
// m_frameLock so that a playback thread can hand frames in (SetFrame), and
// the current frame and the playing flag are atomics. A movie clip's frames
// are also handed to the renderer window (a child over the image rectangle),
// which then shows them in place of the viewer's own painting.

#include "platform/ui/WindowTimers.h"
#include "recording/ClipSource.h"
#include "recording/MovieFile.h"
#include "ui/controls/BitmapSlider.h"
#include "ui/controls/ControlMessages.h"
#include "ui/controls/SkinButton.h"

#include <QCursor>
#include <QDateTime>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QPagedPaintDevice;
class QMenu;
class CClipStream;
class CBitmapRendererWnd;
class CPlaybackWnd;

namespace zk::menus {
struct MenuItem;
}

// What the trim/export dialog reports.
struct TrimExportResult {
    bool ok = false; // ended with OK
    bool replace = false; // the export is to replace the clip
    QString exportedPath; // the file written
};

// The trim/export dialog for the clip between two marks.
class ITrimExportDialog {
public:
    virtual ~ITrimExportDialog() = default;
    virtual TrimExportResult Run(const QString& path, uint32_t startMark, uint32_t endMark) = 0;
};

// Makes the program's trim/export dialog for the settings under
// `registryRoot`; installed once at start-up, before any window exists.
using TrimExportDialogFactory = std::function<std::unique_ptr<ITrimExportDialog>(
    const QString& registryRoot, QWidget* parent)>;
void SetTrimExportDialogFactory(TrimExportDialogFactory factory);
const TrimExportDialogFactory& InstalledTrimExportDialogFactory();

struct ClipViewerServices {
    // Where the "clips" values live.
    QString registryRoot;
    // Adds a file to the clip index.
    std::function<bool(const QString& path)> addClip;
    // Puts a prompt string into the main window's status bar.
    std::function<void(unsigned stringId)> setPrompt;
    // Asks the main window to close the viewer (its timer 111).
    std::function<void()> requestClose;
    // Gives the focus to the clips pane.
    std::function<void()> focusClipsPane;
    // The full-screen flag changed: the main window maximises, restores or
    // lays out again.
    std::function<void(bool fullScreen)> fullScreenChanged;
    // Whether the clips pane is folded (the top buttons move right).
    std::function<bool()> panesMinimized;
    // A message box, and a Yes/No question (true on Yes).
    std::function<void(const QString& text)> message;
    std::function<bool(const QString& text)> askYesNo;
    // The snapshot's save dialog from a proposed path; none when cancelled.
    std::function<std::optional<QString>(const QString& proposal)> askSnapshotPath;
    // Prints through the print dialog: called with a function that draws the
    // page on the chosen printer; false when the dialog was cancelled.
    std::function<bool(const std::function<bool(QPagedPaintDevice&)>& print)> print;
    // The trim/export dialog; none while the program has none (the menu
    // entry is disabled).
    std::function<std::unique_ptr<ITrimExportDialog>()> trimExportDialog;
};

class CClipViewerWnd : public QWidget, public ICommandTarget {
public:
    // Control and command ids.
    static constexpr unsigned kControlId = 58463;
    static constexpr unsigned kSeekSlider = 58464;
    static constexpr unsigned kPlayPause = 58470;
    static constexpr unsigned kStepForward = 58471;
    static constexpr unsigned kStepBack = 58472;
    static constexpr unsigned kSnapshot = 58473;
    static constexpr unsigned kSpeedSlider = 58481;
    static constexpr unsigned kVolumeSlider = 58482;
    static constexpr unsigned kClose = 58493;
    static constexpr unsigned kGoToStart = 58902;
    static constexpr unsigned kGoToEnd = 58903;
    static constexpr unsigned kCopy = 32791;
    static constexpr unsigned kZoomOut = 32793;
    static constexpr unsigned kTrimExport = 32802;
    static constexpr unsigned kFullScreen = 32819;
    static constexpr unsigned kPrint = 32823;
    // The prompt shown while the mouse moves over the viewer.
    static constexpr unsigned kZoomPrompt = 58479;
    // zkd clips count this many frames: the slider moves in ten-thousandths.
    static constexpr int kZkdFrames = 10000;
    // Timers: 1 starts playback after a clip opened; 666 stops it at the end
    // of a range played without looping.
    static constexpr unsigned kAutoplayTimer = 1;
    static constexpr unsigned kEndTimer = 666;
    // Timer 2 follows a clip that is still being written, once a second.
    static constexpr unsigned kGrowTimer = 2;
    static constexpr unsigned kGrowIntervalMs = 1000;
    // The play/pause button's bitmaps.
    static constexpr int kPlayingBitmap = 421;
    static constexpr int kPausedBitmap = 422;

    enum class PlayEngine { None, Stream, Step, Graph };

    CClipViewerWnd();
    ~CClipViewerWnd() override;

    ClipViewerServices& Services() { return m_services; }

    // Whether the viewer's window exists (shown by the main frame).
    bool IsShown() const { return m_bShown; }
    const QString& Path() const { return m_path; }

    // Creates the viewer's window as a child of `parent` (its controls on
    // the first call) and shows it.
    void Create(QWidget* parent);
    // Hides the window: playback stops and the clip is closed.
    void Destroy();

    zk::HRESULT OpenClip(const QString& path);
    void CloseClip();
    // True when `path` is open (compared without case).
    bool IsOpen(const QString& path) const;
    bool IsOpen() const { return m_bOpen; }
    zk::HRESULT OpenStatus() const { return m_hrOpen; }

    zk::HRESULT ShowFrame(int n);
    void StepForward();
    void StepBack();
    void GoToStart();
    void GoToEnd();

    // The wheel over the viewer (screen point); true when it zoomed.
    bool Zoom(int delta, QPoint globalPos);
    bool OnMouseWheel(int delta, QPoint globalPos);
    bool OnMouseWheel(int delta) { return OnMouseWheel(delta, QCursor::pos()); }
    void ZoomOut();
    void ToggleFullScreen();

    void SaveSnapshot();
    // Writes the current frame as JPEG (quality 95) to `path` through a
    // temporary beside it; the message text on failure, none on success.
    std::optional<QString> WriteSnapshot(const QString& path) const;
    void CopyFrame();
    void PrintFrame();
    // Draws the current frame on one page of `device`; false when painting
    // could not start.
    bool PrintPage(QPagedPaintDevice& device) const;
    void TrimExport();
    void OnDropFiles(const QStringList& paths);

    bool OnCommand(unsigned id, QWidget* control) override;

    // Playback.
    void TogglePlay();
    void StartPlay();
    void StopPlay();
    // The speed and volume sliders' positions take effect.
    void SetSpeed();
    void SetVolume();
    // Timers 1, 2 and 666 (the window timers call it on the GUI thread).
    void OnTimer(unsigned id);
    bool IsPlaying() const { return m_bPlaying.load(); }
    PlayEngine Engine() const { return m_engine; }
    double Speed() const { return m_dSpeed.load(); }
    int32_t VolumeLevel() const { return m_nVolume.load(); }
    zk::TimerHandle Timers() const { return m_timers.Handle(); }
    // The playback window while it plays the clip.
    CPlaybackWnd* PlaybackWindow() const { return m_playback.get(); }
    // The renderer window that shows a movie clip's frames (none when its
    // format was refused: the viewer then paints the frames itself).
    CBitmapRendererWnd* RendererWindow() const { return m_renderer.get(); }

    // The context menu's entries with their states, as it would open now.
    zk::menus::MenuItem ContextMenuItems() const;

    // State for the owner and tests.
    int CurrentFrame() const { return m_nCurrentFrame.load(); }
    int FrameCount() const { return m_nFrames; }
    int64_t Duration() const { return m_nDuration; }
    double ZoomFactor() const { return m_dZoom; }
    const std::array<uint32_t, 2>& TrimMarks() const { return m_marks; }
    void SetTrimMark(int index, uint32_t mark);
    QSize FrameSize() const { return m_frameRect.size(); }
    QSize DisplaySize() const { return m_displaySize; }
    const QRect& ImageRect() const { return m_imageRect; }
    const QRect& SourceRect() const { return m_sourceRect; }
    bool IsZkd() const { return m_bZkd; }
    bool HasAudio() const { return m_bHasAudio; }
    const QString& Title() const { return m_title; }
    const QDateTime& ClipTime() const { return m_clipTime; }
    // The information line painted while a clip is open.
    QString InfoLine() const;
    // The time of day at `frame` ("HH:mm:ss" from the clip's time), the seek
    // slider's tool tip; empty without a clip.
    QString FrameTimeText(int frame) const;
    // A copy of the current frame (top-down RGB32); null when there is none.
    QImage Frame() const;
    // Hands a frame in (any thread); the image area is repainted.
    void SetFrame(const QImage& frame);
    CBitmapSlider& SeekSlider() { return m_seekSlider; }
    CBitmapSlider& SpeedSlider() { return m_speedSlider; }
    CBitmapSlider& VolumeSlider() { return m_volumeSlider; }
    CSkinButton* Button(unsigned id);
    // Re-fits the picture into the window.
    void FitImage();

    // Mouse handlers in window coordinates (the Qt events call them).
    void OnLButtonDown(QPoint point);
    void OnMouseMove(QPoint point);
    void OnLButtonUp(QPoint point);
    void OnKeyDown(int key);
    bool IsPanning() const { return m_bPanning; }
    int DraggingMark() const { return m_nDraggingMark; }

    // The viewer fills the whole frame.
    bool m_bFullScreen = false;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    void OnCreate();
    void OnSize(int cx, int cy);
    zk::HRESULT OpenJpeg(const QString& path);
    zk::HRESULT OpenMovie(const QString& path);
    zk::HRESULT OpenAvi(const QString& path);
    zk::HRESULT FailOpen(zk::HRESULT status);
    void FinishOpen();
    zk::HRESULT ReadFrame(int n);
    // Takes the clip source's frame buffer as the current frame.
    void TakeSourceFrame();
    void ShowCurrent();
    // The frame a step forward or back shows (round from one end to the
    // other).
    int StepTarget(bool forward) const;
    // A clip still being written: its length is taken again and the
    // current frame and the slider keep their picture.
    void FollowGrowth();
    // AVI and the others, whose frames are times: the slider's range and
    // the end mark follow the longer clip.
    void FollowMovieGrowth();
    void ViewerPlayThread(CClipStream* stream, bool loop, int s, int e);
    void ViewerStepThread(bool loop, int s, int e);
    void ViewerGraphThread(CPlaybackWnd* playback, bool loop, int s, int e);
    // Plays the clip from the current frame through the playback window.
    bool StartPlaybackWindow(int s, int e);
    void ClosePlaybackWindow();
    int64_t FrameTimeHns(int frame) const;
    // The play thread's part of showing a frame: the slot is filled and the
    // repaint and slider update are queued to the GUI thread.
    void PostFrame(const QImage& frame);
    // Any thread: one queued repaint of the picture and slider update to the
    // current frame (requests coalesce until the GUI thread takes it).
    void PostPlaybackUpdate();
    bool StartStream(int s, int e);
    void UpdateButtons();
    void UpdateCursor(QPoint point);
    void OnSeek();
    // The end of a drag of the slider or a mark: playback paused by the
    // seek plays on from the frame shown.
    void OnSeekEnd();
    // Starts playing from the current frame with the button to match.
    void ResumePlay();
    // The slider's thumb at `frame`, unless the user drags it.
    void ShowSliderAt(int frame);
    // Seconds from the clip's start to `frame`.
    double FrameSeconds(int frame) const;
    void PaintBackground(QPainter& p);
    void PaintMarks(QPainter& p);
    QRect MarkRect(int index) const;
    bool HasFrame() const;
    bool MarksDiffer() const;
    void FocusAway();
    void ReplaceClip(const QString& original, const QString& exported);
    void StoreVolume();

    ClipViewerServices m_services;
    bool m_bShown = false;
    bool m_bCreated = false;
    bool m_bOpen = false;
    bool m_bZkd = false;
    bool m_bAvi = false;
    bool m_bJpeg = false;
    bool m_bHasAudio = false;
    std::atomic<bool> m_bPlaying {false};
    std::atomic<bool> m_bUpdatePosted {false};
    // A seek stopped playback, which goes on when the seek ends.
    bool m_bResumeAfterSeek = false;
    PlayEngine m_engine = PlayEngine::None;
    std::thread m_playThread;
    std::unique_ptr<CClipStream> m_stream; // made and deleted on the GUI thread
    std::unique_ptr<CPlaybackWnd> m_playback; // made and deleted on the GUI thread
    // Made and deleted on the GUI thread while no play thread runs.
    std::unique_ptr<CBitmapRendererWnd> m_renderer;
    std::atomic<double> m_dSpeed {1.0};
    std::atomic<int32_t> m_nVolume {-600};
    zk::TimerTarget m_timers {[this](unsigned id) { OnTimer(id); }};
    QString m_path;
    QString m_title;
    QDateTime m_clipTime;
    int64_t m_nDuration = -1;
    CClipSource m_source;
    // AVI clips: frames numbered as the index's samples, read bottom-up into
    // the second buffer and turned over into the first.
    CMovieFile m_movie;
    std::vector<uint8_t> m_movieBuffer;
    std::vector<uint8_t> m_sourceBuffer;

    CBitmapSlider m_speedSlider;
    CBitmapSlider m_volumeSlider;
    CBitmapSlider m_seekSlider;
    std::array<CSkinButton, 8> m_buttons;

    QRect m_frameRect {0, 0, 640, 480};
    QSize m_displaySize {640, 480};
    QRect m_imageRect;
    QRect m_sourceRect {0, 0, 640, 480};
    int m_nFrameStep = 1;
    std::atomic<int> m_nCurrentFrame {0};
    int m_nFrames = 0;
    double m_dFrameRate = 30.0;
    bool m_bHasFormat = false;

    mutable std::mutex m_frameLock; // guards m_frame
    QImage m_frame; // top-down RGB32

    std::array<uint32_t, 2> m_marks {};
    double m_dZoom = 1.0;
    bool m_bMenuOpen = false;
    bool m_bPanning = false;
    QPoint m_panStart;
    int m_nDraggingMark = -1;
    QPoint m_markDragStart;
    int m_nMarkDragPos = 0;
    zk::HRESULT m_hrOpen = 0;
};
