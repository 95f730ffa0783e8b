#include "app/NeighbourServices.h"

void CTsMuxer::PushFrame(uint32_t, const void*)
{
}

void CTsMuxer::PushAudio(const void*, int)
{
}

void CTsMuxer::Close()
{
}
