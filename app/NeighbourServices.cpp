#include "app/NeighbourServices.h"

bool CWebConnection::PushFrame(int, int, const void*, const void*, uint32_t)
{
    return false;
}

void CWebConnection::PushAudio(const void*, int)
{
}

void CTsMuxer::PushFrame(uint32_t, const void*)
{
}

void CTsMuxer::PushAudio(const void*, int)
{
}

void CTsMuxer::Close()
{
}
