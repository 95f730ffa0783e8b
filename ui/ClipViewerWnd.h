#pragma once
// CClipViewerWnd: the pane that plays one clip in place of the live view. Its
// window exists only while a clip is open (Create / Destroy); here it keeps
// which clip is open and whether it fills the frame. Playback joins it later.
//
// Threading: GUI thread only.

#include "ui/controls/ControlMessages.h"

#include <QString>
#include <QWidget>

class CClipViewerWnd : public QWidget, public ICommandTarget {
public:
    CClipViewerWnd() { setObjectName(QStringLiteral("ClipViewer")); }

    // Whether the viewer's window exists (a clip is open).
    bool IsShown() const { return m_bShown; }
    const QString& Path() const { return m_path; }

    // Creates the viewer's window as a child of `parent`.
    void Create(QWidget* parent)
    {
        setParent(parent);
        m_bShown = true;
        show();
    }
    // Destroys the viewer's window: the clip is closed.
    void Destroy()
    {
        hide();
        m_path.clear();
        m_bShown = false;
        m_bFullScreen = false;
    }
    void OpenClip(const QString& path) { m_path = path; }

    bool OnCommand(unsigned, QWidget*) override { return false; }
    // The zoom's share of the mouse wheel; true when it took the turn.
    bool OnMouseWheel(int delta)
    {
        Q_UNUSED(delta);
        return false;
    }

    // The viewer fills the whole frame.
    bool m_bFullScreen = false;

private:
    bool m_bShown = false;
    QString m_path;
};
