#pragma once
// The real ZorvKelm in a data root of its own, set up as a user would: the
// cameras and the web server are written into the settings store before the
// start, cameras are real peers on loopback (ffmpeg behind Python's HTTP
// server), and the program is reached only through its web server (curl and
// a Python client), its store, its IPC folder and, under Xvfb, the screen.

#include "tests/peers/PeerProcess.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TempDataRoot.h"

#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zk::test {

// A Motion JPEG camera: multipart parts with Content-Length from Python's
// HTTP server, pictures from ffmpeg.
struct MjpegCameraOptions {
    QSize size {1280, 720};
    int rate = 10;
    // bars, red-over-blue, grey, counter, still, moving, light-switch, flat
    // (one colour) or scene (that colour with detail in its brightness)
    QString pattern = QStringLiteral("bars");
    // The colour of flat and scene, as RRGGBB; empty: the peer's own (grey).
    QString colour;
    bool silent = false; // connected, but never a picture
    // Further arguments of mjpeg_http_server.py ("--stamp", "--move-at" 20).
    QStringList extra;
    // The port to listen on; 0: a free one.
    uint16_t port = 0;
};

struct HttpAnswer {
    int status = 0; // 0: no answer
    double seconds = 0;
    QByteArray body;
};

// What mjpeg_readers.py reports, reader by reader.
struct ReaderReport {
    std::vector<int> status;
    std::vector<double> first; // < 0: no picture
    std::vector<int> pictures;
};

class XvfbSession;

// What a run of the settings command printed, and its exit status (-1 when
// it did not end within a minute).
struct CommandRun {
    int exitCode = -1;
    QString output;
    QString errors;
};
// Runs `zkconfig` with `args` on the store of the test's data root.
CommandRun Zkconfig(const QStringList& args);
// `zkconfig camera add NAME --url URL --model MODEL`, as a user adds a camera.
CommandRun ZkconfigCameraAdd(const QString& name, const QString& url, const QString& model);

// The shell Motion JPEG camera (mjpeg_camera.sh): 320 x 240 red over blue
// with markers, 10 pictures a second. Not started yet.
PeerProcess RedOverBlueShellCamera();

class ProgramFixture : public ::testing::Test {
protected:
    ProgramFixture();
    ~ProgramFixture() override;

    // Starts a camera peer; nullptr (with a test failure) when it does not come up.
    PeerProcess* StartMjpegCamera(const MjpegCameraOptions& options = {});
    // Starts a 320 x 240 red-over-blue Motion JPEG camera and adds it as the
    // network camera `name` at 10 pictures a second; false (with a test
    // failure) when the camera does not come up.
    bool AddRedOverBlueCamera(const QString& name);
    // Starts a camera of `size` whose picture starts moving `moveAtSeconds`
    // after its start, `rate` pictures a second, and adds it as the network
    // camera `name` with motion detection on (sense 7000); false (with a test
    // failure) when the camera does not come up.
    bool AddMotionCamera(
        const QString& name, int rate, int moveAtSeconds, QSize size = QSize(320, 240));
    // Starts the A-law Motion JPEG camera (alaw_mjpeg_camera.py) sending a
    // 320 x 240 red-over-blue JPEG written into `folder`, `rate` pictures a
    // second, with the sound options `soundArguments` (--audio, --tone, ...),
    // and adds it as the network camera `name` with sound in its stream
    // (device 28), sound on, at 320 x 240; false (with a test failure) when
    // the camera does not come up.
    bool AddAlawCamera(
        const QString& name, const QString& folder, int rate, const QStringList& soundArguments);
    // Writes the camera's key as the camera dialogs do: a network camera of
    // model 8 at the peer's address with the frame rate `rate`. The stored
    // picture size is left at its default (640 x 480).
    void AddNetworkCamera(const QString& name, uint16_t port, int rate,
        const QString& path = QStringLiteral("/video.mjpg"));

    // Makes camera `name` record continuously into zkd clips, and the
    // program go live at its start without the countdown.
    void RecordContinuously(const QString& name);

    // Starts the program with the test's environment plus `extra`, and
    // `args` on its command line.
    void Start(const QStringList& extra = {}, const QStringList& args = {});
    // Starts the program on the display and waits up to 30 s for its main
    // window, then lets it settle; empty when the window does not show.
    QByteArray StartOnDesktop(XvfbSession& x, const QStringList& args = {});
    // Sends SIGTERM and waits up to `timeoutMs` for the end.
    ProgramResult Terminate(int timeoutMs = 10000);
    // Whether the web server answers yet.
    bool WebServerUp() const;

