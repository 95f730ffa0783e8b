#pragma once
// What the service wrapper and the program agree on, in plain C++ so that the
// wrapper links nothing else: the program's file name, the variable that puts
// it in service mode, the command mailslot's files and the data-root rule.

#include <cstdlib>
#include <string>

namespace zk::service {

// The program the wrapper runs, beside the wrapper's own file.
inline constexpr char kProgramName[] = "ZorvKelm";
// Set to "1" in the program's environment: it runs in service mode.
inline constexpr char kServiceModeVariable[] = "ZORVKELM_SERVICE";
// The command mailslot under "<data root>/ipc": its datagram socket, and the
// lock file whose exclusive flock(2) makes its owner.
inline constexpr char kIpcFolder[] = "ipc";
inline constexpr char kMailslotSocket[] = "mailslot.vurovu";
inline constexpr char kMailslotLock[] = "mailslot.vurovu.lock";
// The wrapper's status lines, under the data root.
inline constexpr char kStatusFile[] = "log/status.txt";

namespace detail {
inline std::string EnvValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

inline std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace detail

// $ZORVKELM_HOME, else $XDG_DATA_HOME/ZorvKelm, else
// $HOME/.local/share/ZorvKelm; empty variables count as unset. Empty when
// none is set.
inline std::string DataRootFromEnvironment()
{
    if (std::string home = detail::EnvValue("ZORVKELM_HOME"); !home.empty())
        return detail::WithoutTrailingSlashes(home);
    if (std::string xdg = detail::EnvValue("XDG_DATA_HOME"); !xdg.empty())
        return detail::WithoutTrailingSlashes(xdg) + "/ZorvKelm";
    if (std::string home = detail::EnvValue("HOME"); !home.empty())
        return detail::WithoutTrailingSlashes(home) + "/.local/share/ZorvKelm";
    return {};
}

} // namespace zk::service
