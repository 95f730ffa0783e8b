#pragma once
// CClipsPane: the clips list beside the live view. What the main window's
// close and layout use of it: the settings-changed flag with the values it
// saves, the folded flag, whether its worker threads have stopped, and its
// place in the command routing (first). It owns the clip storage manager
// (CClipStorage), whose threads start with the pane's creation and whose
// queues its entry points reach. The list itself comes later.
//
// Threading: GUI thread only, except the IClipsPane members and
// ThreadsStopped.

#include "app/ClipsPaneAccess.h"
#include "recording/ClipStorage.h"
#include "ui/controls/ControlMessages.h"

#include <QWidget>

#include <memory>

class CClipsPane : public QWidget, public ICommandTarget, public IClipsPane {
public:
    static constexpr int kControlId = 4096;

    CClipsPane();
    ~CClipsPane() override;

    // IClipsPane, any thread.
    void QueueFileCommand(const QString& path, uint32_t commandId) override;
    void QueueFtpBackup(const QString& path) override;
    void RemoveFtpBackup(const QString& path) override;
    void RenameFtpBackup(const QString& oldPath, const QString& newPath) override;
    bool IsInNewFolder(const QString& path) override;

    // Creation as a child of the main window: starts the storage and
    // move-queue threads, except in a console (which sends file commands
    // through the mailslot instead).
    bool Create(QWidget* parent);

    // Called at shutdown: tells the threads to stop and is true once they
    // have ended (and been freed).
    bool ThreadsStopped();

    // Reads the clip folders and the backup switch again.
    void ReloadFolders() override;

    // The storage manager, once created.
    CClipStorage* Storage() { return m_storage.get(); }

    bool OnCommand(unsigned, QWidget*) override { return false; }
    // Selects every clip of the shown folder.
    void SelectAll() { ++m_nSelectAllCalls; }
    int SelectAllCalls() const { return m_nSelectAllCalls; }

    bool m_bSettingsChanged = false;
    bool m_bMinimized = false;
    unsigned m_nSortFolder = 0;
    unsigned m_nStampHeight = 0;

private:
    static ClipStorageFolders ReadFolders();

    int m_nSelectAllCalls = 0;
    std::unique_ptr<CClipStorage> m_storage;
};
