# QuickJS as a C library of its own: the engine files only (no quickjs-libc:
# scripts get no std, os or module loader), with our small C++ glue and the
# short-lived runner process the app starts for every override script.
if(TARGET tarvix_quickjs)
  return()
endif()
set(TARVIX_QUICKJS_DIR ${CMAKE_SOURCE_DIR}/third_party/qjsc/deps/quickjs_2021_03_27)
if(NOT EXISTS ${TARVIX_QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS sources missing in ${TARVIX_QUICKJS_DIR}: run scripts/setup.sh")
endif()
find_package(Threads REQUIRED)
add_library(tarvix_quickjs STATIC
  ${TARVIX_QUICKJS_DIR}/quickjs.c
  ${TARVIX_QUICKJS_DIR}/libregexp.c
  ${TARVIX_QUICKJS_DIR}/libunicode.c
  ${TARVIX_QUICKJS_DIR}/cutils.c)
target_compile_definitions(tarvix_quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27")
# Third-party code: its warnings are not ours to fix.
target_compile_options(tarvix_quickjs PRIVATE -w)
set_target_properties(tarvix_quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON
  UNITY_BUILD OFF)
target_include_directories(tarvix_quickjs SYSTEM PUBLIC ${TARVIX_QUICKJS_DIR})
target_link_libraries(tarvix_quickjs PUBLIC Threads::Threads m)

# The run of one script inside the engine (Qt-free; the fuzz and bench
# trees use it too).
add_library(tarvix_script_engine STATIC ${CMAKE_SOURCE_DIR}/app/third-party/quickjs/engine.cpp)
target_include_directories(tarvix_script_engine PUBLIC ${CMAKE_SOURCE_DIR}/app/third-party)
target_link_libraries(tarvix_script_engine PUBLIC tarvix_quickjs)
target_compile_features(tarvix_script_engine PUBLIC cxx_std_20)

add_executable(tarvix-script-runner ${CMAKE_SOURCE_DIR}/app/third-party/quickjs/runner_main.cpp)
target_link_libraries(tarvix-script-runner PRIVATE tarvix_script_engine)
