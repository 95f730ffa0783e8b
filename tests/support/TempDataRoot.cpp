#include "tests/support/TempDataRoot.h"

#include "platform/registry/Registry.h"

#include <QDir>

#include <cstdlib>
#include <stdexcept>

namespace zk::test {

TempDataRoot::TempDataRoot()
{
    if (const char* home = std::getenv("ZORVKELM_HOME"))
        m_previousHome = home;
    m_previousStore = RegStorePath();

    std::string pattern = (QDir::tempPath() + QStringLiteral("/zk-test-XXXXXX")).toStdString();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary data root");
    m_path = QString::fromStdString(pattern);
    ::setenv("ZORVKELM_HOME", pattern.c_str(), 1);
    RegUseStore(registryPath());
}

TempDataRoot::~TempDataRoot()
{
    if (m_previousHome)
        ::setenv("ZORVKELM_HOME", m_previousHome->c_str(), 1);
    else
        ::unsetenv("ZORVKELM_HOME");
    RegUseStore(m_previousStore);
    QDir(m_path).removeRecursively();
}

} // namespace zk::test
