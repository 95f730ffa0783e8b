// The clip writer's peers in the running program: the application object's
// clip index and the registered clips pane.

#include "app/ZorvKelmApp.h"
#include "recording/MovieFile.h"

void ClipWriterPeers::AddClip(const QString& path)
{
    if (CZorvKelmApp* app = ZkAppOrNull())
        app->AddClip(path);
}

IClipsPane* ClipWriterPeers::ClipsPane()
{
    return GetClipsPane();
}

ClipWriterPeers& ClipWriterPeers::Program()
{
    static ClipWriterPeers peers;
    return peers;
}
