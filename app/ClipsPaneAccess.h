#pragma once
// How engine code reaches the clips pane without seeing a widget: the pane's
// entry points the clip writer and the storage code call. ui/'s CClipsPane
// implements the interface and registers itself for its lifetime; engine code
// asks GetClipsPane(), which is none while no pane exists (service start-up,
// tests, shutdown). The members with a body do nothing in a pane without a
// storage manager.
//
// Threading: every member may be called from any thread. The pane lives as
// long as the main window, which outlives every camera and writer.

#include <QString>

#include <cstdint>

class IClipsPane {
public:
    virtual ~IClipsPane() = default;

    // Queues the clip for FTP backup.
    virtual void QueueFtpBackup(const QString& path) = 0;
    // True when the clip lies inside the New clips folder.
    virtual bool IsInNewFolder(const QString& path) = 0;
    // Queues a file command (32803 recycle, 32804 destroy, 32818 store) for
    // the move-queue thread, which checks the path before acting on it.
    virtual void QueueFileCommand(const QString& /*path*/, uint32_t /*commandId*/) { }
    // A clip disk is short of space (`reason` says how, for the log): the
    // storage manager runs a pass at once instead of at its next beat.
    virtual void RequestStoragePass(const QString& /*reason*/) { }
    // Reads the clip folders and the backup switch again.
    virtual void ReloadFolders() { }
    // Drops the clip from the FTP backup queue, or gives its entry the new
    // path (case-insensitive, searched from the end).
    virtual void RemoveFtpBackup(const QString& /*path*/) { }
    virtual void RenameFtpBackup(const QString& /*oldPath*/, const QString& /*newPath*/) { }
};

// The registered pane, or none.
IClipsPane* GetClipsPane();
// The pane's constructor and destructor; unregistering another pane than the
// registered one changes nothing.
void RegisterClipsPane(IClipsPane* pane);
void UnregisterClipsPane(IClipsPane* pane);

// The network form of a clip folder. Folders are file-system paths here and
// mapped drives do not exist, so the path stays as it is.
inline void GetUncPath(QString& /*path*/)
{
}

// The New clips folder: "clips" "path" (default "c:\ZorvKelm\New") mapped
// by the path helper.
QString NewClipsFolder();

// The answer of IsInNewFolder: the path lies inside the folder of "clips"
// "path" (default "c:\ZorvKelm\New"), mapped and compared by the path helper.
bool IsInNewClipsFolder(const QString& path);
