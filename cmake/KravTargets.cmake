# Shared compile settings, precompiled headers and target helpers.

add_library(krav_options INTERFACE)
target_compile_options(krav_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  $<$<CXX_COMPILER_ID:Clang>:-Wno-unused-private-field>
  # Asio's coroutine frames pair their own allocation with their own
  # release; g++ 12 sees an aligned new against the frame's sized delete.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(KRAV_ASAN)
  target_compile_options(krav_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(krav_options INTERFACE -fsanitize=address,undefined)
endif()
if(KRAV_TSAN)
  target_compile_options(krav_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(krav_options INTERFACE -fsanitize=thread)
endif()
if(KRAV_FUZZ)
  target_compile_options(krav_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(krav_options INTERFACE -fsanitize=address,undefined)
endif()

# One precompiled header of Asio, Beast and Boost.JSON, reused by every core
# target so it is compiled once per build (KRAV_PCH).
if(KRAV_PCH AND NOT KRAV_FUZZ)
  add_library(krav_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(krav_pch PUBLIC krav_options krav_boost fmt::fmt)
  target_precompile_headers(krav_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/krav_pch.hpp)
endif()

# krav_use_pch(target): the shared precompiled header, when it is built.
function(krav_use_pch target)
  if(TARGET krav_pch)
    target_precompile_headers(${target} REUSE_FROM krav_pch)
  endif()
endfunction()

# krav_unity(target): with KRAV_UNITY the target's C++ sources are compiled
# in batches of KRAV_UNITY_BATCH (8; CI's quick build takes 16), so the headers and templates they share are compiled once
# a batch. The largest targets (KRAV_UNITY_LARGE_TARGETS) take batches of
# KRAV_UNITY_LARGE_BATCH when it is set (CI's quick build: 32; each of their
# batches still costs a few GB of compiler memory), test programs (targets
# named *_tests) batches of up to KRAV_UNITY_TEST_BATCH (CI's quick build:
# 40, so most test programs are one batch). Names private to a source must then be unique in its target (a
# source that cannot be batched is marked SKIP_UNITY_BUILD_INCLUSION).
# The batch files are our own, written when the folder's CMakeLists.txt has
# been read (so sources added later are batched too): each includes its
# sources by a path relative to itself, so a clone in another folder
# produces the same files and ccache serves it (CMake's own unity files name
# their sources by absolute path).
function(krav_unity target)
  if(KRAV_UNITY)
    # A program that later folders add to (krav_shared_tests) is batched
    # when the whole tree has been read.
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
    if(krav_unity_at_end)
      set(dir ${CMAKE_SOURCE_DIR})
    endif()
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${dir}]] CALL krav_write_batches [[${target}]])")
  endif()
endfunction()

function(krav_write_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir ${binary_dir}/krav_unity/${target})
  set(batch_size ${KRAV_UNITY_BATCH})
  if(KRAV_UNITY_LARGE_BATCH AND target IN_LIST KRAV_UNITY_LARGE_TARGETS)
    set(batch_size ${KRAV_UNITY_LARGE_BATCH})
  endif()
  set(test_program FALSE)
  if(target MATCHES "_tests$")
    set(test_program TRUE)
    if(KRAV_UNITY_TEST_BATCH)
      set(batch_size ${KRAV_UNITY_TEST_BATCH})
    endif()
  endif()
  set(pending)
  set(batches)
  set(listed)
  set(batch_options)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src ${source_dir}/${src})
    endif()
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated ${src} GENERATED)
    if(skip OR generated OR NOT EXISTS ${src})
      continue()
    endif()
    list(APPEND pending ${src})
  endforeach()
  list(LENGTH pending count)
  if(count LESS 2)
    return()
  endif()
  # A test program's sources are spread evenly over its batches (35 in
  # batches of up to 32: 18 and 17, not 32 and 3).
  if(test_program)
    math(EXPR batch_count "(${count} + ${batch_size} - 1) / ${batch_size}")
    math(EXPR batch_size "(${count} + ${batch_count} - 1) / ${batch_count}")
  endif()
  set(index 0)
  set(text "")
  set(in_batch 0)
  foreach(src IN LISTS pending)
    # A batch holds sources of the same compile options only, and takes
    # them over (the fuzz tree sets some per source).
    get_source_file_property(options ${src} COMPILE_OPTIONS)
    if(NOT options)
      set(options "")
    endif()
    if(in_batch GREATER 0 AND NOT "${options}" STREQUAL "${batch_options}")
      krav_flush_batch()
    endif()
    set(batch_options "${options}")
    file(RELATIVE_PATH rel ${batch_dir} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    list(APPEND listed ${src})
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL batch_size)
      krav_flush_batch()
    endif()
  endforeach()
  if(in_batch GREATER 0)
    krav_flush_batch()
  endif()
  # The batched files stay in the target (its IDE view, Qt's automoc scan)
  # but are compiled through their batch only.
  set_source_files_properties(${listed} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
  # Batches above the ordinary size take 2-3 GB of compiler memory each:
  # they compile in a pool sized to the machine's memory, so that a build
  # with one job a core does not run out of it on a many-core machine.
  if(batch_size GREATER KRAV_UNITY_BATCH)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE krav_large_batches)
  endif()
