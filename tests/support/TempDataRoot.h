#pragma once
// Gives one test its own data root: a fresh temporary folder set as
// ZORVKELM_HOME, with its own registry store. The folder and the previous
// environment are restored when the object goes out of scope.

#include <QString>

#include <optional>
#include <string>

namespace zk::test {

class TempDataRoot {
public:
    TempDataRoot();
    ~TempDataRoot();
    TempDataRoot(const TempDataRoot&) = delete;
    TempDataRoot& operator=(const TempDataRoot&) = delete;

    const QString& path() const { return m_path; }
    QString registryPath() const { return m_path + QStringLiteral("/registry.db"); }
    // Lets other users read (never write) the data root and its store, so a
    // child running as another user sees a store it may not change. False when
    // a mode could not be set.
    bool ShareReadOnly() const;

    // A path inside the data root.
    QString file(const QString& relative) const { return m_path + u'/' + relative; }

private:
    QString m_path;
    std::optional<std::string> m_previousHome;
    QString m_previousStore;
};

} // namespace zk::test
