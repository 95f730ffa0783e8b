/*
 * Loads a library for its first user and frees it after the last, with the count, name and handle
 * changed under one mutex.
 */
#include "app/DllHolder.h"

CDllHolder::CDllHolder(const QByteArray& name)
    : m_name(name)
{
}

CDllHolder::~CDllHolder()
{
    std::lock_guard lock(m_mutex);
    m_count.store(0, std::memory_order_relaxed);
    UnloadLocked();
    m_name.reset();
}

bool CDllHolder::AddRef()
{
    std::lock_guard lock(m_mutex);
    // The user is counted even when this returns false or the load fails, so every AddRef needs
    // its Release.
    if (m_count.fetch_add(1, std::memory_order_relaxed) + 1 != 1 || !m_name)
        return false;
    m_module = zk::LoadLibraryA(*m_name);
    return m_module != nullptr;
}

void CDllHolder::Release()
{
    std::lock_guard lock(m_mutex);
    if (m_count.load(std::memory_order_relaxed) <= 0)
        return;
    // With the name gone, a later AddRef loads nothing until SetName is called again.
    if (m_count.fetch_sub(1, std::memory_order_relaxed) - 1 < 1) {
        UnloadLocked();
        m_name.reset();
    }
}

bool CDllHolder::SetName(const QByteArray& name)
{
    std::lock_guard lock(m_mutex);
    if (m_module)
        return false;
    m_name = name;
    return true;
}

bool CDllHolder::IsLoaded() const
{
    std::lock_guard lock(m_mutex);
    return m_module != nullptr;
}

void* CDllHolder::GetProc(const char* name) const
{
    std::lock_guard lock(m_mutex);
    return zk::GetProcAddress(m_module, name);
}

// The caller must hold m_mutex; locking it here again would deadlock.
void CDllHolder::UnloadLocked()
{
    if (m_module) {
        zk::FreeLibrary(m_module);
        m_module = nullptr;
    }
}
