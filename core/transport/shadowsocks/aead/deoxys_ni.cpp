// Deoxys-BC on the AES round instruction (and PSHUFB for the tweak's
// permutation); this file alone is compiled for them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#if !defined(__AES__) || !defined(__PCLMUL__) || !defined(__SSE4_1__)
#error "compile with -maes -mpclmul -msse4.1 (core/transport/CMakeLists.txt)"
#endif
#include "transport/shadowsocks/aead/deoxys_core.hpp"
#include "transport/shadowsocks/aead/ops_ni.hpp"

namespace krav::transport::shadowsocks::aead::deoxys {

RunFn RunNi() { return &run<ni::Ops>; }

}  // namespace krav::transport::shadowsocks::aead::deoxys
#endif
