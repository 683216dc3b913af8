# ngtcp2 0.12.1 and its GnuTLS crypto as static libraries, from Debian's
# source with our congestion-controller patch (scripts/fetch-ngtcp2.sh puts
# it in third_party/ngtcp2). Every QUIC user links krav_ngtcp2.
if(TARGET krav_ngtcp2)
  return()
endif()
set(KRAV_NGTCP2_DIR ${CMAKE_SOURCE_DIR}/third_party/ngtcp2)
if(NOT EXISTS ${KRAV_NGTCP2_DIR}/lib/ngtcp2_conn.c)
  message(FATAL_ERROR "third_party/ngtcp2 is missing: run scripts/fetch-ngtcp2.sh (scripts/setup.sh does)")
endif()
pkg_check_modules(KRAV_GNUTLS REQUIRED IMPORTED_TARGET gnutls)

set(gen ${CMAKE_BINARY_DIR}/ngtcp2)
file(MAKE_DIRECTORY ${gen}/include/ngtcp2 ${gen}/private)
set(PACKAGE_VERSION 0.12.1)
set(PACKAGE_VERSION_NUM 0x000c01)
configure_file(${KRAV_NGTCP2_DIR}/lib/includes/ngtcp2/version.h.in ${gen}/include/ngtcp2/version.h @ONLY)
file(WRITE ${gen}/private/config.h.new
  "#define HAVE_ARPA_INET_H 1\n#define HAVE_NETINET_IN_H 1\n#define HAVE_UNISTD_H 1\n"
  "#define HAVE_ENDIAN_H 1\n#define HAVE_BYTESWAP_H 1\n#define HAVE_BE64TOH 1\n#define HAVE_BSWAP_64 1\n")
file(COPY_FILE ${gen}/private/config.h.new ${gen}/private/config.h ONLY_IF_DIFFERENT)

file(GLOB krav_ngtcp2_sources ${KRAV_NGTCP2_DIR}/lib/ngtcp2_*.c)
add_library(krav_ngtcp2 STATIC ${krav_ngtcp2_sources})
add_library(krav_ngtcp2_crypto STATIC ${KRAV_NGTCP2_DIR}/crypto/shared.c ${KRAV_NGTCP2_DIR}/crypto/gnutls/gnutls.c)
foreach(t krav_ngtcp2 krav_ngtcp2_crypto)
  target_compile_definitions(${t} PRIVATE HAVE_CONFIG_H BUILDING_NGTCP2 PUBLIC NGTCP2_STATICLIB)
  target_include_directories(${t} PRIVATE ${gen}/private ${KRAV_NGTCP2_DIR}/lib ${KRAV_NGTCP2_DIR}/crypto)
  # Ours come before the system's: a build that still finds Debian's
  # headers fails on the static_assert in core/transport/quic.
  target_include_directories(${t} SYSTEM BEFORE PUBLIC
    ${KRAV_NGTCP2_DIR}/lib/includes ${gen}/include ${KRAV_NGTCP2_DIR}/crypto/includes)
  # Third-party code: its warnings are not ours to fix.
  target_compile_options(${t} PRIVATE -w)
  set_target_properties(${t} PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
endforeach()
target_link_libraries(krav_ngtcp2_crypto PUBLIC krav_ngtcp2 PkgConfig::KRAV_GNUTLS)
