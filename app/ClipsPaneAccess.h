#pragma once
// How engine code reaches the clips pane without seeing a widget: the pane's
// entry points the clip writer and the storage code call. ui/'s CClipsPane
// implements the interface and registers itself for its lifetime; engine code
// asks GetClipsPane(), which is none while no pane exists (service start-up,
// tests, shutdown).
//
// Threading: every member may be called from any thread. The pane lives as
// long as the main window, which outlives every camera and writer.

#include <QString>

class IClipsPane {
public:
    virtual ~IClipsPane() = default;

    // Queues the clip for FTP backup.
    virtual void QueueFtpBackup(const QString& path) = 0;
    // True when the clip lies inside the New clips folder.
    virtual bool IsInNewFolder(const QString& path) = 0;
};

// The registered pane, or none.
IClipsPane* GetClipsPane();
// The pane's constructor and destructor; unregistering another pane than the
// registered one changes nothing.
void RegisterClipsPane(IClipsPane* pane);
void UnregisterClipsPane(IClipsPane* pane);

// The New clips folder: "clips" "path" (default "c:\ZorvKelm\New") mapped
// by the path helper.
QString NewClipsFolder();

// The answer of IsInNewFolder: the path lies inside the folder of "clips"
// "path" (default "c:\ZorvKelm\New"), mapped and compared by the path helper.
bool IsInNewClipsFolder(const QString& path);
