#pragma once
// The systemd unit "ZorvKelm.service", in plain C++ so that the service
// wrapper (which links nothing of ours) prints the same text as the Startup
// page installs: ServiceUnitText in ServiceControl.h is this function over Qt
// strings, and "ZorvKelmService --print-unit" prints it for a headless
// machine.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk::unit {

struct UnitSettings {
    std::string wrapperPath; // the program ExecStart= runs
    std::string dataRoot; // ZORVKELM_HOME of the service
    std::string consoleGroup; // ZORVKELM_CONSOLE_GROUP, empty for none
    std::string user; // User=, empty for none
    std::string group; // Group=, empty for none
};

namespace detail {

inline bool HasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// A value inside a double-quoted unit word: backslash and quote escaped,
// "%" doubled (a specifier). "$" stays single: systemd expands no variables
// in the program's own path, and Environment= values are not expanded.
inline std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '%')
            out += '%';
        out += c;
    }
    return out + '"';
}

// A plain value (User=, Group=): only specifiers are expanded there.
inline std::string Plain(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

} // namespace detail

// The text of the unit file; nothing when a value holds a control character
// (a unit line cannot carry it), or the program's path, user or group a
// quote or a backslash (systemd refuses to run such a path), or the user or
// group a blank.
inline std::optional<std::string> UnitText(const UnitSettings& settings)
{
    using detail::Quoted;
    for (const std::string* value : {&settings.wrapperPath, &settings.dataRoot,
             &settings.consoleGroup, &settings.user, &settings.group}) {
        if (detail::HasControlCharacter(*value))
            return std::nullopt;
    }
    for (const std::string* value : {&settings.wrapperPath, &settings.user, &settings.group}) {
        if (value->find_first_of("\"'\\") != std::string::npos)
            return std::nullopt;
    }
    for (const std::string* value : {&settings.user, &settings.group}) {
        if (value->find(' ') != std::string::npos)
            return std::nullopt;
    }
    std::string text = "[Unit]\n"
                       "Description=Zorv Kelm Service\n"
                       "Wants=network-online.target\n"
                       "After=network-online.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=notify\n"
                       "NotifyAccess=main\n";
    text += "ExecStart=" + Quoted(settings.wrapperPath) + '\n';
    if (!settings.dataRoot.empty())
        text += "Environment=" + Quoted("ZORVKELM_HOME=" + settings.dataRoot) + '\n';
    if (!settings.consoleGroup.empty())
        text += "Environment=" + Quoted("ZORVKELM_CONSOLE_GROUP=" + settings.consoleGroup) + '\n';
    if (!settings.user.empty())
        text += "User=" + detail::Plain(settings.user) + '\n';
    if (!settings.group.empty())
        text += "Group=" + detail::Plain(settings.group) + '\n';
    // Every camera, web connection and clip holds descriptors: the default
    // soft limit of 1024 is reached with a few dozen cameras.
    text += "KillMode=mixed\n"
            "TimeoutStopSec=130\n"
            "LimitNOFILE=65536\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n";
    return text;
}

// The settings of the service for `dataRoot`: the wrapper at `wrapperPath`,
// the console group of $ZORVKELM_CONSOLE_GROUP, and as user and group the
// data root's owner, else this process's, so that the service writes files
// that user's console can open.
inline UnitSettings CurrentUnitSettings(const std::string& wrapperPath, const std::string& dataRoot)
{
    UnitSettings settings;
    settings.wrapperPath = wrapperPath;
    settings.dataRoot = dataRoot;
    if (const char* group = std::getenv("ZORVKELM_CONSOLE_GROUP"))
        settings.consoleGroup = group;
    struct stat st { };
    const bool exists = ::stat(dataRoot.c_str(), &st) == 0;
    const uid_t uid = exists ? st.st_uid : ::geteuid();
    const gid_t gid = exists ? st.st_gid : ::getegid();
    if (const passwd* user = ::getpwuid(uid))
        settings.user = user->pw_name;
    if (const group* g = ::getgrgid(gid))
        settings.group = g->gr_name;
    return settings;
}

} // namespace zk::unit
