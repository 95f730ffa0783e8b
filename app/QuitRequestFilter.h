#pragma once
// A quit request to the application object (the X session manager's end of
// the session, a quit from the window system) runs the session's end, so the
// loop never ends before the cameras have stopped. Installed on the
// application object; GUI thread.

#include <QObject>

class CZorvKelmApp;

class QuitRequestFilter : public QObject {
public:
    explicit QuitRequestFilter(CZorvKelmApp& app)
        : m_app(app)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CZorvKelmApp& m_app;
};
