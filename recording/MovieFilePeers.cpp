// The clip writer's peers in the running program: the recording host's clip
// index and xvidcore binding, and the registered clips pane.

#include "recording/RecordingHost.h"
#include "recording/MovieFile.h"

void ClipWriterPeers::AddClip(const QString& path)
{
    if (IRecordingHost* host = RecordingHost())
        host->AddClip(path);
}

IClipsPane* ClipWriterPeers::ClipsPane()
{
    return GetClipsPane();
}

CXvidCodec* ClipWriterPeers::Xvid()
{
    IRecordingHost* host = RecordingHost();
    return host ? host->Xvid() : nullptr;
}

ClipWriterPeers& ClipWriterPeers::Program()
{
    static ClipWriterPeers peers;
    return peers;
}
