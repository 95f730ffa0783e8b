#pragma once
// The login manager's D-Bus names, shared by the session and power layers.

#include <QString>

namespace zk::logind {

inline const QString kService = QStringLiteral("org.freedesktop.login1");
inline const QString kPath = QStringLiteral("/org/freedesktop/login1");
inline const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace zk::logind
