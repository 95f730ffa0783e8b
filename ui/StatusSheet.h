#pragma once
// CStatusSheet: the status window ("Statistics and logs") the main window
// opens with its Stats command. Here only the window itself; its pages come
// later. It deletes itself when closed, which clears the frame's pointer.
//
// Threading: GUI thread only.

#include <QWidget>

class CStatusSheet : public QWidget {
public:
    explicit CStatusSheet(QWidget* owner);
};
