#pragma once
// CClipViewerWnd: the pane that plays one clip in place of the live view.
// Here it keeps which clip is open; playback joins it later.

#include <QString>

class CClipViewerWnd {
public:
    bool IsShown() const { return m_bShown; }
    const QString& Path() const { return m_path; }

    void OpenClip(const QString& path)
    {
        m_path = path;
        m_bShown = true;
    }
    void Close()
    {
        m_path.clear();
        m_bShown = false;
    }

private:
    bool m_bShown = false;
    QString m_path;
};