    // A GET on loopback, at most `maxSeconds`.
    HttpAnswer Fetch(const QString& path, double maxSeconds = 20) const;
    // The camera's picture as the web server serves it ("/image/<name>.jpg"),
    // once it has `size`; null when it does not within `timeoutMs`.
    QImage ServedPicture(
        const QString& name, QSize size = QSize(320, 240), int timeoutMs = 40000) const;
    // Readers of a Motion JPEG route, all connecting at once.
    ReaderReport ReadMjpeg(const QString& path, int readers, double seconds) const;

    // The text of the program's log files (written to the data root with
    // "LogEnable" set).
    QString LogText() const;

    const QString& DataRoot() const { return m_root.path(); }
    QProcess* Program() const { return m_program.get(); }
    uint16_t WebPort() const { return m_webPort; }
    QString Url(const QString& path) const;

    TempDataRoot m_root;
    uint16_t m_webPort = 0;
    // Runs in the program's process before it is executed (empty: nothing).
    std::function<void()> m_childSetup;
    std::unique_ptr<QProcess> m_program;
    std::vector<std::unique_ptr<PeerProcess>> m_cameras;
};

// The environment entries that let the sanitizer build of the program run on
// an X display (suppressions for the system's X11 and D-Bus libraries).
QStringList X11SanitizerEnvironment();

// The share of pixels near `rgb` in `image`, and their mean row.
struct ColourShare {
    double share = 0;
    double meanRow = 0;
};
ColourShare FindColour(const QImage& image, QRgb rgb, int tolerance = 40);

// Waits up to timeoutMs for the X screen to show red above blue, each on more
// than minShare of it: the red-over-blue camera picture on the desktop.
testing::AssertionResult ScreenShowsRedOverBlue(XvfbSession& x, double minShare, int timeoutMs);

// Desktop steps of the cases driven with real input under Xvfb.
// The first visible window whose name matches `pattern` (empty when none
// shows within timeoutMs).
QByteArray FindWindow(XvfbSession& x, const QString& pattern, int timeoutMs);
// Activates the window, then presses the keys (xdotool key names).
void SendKeys(XvfbSession& x, const QByteArray& window, const QStringList& keys);
// Right-clicks the empty layout of the main window, left of its middle.
void RightClickLayout(XvfbSession& x, const QByteArray& frame);
// From the empty layout, the sheet of a new camera with its name and short
// name typed, on its "Video" page (empty when no sheet shows).
QByteArray OpenNewCameraVideoPage(
    XvfbSession& x, const QByteArray& frame, const QString& name, const QString& shortName);
// From the camera in the middle of the main window, its context menu's
// "&Camera properties...", then `pageTabs` presses of ctrl+Tab in the sheet
// (whose window name matches `sheetPattern`): the sheet on that page (empty
// when no sheet shows).
QByteArray OpenCameraSheetPage(
    XvfbSession& x, const QByteArray& frame, const QString& sheetPattern, int pageTabs);
// Activates the window, then types the text as key strokes.
void TypeText(XvfbSession& x, const QByteArray& window, const QString& text);
// The screen as RGB32, or a null image.
QImage GrabScreen(XvfbSession& x);
// Where a window's inside stands on the screen, asked of the X server
// (xdotool counts a decorated window's offset in its frame twice).
QRect ClientArea(XvfbSession& x, const QByteArray& window);
// The bounding box of the red-over-blue picture's pixels inside `area`.
QRect RedOverBlueIn(const QImage& screen, const QRect& area);
// The whole screen as "<name>.png" in the build's test-output folder.
void Screenshot(XvfbSession& x, const QString& name);
// The frame counter of a camera slot in the shared status block.
uint32_t FramesOfSlot(const QString& dataRoot, int slot);

// Descriptors the web server keeps for its next connections, whatever came
// before: up to 16 store connections shared by its connection threads (three
// descriptors each) and up to 16 threads waiting for a connection (a wake-up
// each), and a few more of the program's own. A case that counts what
// clients leave behind allows these.
inline constexpr int kDescriptorsKeptForNextConnections = 16 * 3 + 16 + 16;

} // namespace zk::test
