#include "platform/process/Library.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

namespace zk {

namespace {

struct NameMapping {
    const char* windowsName;
    const char* fileName;
};

// The optional libraries the program names: digital I/O, xvidcore, and the
// capture card with its property library.
constexpr NameMapping kLibraryNames[] = {
    {"SeaMAX.DLL", "libSeaMAX.so"},
    {"xvidcore.dll", "libxvidcore.so.4"},
    {"DS40xxSDK.dll", "libDS40xxSDK.so"},
    {"PVPROP143N.DLL", "libPVPROP143N.so"},
};

} // namespace

QByteArray LibraryFileName(const QByteArray& windowsName)
{
    for (const NameMapping& m : kLibraryNames) {
        if (windowsName.compare(m.windowsName, Qt::CaseInsensitive) == 0)
            return m.fileName;
    }
    return windowsName;
}

QString ProgramLibraryFolder()
{
    // /proc/self/exe works before (and without) a Qt application object.
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

HMODULE LoadLibraryA(const QByteArray& windowsName)
{
    if (windowsName.isEmpty() || windowsName.contains('\0'))
        return nullptr;
    const QByteArray fileName = LibraryFileName(windowsName);
    if (fileName.contains('/'))
        return ::dlopen(fileName.constData(), RTLD_NOW);
    const QByteArray local = QFile::encodeName(ProgramLibraryFolder()) + '/' + fileName;
    if (::access(local.constData(), F_OK) == 0) {
        if (HMODULE module = ::dlopen(local.constData(), RTLD_NOW))
            return module;
    }
    return ::dlopen(fileName.constData(), RTLD_NOW);
}

bool FreeLibrary(HMODULE module)
{
    return module && ::dlclose(module) == 0;
}

void* GetProcAddress(HMODULE module, const char* name)
{
    return module && name ? ::dlsym(module, name) : nullptr;
}

} // namespace zk
