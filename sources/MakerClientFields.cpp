/*
 * Reads numbers out of wire text and a camera's login out of the registry.
 */
#include "sources/MakerClientFields.h"

#include "app/RegistryHelpers.h"

#include <cstdlib>

int AsciiNumber(QByteArrayView bytes)
{
    // A slice of a message has no zero behind it to stop atoi.
    const QByteArray text(bytes.data(), bytes.size()); // terminated copy
    return std::atoi(text.constData());
}

MakerLogin ReadMakerLogin(const QString& root, const QString& key)
{
    return {GetRegString(
                root, key, QStringLiteral("ipid"), QStringLiteral("admin"), KeyOpen::ExistingOnly),
        GetRegString(root, key, QStringLiteral("ippw"), QString(), KeyOpen::ExistingOnly)};
}
