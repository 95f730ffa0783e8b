/*
 * Maps Windows library names to shared objects and opens them with dlopen. LoadLibraryA tries the
 * program's folder before the system search, and its handle serves GetProcAddress until
 * FreeLibrary drops it. LibraryLoads probes by opening and closing, while MissingLibraryText
 * reports the same mapped name and folder.
 */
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
    // An embedded NUL would end the C string early and open another name, and glibc's dlopen takes
    // an empty name for the main program.
    if (windowsName.isEmpty() || windowsName.contains('\0'))
        return nullptr;
    const QByteArray fileName = LibraryFileName(windowsName);
    if (fileName.contains('/'))
        return ::dlopen(fileName.constData(), RTLD_NOW);
    const QByteArray local = QFile::encodeName(ProgramLibraryFolder()) + '/' + fileName;
    // A local file that exists but fails to load, say for a missing dependency, falls through to
    // the system search.
    if (::access(local.constData(), F_OK) == 0) {
        if (HMODULE module = ::dlopen(local.constData(), RTLD_NOW))
            return module;
    }
    return ::dlopen(fileName.constData(), RTLD_NOW);
}

const std::vector<OptionalLibrary>& OptionalLibraries()
{
    // Built once, on the first call, so the returned reference stays valid until the program
    // exits.
    static const std::vector<OptionalLibrary> libraries {
        {"SeaMAX.DLL", "digital I/O alerts and inputs",
            "SM_Open, SM_Close, SM_GetDeviceConfig, SM_ReadDigitalInputs, "
            "SM_ReadDigitalOutputs, SM_WriteDigitalOutputs"},
        {"DS40xxSDK.dll", "Hikvision DS-4000 capture cards",
            "InitDSPs, DeInitDSPs, GetTotalDSPs, ChannelOpen, ChannelClose, GetOriginalImage, "
            "GetVideoPara"},
        {"PVPROP143N.DLL", "PV capture cards' inputs and watchdog",
            "PV_InitProperty, PV_UnInitProperty, PV_SetVideoSource, PV_SelectVideoSwitch, "
            "PV_SetWDT"},
    };
    return libraries;
}

bool LibraryLoads(const QByteArray& windowsName)
{
    HMODULE module = LoadLibraryA(windowsName);
    // FreeLibrary accepts nullptr, so a failed load needs no branch; the return below only
    // compares the pointer.
    FreeLibrary(module);
    return module != nullptr;
}

QString MissingLibraryText(const OptionalLibrary& library)
{
    // One arg call fills all four places in a single pass, so a "%1" within the folder's path is
    // not replaced.
    return QStringLiteral("%1 not found in %2 or the system's library path: no %3 "
                          "(the library must provide %4)")
        .arg(QString::fromLatin1(LibraryFileName(library.windowsName)), ProgramLibraryFolder(),
            QString::fromLatin1(library.feature), QString::fromLatin1(library.entryPoints));
}

bool FreeLibrary(HMODULE module)
{
    return module && ::dlclose(module) == 0;
}

void* GetProcAddress(HMODULE module, const char* name)
{
    // To dlsym a null handle is RTLD_DEFAULT in glibc, which would search the libraries already
    // loaded.
    return module && name ? ::dlsym(module, name) : nullptr;
}

} // namespace zk
