# lwIP 2.1.3 as a static library, from Debian's source package
# (scripts/fetch-lwip.sh puts it in third_party/lwip) with our build
# options and the unix port's arch headers in core/net/stack/lwip_port.
# Its headers are seen only by the files that include them on purpose
# (KRAV_LWIP_INCLUDE_DIRS): they bring folders (arch/, netif/) whose names
# are too common to put on every file's path.
if(TARGET krav_lwip)
  return()
endif()
set(KRAV_LWIP_DIR ${CMAKE_SOURCE_DIR}/third_party/lwip)
if(NOT EXISTS ${KRAV_LWIP_DIR}/src/core/tcp.c)
  message(FATAL_ERROR "third_party/lwip is missing: run scripts/fetch-lwip.sh (scripts/setup.sh does)")
endif()
# Ours first: Debian's liblwip-dev, if installed, has a lwipopts.h of its
# own under /usr/include/lwip.
set(KRAV_LWIP_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/core/net/stack/lwip_port ${KRAV_LWIP_DIR}/src/include)

# The stack, IPv4 and IPv6, the core thread's messages and the port's
# sys_arch (threads, semaphores, the core lock); no sequential or socket
# API, apps, PPP or 6LoWPAN.
file(GLOB krav_lwip_sources ${KRAV_LWIP_DIR}/src/core/*.c ${KRAV_LWIP_DIR}/src/core/ipv4/*.c
  ${KRAV_LWIP_DIR}/src/core/ipv6/*.c)
list(APPEND krav_lwip_sources ${KRAV_LWIP_DIR}/src/api/tcpip.c ${KRAV_LWIP_DIR}/src/api/err.c
  ${KRAV_LWIP_DIR}/src/netif/ethernet.c ${KRAV_LWIP_DIR}/port/sys_arch.c)
add_library(krav_lwip STATIC ${krav_lwip_sources})
target_include_directories(krav_lwip BEFORE PRIVATE ${KRAV_LWIP_INCLUDE_DIRS})
# Third-party code: its warnings are not ours to fix.
target_compile_options(krav_lwip PRIVATE -w)
find_package(Threads REQUIRED)
target_link_libraries(krav_lwip PUBLIC Threads::Threads)
# The sanitizer trees instrument it as they do our code (krav_options
# carries C++-only flags too).
if(KRAV_ASAN)
  target_compile_options(krav_lwip PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
elseif(KRAV_TSAN)
  target_compile_options(krav_lwip PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
elseif(KRAV_FUZZ)
  target_compile_options(krav_lwip PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
set_target_properties(krav_lwip PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
