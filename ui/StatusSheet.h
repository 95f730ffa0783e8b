#pragma once
// CStatusSheet: the status window ("Statistics and logs") the main window
// opens with its Stats command. Here only the window itself; its pages come
// later. It deletes itself when closed, which clears the frame's pointer.
//
// Threading: GUI thread only.

#include <QWidget>

#include <functional>

class CStatusSheet : public QWidget {
public:
    explicit CStatusSheet(QWidget* owner);
    // Shows page `page` (1: Cameras). The pages come later; tests and their
    // builders replace the hook.
    void ShowPage(int page)
    {
        m_lastPage = page;
        if (pageHook)
            pageHook(page);
    }
    int LastPage() const { return m_lastPage; }
    std::function<void(int page)> pageHook;

private:
    int m_lastPage = -1;
};
