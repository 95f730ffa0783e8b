/*
 * Initialises OpenSSL with its own cleanup at exit switched off.
 */
#include "platform/process/CryptoLifetime.h"

#include <openssl/crypto.h>

namespace zk {

void KeepCryptoStateUntilProcessEnd()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace zk
