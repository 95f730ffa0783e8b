#pragma once
// Libraries loaded by name, in place of LoadLibraryA / FreeLibrary /
// GetProcAddress. The program names its optional libraries by their Windows
// file names ("SeaMAX.DLL", "xvidcore.dll"); a fixed map turns those into the
// shared objects that stand for them here. A name is looked up first in the
// program's library folder (the folder of the program file), then in the
// system's paths (dlopen's own search).
//
// Threading: every function may be called from any thread; dlopen and
// dlclose count references themselves.

#include <QByteArray>
#include <QString>

#include <vector>

namespace zk {

using HMODULE = void*;

// The shared-object name for a Windows library name, compared without regard
// to case ("seamax.dll" -> "libSeaMAX.so"). A name that is not in the map is
// used as it stands.
QByteArray LibraryFileName(const QByteArray& windowsName);

// The folder the program's own libraries are looked up in first: the folder
// of the running program file.
QString ProgramLibraryFolder();

// dlopen(RTLD_NOW) of the mapped name: from the program's library folder,
// else through the system paths; a name holding "/" is opened as it stands.
// nullptr when the library cannot be loaded.
HMODULE LoadLibraryA(const QByteArray& windowsName);
// A library the program can do without, which a user supplies for a
// feature: the Windows name the program asks for, the feature and the entry
// points the program calls.
struct OptionalLibrary {
    const char* windowsName;
    const char* feature;
    const char* entryPoints;
};
// The digital I/O library and the two capture-card libraries.
const std::vector<OptionalLibrary>& OptionalLibraries();
// Whether `windowsName` loads (it is unloaded again at once).
bool LibraryLoads(const QByteArray& windowsName);
// The log line telling that `library` is absent: its file name, where it is
// looked for, its feature and its entry points.
QString MissingLibraryText(const OptionalLibrary& library);

// dlclose. False for nullptr or when dlclose fails.
bool FreeLibrary(HMODULE module);
// dlsym; nullptr when the entry point is missing.
void* GetProcAddress(HMODULE module, const char* name);

} // namespace zk
