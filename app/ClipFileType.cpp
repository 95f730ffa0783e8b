/*
 * Registers the clip file type for a program through the file-type layer, either on a request for
 * one of its class keys or directly when it is not registered yet.
 */
#include "app/ClipFileType.h"

#include "platform/filetype/FileType.h"

bool SetClassesRootValue(const QString& subKey, const QString& text, const QString& program)
{
    Q_UNUSED(text);
    // Both sides are lower-cased, so ".ZKD" matches as well.
    const QString key = subKey.toLower();
    const QString type = kClipTypeName.toLower();
    const bool clipKey = key == u".zkd" || key == type
        || key == type + QStringLiteral("\\shell\\open")
        || key == type + QStringLiteral("\\shell\\open\\command")
        || key == type + QStringLiteral("\\defaulticon");
    if (!clipKey)
        return false;
    return zk::FileType().Register(program).ok();
}

QString RegisterClipFileTypeFor(const QString& program)
{
    const zk::FileType fileType;
    if (fileType.IsRegistered(program))
        return {};
    const zk::FileTypeResult result = fileType.Register(program);
    return result.ok() ? QString() : result.message;
}
