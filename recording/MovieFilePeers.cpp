// The clip writer's peers in the running program: the application object's
// clip index and xvidcore binding, and the registered clips pane.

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

CXvidCodec* ClipWriterPeers::Xvid()
{
    CZorvKelmApp* app = ZkAppOrNull();
    return app ? app->m_pXvid.get() : nullptr;
}

ClipWriterPeers& ClipWriterPeers::Program()
{
    static ClipWriterPeers peers;
    return peers;
}
