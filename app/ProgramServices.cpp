#include "app/ProgramServices.h"

#include "app/ZorvKelmApp.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <turbojpeg.h>

bool StartJpegCodec()
{
    tjhandle handle = tjInitCompress();
    if (!handle)
        return false;
    tjDestroy(handle);
    return true;
}

bool HasMotionJpegDecoder()
{
    return avcodec_find_decoder_by_name("mjpeg") != nullptr;
}

bool InitDirectDraw(CZorvKelmApp&)
{
    return true;
}

void ReleaseDirectDraw(CZorvKelmApp&)
{
}

uint32_t VideoPipeServerThread(CZorvKelmApp& app)
{
    return app.m_videoPipeServer ? app.m_videoPipeServer(app) : 0;
}

uint32_t VideoPipeClientThread(CZorvKelmApp& app)
{
    return app.m_videoPipeClient ? app.m_videoPipeClient(app) : 0;
}
