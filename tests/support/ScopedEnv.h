#pragma once
// Sets (or, with a null value, unsets) an environment variable for one scope
// and restores the earlier value afterwards.

#include <QFile>
#include <QString>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zk::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ScopedEnv(const char* name, const QString& value)
        : ScopedEnv(name, QFile::encodeName(value).constData())
    {
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// The process's time zone for one scope, and back.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone)
    {
        m_env.emplace("TZ", zone);
        tzset();
    }
    ~ScopedZone()
    {
        m_env.reset();
        tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<ScopedEnv> m_env;
};

} // namespace zk::test
