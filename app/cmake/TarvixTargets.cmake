# Target helpers of the desktop app. The app keeps its own compile settings:
# it shares the core's warnings and sanitizers but not its precompiled header
# (the app has no Asio), so each area compiles only what it includes.

add_library(tarvix_options INTERFACE)
target_link_libraries(tarvix_options INTERFACE krav_options)
# Records derive from a small base and are built with designated
# initializers; the base needs no initializer of its own.
target_compile_options(tarvix_options INTERFACE -Wno-missing-field-initializers)
target_include_directories(tarvix_options INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})

# tarvix_area(name DEPS ...): the library tarvix_<name> from app/<name>/*.cpp
# and, when tests exist, tarvix_<name>_tests from app/<name>/tests/*_test.cpp
# (CTest label unit, run headless).
function(tarvix_area name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  add_library(tarvix_${name} STATIC ${sources})
  target_link_libraries(tarvix_${name} PUBLIC tarvix_options ${ARG_DEPS})
  krav_unity(tarvix_${name})

  if(NOT KRAV_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  krav_stress_sources(test_sources ${test_sources})
  if(NOT test_sources)
    return()
  endif()
  add_executable(tarvix_${name}_tests ${test_sources})
  target_link_libraries(tarvix_${name}_tests PRIVATE tarvix_${name} ${ARG_TEST_DEPS}
    GTest::gtest GTest::gmock GTest::gtest_main)
  krav_unity(tarvix_${name}_tests)
  # As the core's tests: compiled for the debugger, not for speed.
  target_compile_options(tarvix_${name}_tests PRIVATE
    $<$<CONFIG:RelWithDebInfo,Release>:-Og>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  gtest_discover_tests(tarvix_${name}_tests
    PROPERTIES LABELS unit TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()

# tarvix_qml_tests(name [extra libraries]): the Qt Quick Test cases of an area
# with a QML module: app/<name>/tests/qml/tst_*.qml, run by the area's own
# runner app/<name>/tests/qml/main.cpp (it loads the module's static plugin
# and registers what the cases need, such as a manual scheduler). One CTest a
# file (label unit, offscreen), so the files run side by side.
function(tarvix_qml_tests name)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/qml)
  if(NOT KRAV_TESTS OR NOT EXISTS ${dir}/main.cpp)
    return()
  endif()
  find_package(Qt6 6.4 REQUIRED COMPONENTS QuickTest)
  file(GLOB cases CONFIGURE_DEPENDS ${dir}/tst_*.qml)
  add_executable(tarvix_${name}_qmltests ${dir}/main.cpp)
  target_link_libraries(tarvix_${name}_qmltests PRIVATE tarvix_${name} tarvix_${name}plugin Qt6::QuickTest ${ARGN})
  set_target_properties(tarvix_${name}_qmltests PROPERTIES AUTOMOC ON)
  target_compile_definitions(tarvix_${name}_qmltests PRIVATE QUICK_TEST_SOURCE_DIR="${dir}")
  foreach(case ${cases})
    get_filename_component(case_name ${case} NAME_WE)
    add_test(NAME tarvix_${name}_qml_${case_name}
      COMMAND tarvix_${name}_qmltests -input ${case} -platform offscreen)
    set_tests_properties(tarvix_${name}_qml_${case_name} PROPERTIES LABELS unit TIMEOUT 120
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_CONTROLS_STYLE=Material")
  endforeach()
endfunction()
