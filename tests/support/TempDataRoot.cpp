/*
 * Points the process at a fresh folder and registry store, then undoes it. The constructor saves
 * the old variable and store path before changing either, and the destructor puts both back. The
 * variable belongs to the whole process, so nested objects must end in reverse order.
 */
#include "tests/support/TempDataRoot.h"

#include "platform/registry/Registry.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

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
    // Leaves the temporary store before the folder holding it is deleted.
    RegUseStore(m_previousStore);
    QDir(m_path).removeRecursively();
}

bool TempDataRoot::ShareReadOnly() const
{
    if (::chmod(QFile::encodeName(m_path).constData(), 0755) != 0)
        return false;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const QByteArray file = QFile::encodeName(registryPath()) + suffix;
        // A file that does not exist is skipped and does not count as a failure.
        if (QFile::exists(QFile::decodeName(file)) && ::chmod(file.constData(), 0644) != 0)
            return false;
    }
    return true;
}

} // namespace zk::test
