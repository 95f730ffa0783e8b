#pragma once
// CDllHolder: a reference-counted holder of an optional library, the base of
// the bindings of the digital I/O, capture card and codec libraries. The
// first AddRef loads the library by its (Windows) name; the last Release
// frees it together with the name.
//
// Threading: any thread may call every member. The count is atomic so it can
// be read without a lock; a mutex serialises AddRef, Release and SetName, so
// a load and an unload never overlap.

#include "platform/process/Library.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

class CDllHolder {
public:
    CDllHolder() = default;
    explicit CDllHolder(const QByteArray& name);
    CDllHolder(const CDllHolder&) = delete;
    CDllHolder& operator=(const CDllHolder&) = delete;
    // Frees the library when it is still loaded.
    virtual ~CDllHolder();

    // Counts one more user; when the count becomes 1 and a name is set, loads
    // the library. True only when this call loaded it.
    virtual bool AddRef();
    // Counts one user less (never below 0); at 0 frees the library and then
    // the name.
    virtual void Release();

    // Refused (false) while the library is loaded; otherwise stores the name.
    bool SetName(const QByteArray& name);

    bool IsLoaded() const;
    int32_t RefCount() const { return m_count.load(std::memory_order_relaxed); }
    // An entry point of the loaded library; nullptr when not loaded or missing.
    void* GetProc(const char* name) const;

private:
    void UnloadLocked();

    mutable std::mutex m_mutex; // Guards m_name and m_module.
    std::optional<QByteArray> m_name;
    std::atomic<int32_t> m_count {0};
    zk::HMODULE m_module = nullptr;
};
