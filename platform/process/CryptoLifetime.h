#pragma once
// OpenSSL's state lives until the process ends.
//
// By default OpenSSL frees its state in an exit handler. Threads of this
// program may still use it then: the web server's request threads are
// detached and may be hashing a password or ending (their own OpenSSL state
// is freed as a thread ends) while the program exits, and OpenSSL freeing its
// locks and random generators under them crashes or hangs the exit. The
// process's end frees the memory anyway.
//
// Call first in main, before anything (libcurl, Qt's TLS backend, the
// password hashing) initialises OpenSSL: the first initialisation decides.

namespace zk {

void KeepCryptoStateUntilProcessEnd();

} // namespace zk