endfunction()

# Part of krav_write_batches: writes batch number index from text (only when
# it changed, so a new configure does not rebuild the tree).
macro(krav_flush_batch)
  set(batch ${batch_dir}/batch_${index}.cpp)
  file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
  if(NOT "${batch_options}" STREQUAL "")
    set_source_files_properties(${batch} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "${batch_options}")
  endif()
  list(APPEND batches ${batch})
  math(EXPR index "${index} + 1")
  set(text "")
  set(in_batch 0)
endmacro()

# krav_library(name SOURCES ... DEPS ...): one library per folder; sources
# include headers as "area/file.hpp" from core/.
function(krav_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/core)
  target_link_libraries(${name} PUBLIC krav_options krav_boost fmt::fmt ${ARG_DEPS})
  krav_use_pch(${name})
  krav_unity(${name})
endfunction()

# krav_stress_sources(out sources...): the sources a test executable keeps.
# With KRAV_STRESS_ONLY (the ThreadSanitizer tree) only the test files that
# hold a Stress suite (a suite whose name contains "Stress", TEST_P ones too;
# the same test as scripts/stress-targets.sh) and the support
# sources beside them; otherwise all. out is empty when no test file is left.
function(krav_stress_sources out)
  if(NOT KRAV_STRESS_ONLY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(kept)
  set(tests 0)
  foreach(src IN LISTS ARGN)
    if(NOT src MATCHES "_test\\.cpp$")
      list(APPEND kept ${src})
      continue()
    endif()
    file(STRINGS ${src} stress REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]*Stress" LIMIT_COUNT 1)
    if(stress)
      list(APPEND kept ${src})
      math(EXPR tests "${tests} + 1")
    endif()
  endforeach()
  if(tests EQUAL 0)
    set(kept)
  endif()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# krav_stress_only_program(target): in a KRAV_STRESS_ONLY tree the test
# program compiles and registers only the tests that tree runs, those
# matching "*Stress*" (cmake/stress_only_tests.hpp, forced into its sources).
function(krav_stress_only_program target)
  if(KRAV_STRESS_ONLY)
    target_compile_options(${target} PRIVATE "SHELL:-include ${CMAKE_SOURCE_DIR}/cmake/stress_only_tests.hpp")
  endif()
endfunction()

# krav_tests(name SOURCES ... DEPS ... LABELS ...): a GoogleTest executable
# whose tests are registered with CTest under the given labels.
function(krav_tests name)
  if(NOT KRAV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  krav_stress_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # One main for every test program (core/testing/test_main.cpp: gtest's,
  # leaving through _Exit as the core does).
  if(NOT TARGET krav_test_main)
    add_library(krav_test_main STATIC ${CMAKE_SOURCE_DIR}/core/testing/test_main.cpp)
    target_link_libraries(krav_test_main PUBLIC krav_options GTest::gtest GTest::gmock)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock krav_test_main)
  # Test code is compiled for the debugger, not for speed: -Og halves its
  # compile time. The code under test keeps the build's own level.
  target_compile_options(${name} PRIVATE
    $<$<CONFIG:RelWithDebInfo,Release>:-Og>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  krav_use_pch(${name})
  krav_unity(${name})
  krav_stress_only_program(${name})
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# krav_shared_tests(name SOURCES ... DEPS ... LABELS ... TIMEOUT t): the
# sources join the one test program of that name (made by the first folder
# that names it, with its labels and time-out; batched at the end), so
# areas that hold a few test files of one label share one compile of the
# headers and fixtures those files have in common, and one link.
function(krav_shared_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  krav_stress_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    return()
  endif()
  set(krav_unity_at_end TRUE)
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  krav_tests(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} ${timeout})
  # ldns's common.h makes false and true macros of 0 and 1 unless told that
  # stdbool.h is there: the files batched after an ldns user would see them.
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE HAVE_STDBOOL_H)
  endif()
endfunction()

# krav_area_tests(prefix [SHARED_UNIT] DEPS ...): the area's
# tests/*_test.cpp by label: *_netns_test.cpp (network namespaces made by
# the test) join the one program krav_netns_tests, *_interop_test.cpp (real
# peers from Debian) the one program krav_interop_tests (most areas hold
# only a few of either; one program for all areas' took 38 against 85 s of
# CPU for the netns files, 116 against 182 s for the interop ones), and the
# rest make prefix_tests (unit), or with SHARED_UNIT join the one program
# krav_unit_tests of the areas whose unit tests are few.
function(krav_area_tests prefix)
  cmake_parse_arguments(ARG "SHARED_UNIT" "" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(netns ${all})
  list(FILTER netns INCLUDE REGEX "_netns_test\\.cpp$")
  set(interop ${all})
  list(FILTER interop INCLUDE REGEX "_interop_test\\.cpp$")
  set(unit ${all})
  list(FILTER unit EXCLUDE REGEX "_(netns|interop)_test\\.cpp$")
  if(ARG_SHARED_UNIT)
    krav_shared_tests(krav_unit_tests SOURCES ${unit} DEPS ${ARG_DEPS})
  else()
    krav_tests(${prefix}_tests SOURCES ${unit} DEPS ${ARG_DEPS})
  endif()
  krav_shared_tests(krav_netns_tests SOURCES ${netns} DEPS ${ARG_DEPS} LABELS netns)
  krav_shared_tests(krav_interop_tests SOURCES ${interop} DEPS ${ARG_DEPS} LABELS interop TIMEOUT 300)
endfunction()

# krav_bench(name SOURCES ... DEPS ...): compiled with the build, run by hand.
function(krav_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  krav_use_pch(${name})
endfunction()

# krav_embed(target INPUT file SYMBOL name SIZE_SYMBOL name NAMESPACE ns):
# compiles the bytes of a data file into the target as a byte array, made
# at build time from the file (so the data stays a file in the tree).
function(krav_embed target)
  cmake_parse_arguments(ARG "" "INPUT;SYMBOL;SIZE_SYMBOL;NAMESPACE" "" ${ARGN})
  get_filename_component(input_name ${ARG_INPUT} NAME)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_INPUT} -DINPUT_NAME=${input_name} -DOUTPUT=${output}
            -DSYMBOL=${ARG_SYMBOL} -DSIZE_SYMBOL=${ARG_SIZE_SYMBOL} -DNAMESPACE=${ARG_NAMESPACE}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${ARG_INPUT} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${input_name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
