/*
 * Works out the display's pixel format and whether the session is remote, and keeps both in
 * DirectDrawObjects. InitDirectDraw resets the objects on each attempt, then takes a fixed format
 * in service mode or asks the primary screen, retrying while there is none.
 */
#include "app/DirectDraw.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"

#include <QGuiApplication>
#include <QScreen>

#include <unistd.h>

namespace {

constexpr unsigned kLowColourString = 58587;

// The masks of the usual formats of a display of that depth.
DisplayFormat FormatOfDepth(int depth)
{
    switch (depth) {
    // Depth 15 is reported as 16 bits per pixel with 5-5-5 masks, so it does not count as low
    // colour in InitDirectDraw.
    case 15:
        return {16, 0x7C00, 0x03E0, 0x001F};
    case 16:
        return {16, 0xF800, 0x07E0, 0x001F};
    case 24:
    case 32:
        return {depth, 0x00FF0000, 0x0000FF00, 0x000000FF};
    default:
        return {depth, 0, 0, 0};
    }
}

} // namespace

bool IsRemoteSession()
{
    if (!qEnvironmentVariableIsEmpty("SSH_CONNECTION"))
        return true;
    const QString display = qEnvironmentVariable("DISPLAY");
    // The last colon is the one before the display number, so "::1:0" yields the host "::1". A
    // colon at position 0, as in ":0", or none at all means no host.
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    const QString host = display.left(colon);
    if (host == QLatin1String("unix") || host == QLatin1String("localhost")
        || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"))
        return false;
    char name[256] = {};
    // Without a name of its own to compare, the machine treats the named host as another one.
    if (::gethostname(name, sizeof name - 1) != 0)
        return true;
    return host.compare(QString::fromLocal8Bit(name), Qt::CaseInsensitive) != 0;
}

// Leaves remoteSession and remoteVideo alone; InitDirectDraw sets them again right after.
void ReleaseDirectDraw(DirectDrawObjects& objects)
{
    objects.ready = false;
    objects.format = {};
}

bool InitDirectDraw(DirectDrawObjects& objects, const DirectDrawOptions& options)
{
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    const bool serviceMode = options.serviceMode || offscreen;
    // The wait comes before every attempt but the first, so ten attempts sleep 900 ms at most.
    for (int attempt = 0; attempt < kDirectDrawAttempts; ++attempt) {
        if (attempt > 0)
            options.clock->Sleep(kDirectDrawRetryMs);
        ReleaseDirectDraw(objects);
        objects.remoteSession = IsRemoteSession();
        objects.remoteVideo = objects.remoteSession.load() ? GetRegDword(kRegistryRoot,
                                  QStringLiteral("Options"), QStringLiteral("remotevideo"), 1)
                                                    : 0;
        if (serviceMode) {
            // The frames' own format: 32-bit BGRX.
            objects.format = FormatOfDepth(32);
            objects.ready = true;
            return true;
        }
        QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
            ? QGuiApplication::primaryScreen()
            : nullptr;
        if (!screen)
            continue;
        objects.format = FormatOfDepth(screen->depth());
        objects.ready = true;
        if (objects.format.bitsPerPixel < 16 && options.showMessage)
            options.showMessage(kLowColourString);
        return true;
    }
    // After the last failure `ready` is still false while the result is true, so only `ready`
    // tells whether a format was read.
    LogMessage(QStringLiteral("Display"),
        QStringLiteral("%1").arg(kDirectDrawFailure, 8, 16, QLatin1Char('0')), 2);
    return true;
}
