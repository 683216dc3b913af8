// AEGIS on the AES round instruction (this file alone is compiled for it).
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#if !defined(__AES__) || !defined(__PCLMUL__) || !defined(__SSE4_1__)
#error "compile with -maes -mpclmul -msse4.1 (core/transport/CMakeLists.txt)"
#endif
#include "transport/shadowsocks/aead/aegis_core.hpp"
#include "transport/shadowsocks/aead/ops_ni.hpp"

namespace krav::transport::shadowsocks::aead::aegis {

RunFn L128Ni() { return &run<L128<ni::Ops>>; }
RunFn A256Ni() { return &run<A256<ni::Ops>>; }

}  // namespace krav::transport::shadowsocks::aead::aegis
#endif
