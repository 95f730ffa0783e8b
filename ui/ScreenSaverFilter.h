#pragma once
// Refuses the screen saver while one of the program's own windows is the
// active window and Options "noscreensave" is set: the main window, the
// status window, a camera in its own desktop window and the options sheet
// each install this one filter. The answer is worked out again after every
// activation change (queued, so a switch between two watched windows never
// lets go in between) and handed to zk::RefuseScreenSaver.
//
// Threading: GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

class QWidget;

class ScreenSaverFilter : public QObject {
public:
    static ScreenSaverFilter& Instance();

    // The registry root whose Options "noscreensave" is read.
    void SetRegistryRoot(const QString& root) { m_root = root; }
    // Watches `window` (once; it may be destroyed at any time).
    void Watch(QWidget* window);
    // Works the answer out now.
    void Update();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString m_root;
    std::vector<QPointer<QWidget>> m_windows;
    bool m_updateQueued = false;
};
