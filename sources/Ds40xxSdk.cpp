#include "sources/Ds40xxSdk.h"

bool CDs40xxSdk::Init()
{
    m_open = false;
    return false;
}

void CDs40xxSdk::Close()
{
    m_open = false;
}
