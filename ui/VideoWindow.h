#pragma once
// The child window both video windows of the clip viewer draw in: a black
// background with a part of a display surface (the source rectangle, the
// whole picture when empty) stretched over the whole client area. Frames
// written into the surface from any thread ask for one coalesced repaint.
//
// The mouse passes through to the parent window, which receives it in its
// own coordinates.
//
// Threading: GUI thread, except that the surface's repaint poster runs on
// the writing thread and only queues a call to the window.

#include "platform/ui/DisplaySurface.h"

#include <QRect>
#include <QWidget>

#include <memory>

class CVideoWindow : public QWidget {
public:
    CVideoWindow(QWidget* parent, const QString& name, std::shared_ptr<zk::DisplaySurface> surface);
    ~CVideoWindow() override;

    const std::shared_ptr<zk::DisplaySurface>& Surface() const { return m_surface; }
    // The part of the picture shown, in picture pixels (empty: all of it).
    void SetSourceRect(const QRect& rect);
    const QRect& SourceRect() const { return m_source; }
    // The number of paints so far.
    int PaintCount() const { return m_paints; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    struct Token {
        CVideoWindow* window;
    };
    std::shared_ptr<zk::DisplaySurface> m_surface;
    std::shared_ptr<Token> m_token;
    QRect m_source;
    int m_paints = 0;
};
