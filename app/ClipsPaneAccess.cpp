/*
 * Keeps the one registered clips pane in an atomic pointer for callers on any thread, and works
 * out the New clips folder from its setting.
 */
#include "app/ClipsPaneAccess.h"

#include "app/RegistryHelpers.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"

#include <atomic>

namespace {

// "c:\ZorvKelm\New"
constexpr unsigned kIdsDefaultNewPath = 58643;

std::atomic<IClipsPane*> g_pane {nullptr};

} // namespace

IClipsPane* GetClipsPane()
{
    return g_pane.load();
}

void RegisterClipsPane(IClipsPane* pane)
{
    g_pane.store(pane);
}

void UnregisterClipsPane(IClipsPane* pane)
{
    IClipsPane* expected = pane;
    // Compare and clear are one atomic step, so a different pane registered meanwhile is kept.
    g_pane.compare_exchange_strong(expected, nullptr);
}

QString NewClipsFolder()
{
    return zk::MapWindowsPath(GetRegString(kRegistryRoot, QStringLiteral("clips"),
        QStringLiteral("path"), zk::LoadString(kIdsDefaultNewPath)));
}

bool IsInNewClipsFolder(const QString& path)
{
    return zk::IsInsideFolder(path, NewClipsFolder());
}
