# Third-party libraries of the core, found once for every target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json system)
find_package(OpenSSL 3.0 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# The geodata files are protocol-buffer messages; protoc compiles their schema.
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(KRAV_PROTOC protoc REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)

# msgpack-cxx, header-only, unpacked by scripts/setup.sh (Debian's package
# would pull in a second Boost); used without its Boost parts.
add_library(krav_msgpack INTERFACE)
target_include_directories(krav_msgpack SYSTEM INTERFACE
  ${CMAKE_SOURCE_DIR}/third_party/msgpack-cxx/usr/include)
target_compile_definitions(krav_msgpack INTERFACE MSGPACK_NO_BOOST)

# libssh for the SSH client: Debian's source with our patches (whole-window
# socket reads, our own client version text), built as a static library by
# scripts/build-libssh.sh.
set(KRAV_LIBSSH_DIR ${CMAKE_SOURCE_DIR}/third_party/libssh)
if(NOT EXISTS ${KRAV_LIBSSH_DIR}/lib/libssh.a)
  message(FATAL_ERROR "third_party/libssh is missing: run scripts/build-libssh.sh (scripts/setup.sh does)")
endif()
add_library(krav_libssh STATIC IMPORTED GLOBAL)
set_target_properties(krav_libssh PROPERTIES
  IMPORTED_LOCATION ${KRAV_LIBSSH_DIR}/lib/libssh.a
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${KRAV_LIBSSH_DIR}/include
  INTERFACE_INCLUDE_DIRECTORIES ${KRAV_LIBSSH_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC=1
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;Threads::Threads")

if(KRAV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KRAV_BENCH AND NOT KRAV_FUZZ)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in krav_asio, instead of inline in every
# translation unit that includes them; their error categories come from
# Boost.System.
add_library(krav_asio STATIC ${CMAKE_SOURCE_DIR}/cmake/asio.cpp)
target_link_libraries(krav_asio PUBLIC Boost::headers Boost::system Threads::Threads PRIVATE krav_options)
target_compile_definitions(krav_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_JSON_NO_LIB BOOST_ALL_NO_LIB)

add_library(krav_boost INTERFACE)
target_link_libraries(krav_boost INTERFACE krav_asio Boost::json)
