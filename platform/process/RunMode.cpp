/*
 * Decides from environment variables whether the process has a display or runs as the service,
 * each overload without arguments passing the system environment to its twin.
 */
#include "platform/process/RunMode.h"

namespace zk {

namespace {

bool IsSetNonEmpty(const QProcessEnvironment& environment, const QString& name)
{
    // An unset variable yields an empty string, so unset and empty count alike.
    return !environment.value(name).isEmpty();
}

} // namespace

bool IsWindowStationVisible(const QProcessEnvironment& environment)
{
    const QString forced = environment.value(QString::fromLatin1(kServiceModeVariable));
    if (forced == u"1")
        return false;
    if (forced == u"0")
        return true;
    // With DISPLAY empty and WAYLAND_DISPLAY "wayland-0", the second test makes it visible.
    return IsSetNonEmpty(environment, QStringLiteral("DISPLAY"))
        || IsSetNonEmpty(environment, QStringLiteral("WAYLAND_DISPLAY"));
}

bool IsWindowStationVisible()
{
    return IsWindowStationVisible(QProcessEnvironment::systemEnvironment());
}

bool IsStartedByServiceWrapper(const QProcessEnvironment& environment)
{
    return environment.value(QString::fromLatin1(kServiceModeVariable)) == u"1";
}

bool IsStartedByServiceWrapper()
{
    return IsStartedByServiceWrapper(QProcessEnvironment::systemEnvironment());
}

} // namespace zk
