#pragma once
// The main window's icon in the desktop's notification area, as a small
// interface: the program's form is QSystemTrayIcon (StatusNotifierItem or an
// XEmbed tray, whichever the desktop offers); tests put a recording fake in
// its place. The icon has no menu of its own: clicks are handed to the
// window, which shows its own menu.
//
// Threading: GUI thread only.

#include <QIcon>
#include <QString>

#include <functional>
#include <memory>

class TrayIcon {
public:
    enum class Click { Left, Right };

    virtual ~TrayIcon() = default;
    // Shows the icon with its tip; false when the desktop has no tray to
    // take it (the icon is then not shown).
    virtual bool Add(const QIcon& icon, const QString& tip) = 0;
    // Changes the picture of a shown icon.
    virtual void SetIcon(const QIcon& icon) = 0;
    // Takes the icon away.
    virtual void Remove() = 0;

    // Called for each click on the icon.
    std::function<void(Click click)> onClick;
};

// The desktop's tray icon (QSystemTrayIcon).
std::unique_ptr<TrayIcon> CreateSystemTrayIcon();
