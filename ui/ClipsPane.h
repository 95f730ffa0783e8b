#pragma once
// CClipsPane: the clips list beside the live view. What the main window's
// close and layout use of it: the settings-changed flag with the values it
// saves, the folded flag, whether its worker threads have stopped, and its
// place in the command routing (first). The list itself comes later.
//
// Threading: GUI thread only, except ThreadsStopped.

#include "app/ClipsPaneAccess.h"
#include "ui/controls/ControlMessages.h"

#include <QWidget>

class CClipsPane : public QWidget, public ICommandTarget, public IClipsPane {
public:
    static constexpr int kControlId = 4096;

    CClipsPane()
    {
        setObjectName(QString::number(kControlId));
        RegisterClipsPane(this);
    }
    ~CClipsPane() override { UnregisterClipsPane(this); }

    // IClipsPane, any thread. The FTP backup queue comes later.
    void QueueFtpBackup(const QString& /*path*/) override { }
    bool IsInNewFolder(const QString& path) override { return IsInNewClipsFolder(path); }

    // Creation as a child of the main window.
    bool Create(QWidget* parent)
    {
        setParent(parent);
        setFocusPolicy(Qt::StrongFocus);
        show();
        return true;
    }

    // True once the pane's worker threads have ended (and been freed).
    bool ThreadsStopped() { return true; }

    bool OnCommand(unsigned, QWidget*) override { return false; }
    // Selects every clip of the shown folder.
    void SelectAll() { ++m_nSelectAllCalls; }
    int SelectAllCalls() const { return m_nSelectAllCalls; }

    bool m_bSettingsChanged = false;
    bool m_bMinimized = false;
    unsigned m_nSortFolder = 0;
    unsigned m_nStampHeight = 0;

private:
    int m_nSelectAllCalls = 0;
};
