// Linked into the test programs of the ThreadSanitizer build only.
//
// QProcess starts every child with clone(CLONE_VM | CLONE_VFORK): the child
// runs in this process's memory until it execs. The runtime's clone
// interceptor runs its after-fork code for the child there, in the parent's
// memory and with the starting thread's state: it releases the runtime's
// thread-registry and report locks a second time, marks the parent as forked
// while multi-threaded (its next thread start then dies unless die_after_fork=0)
// and leaves the starting thread ignoring its synchronisation for good. Every
// report after the first child start is then suspect, missed ones included.
//
// The runtime itself turns vfork() into fork() for this reason. This does the
// same for such a clone: the child function runs in a child made by fork(),
// which the runtime intercepts and handles, and the caller still gets the pid
// file descriptor it asked for. Other clones go to the runtime unchanged.

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// A clone that only starts a program: vfork-like, with no thread, TLS or
// shared-table flags that a forked child could not honour.
bool IsVforkLike(int flags)
{
    constexpr int kVfork = CLONE_VM | CLONE_VFORK;
    constexpr int kShared = CLONE_THREAD | CLONE_SETTLS | CLONE_SIGHAND | CLONE_FILES | CLONE_FS
        | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID;
    return (flags & kVfork) == kVfork && (flags & kShared) == 0 && (flags & CSIGNAL) == SIGCHLD;
}

// fork() with the child running fn(arg) and exiting with its result; stores a
// pid file descriptor in *pidFd when asked to.
int ForkAndRun(int (*fn)(void*), void* arg, int* pidFd)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn(arg));
    if (pid < 0 || !pidFd)
        return pid;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        errno = error;
        return -1;
    }
    *pidFd = fd;
    return pid;
}

} // namespace

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    int* parentTid = va_arg(rest, int*);
    void* tls = va_arg(rest, void*);
    int* childTid = va_arg(rest, int*);
    va_end(rest);
    if (IsVforkLike(flags))
        return ForkAndRun(fn, arg, (flags & CLONE_PIDFD) ? parentTid : nullptr);
    static const auto runtimeClone = reinterpret_cast<CloneFunction>(::dlsym(RTLD_NEXT, "clone"));
    return runtimeClone(fn, stack, flags, arg, parentTid, tls, childTid);
}
