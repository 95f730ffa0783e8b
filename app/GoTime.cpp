/*
 * Reads the countdown setting and scales it to milliseconds.
 */
#include "app/GoTime.h"

#include "app/RegistryHelpers.h"

zk::DWORD StoredGoTime(const QString& root)
{
    return GetRegDword(root, QStringLiteral("Options"), QStringLiteral("gotime"), kDefaultGoTime);
}

uint32_t StoredGoTimeMs(const QString& root)
{
    // With nothing stored, 5 * 6000 gives 30000 ms.
    return uint32_t(StoredGoTime(root) * kGoTimeUnitMs);
}
