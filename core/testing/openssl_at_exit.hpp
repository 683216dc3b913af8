// Test support: OpenSSL is not torn down when a test program exits. A
// session the test left to end on its own (as kcptun's do) may still be
// sealing a packet on a runtime thread while exit handlers run, and
// OpenSSL's own handler frees the locks under it. The core itself leaves
// through _exit and runs no such handler.
#pragma once

#include <openssl/crypto.h>

namespace krav::testsupport {

inline const bool kOpenSSLKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace krav::testsupport
