#pragma once
// A private X display for tests that need a real window system: Xvfb on a
// free display number with the openbox window manager, so frameless windows
// can be moved and resized through the window manager as on a desktop. Both
// are stopped when the object goes out of scope.

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace zk::test {

class XvfbSession {
public:
    XvfbSession();
    ~XvfbSession();
    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    // Whether Xvfb, openbox and xdotool are installed.
    static bool Available();

    // Starts the server (`size` like "1280x1024", depth 24, or with its depth
    // as "1280x1024x16") and the window manager and
    // waits until each answers, within timeoutMs each; when they do not,
    // once more on a fresh display. On failure error() says why.
    bool Start(const QString& size = QStringLiteral("1280x1024"), int timeoutMs = 30000);
    void Stop();

    // Xvfb picks a free display number itself and writes it to its standard
    // output once it accepts clients (-displayfd 1): two sessions starting at
    // once never share a display. The server never resets (-noreset): by
    // default it resets when its last client leaves and drops a client whose
    // connection it had just taken, so a program that connects as a probing
    // xdotool ends could not open the display on a loaded machine. The
    // arguments for a server of `size`, and
    // the display such a started server announces within timeoutMs (empty
    // when it did not).
    static QStringList ServerArguments(const QString& size);
    static QString WaitForDisplay(QProcess& server, int timeoutMs);

    // ":<n>", the value for DISPLAY.
    const QString& Display() const { return m_display; }
    const QString& Error() const { return m_error; }

    // Runs a tool (xdotool, import, ...) on the display; its standard output
    // (trimmed) when it succeeded, else nothing.
    std::optional<QByteArray> Run(
        const QString& program, const QStringList& args, int timeoutMs = 5000) const;
    std::optional<QByteArray> Xdotool(const QStringList& args) const
    {
        return Run(QStringLiteral("xdotool"), args);
    }

    // The first visible window whose name matches `pattern`, asked once
    // (empty when none shows yet).
    QByteArray FindWindow(const QString& pattern) const;
    // Where the window stands on the display and its size.
    QRect WindowGeometry(const QByteArray& window) const;
    // The pixels of `area` of the root window (the whole screen when empty),
    // read from the server directly (no tool process, no image file); null
    // when the display does not answer.
    QImage Grab(const QRect& area = {}) const;
    // The environment a child process needs to show its windows on this
    // display (for StartSelfAsChild).
    QStringList ChildEnvironment() const;

private:
    bool StartOnce(const QString& size, int timeoutMs);

    QString m_display;
    QString m_error;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_manager;
};

} // namespace zk::test
