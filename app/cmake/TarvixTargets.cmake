# Target helpers of the desktop app. The app keeps its own compile settings:
# it shares the core's warnings and sanitizers but not its precompiled header
# (the app has no Asio), so each area compiles only what it includes.

# KRAV_QML_CACHEGEN: the QML modules are compiled ahead of time
# (qmlcachegen), as a release has them. CI's quick build leaves the QML to
# the engine at load time: a clean build has some 250 generated sources
# fewer to compile. tarvix_add_qml_module passes ${tarvix_qml_cachegen}.
option(KRAV_QML_CACHEGEN "Compile the app's QML ahead of time" ON)
set(tarvix_qml_cachegen)
if(NOT KRAV_QML_CACHEGEN)
  set(tarvix_qml_cachegen NO_CACHEGEN)
endif()

add_library(tarvix_options INTERFACE)
target_link_libraries(tarvix_options INTERFACE krav_options)
# KRAV_APP_OG: the app's own code at -Og (CI's quick build). The app's models
# are not what the tests time, and -Og takes a sixth less compiler time than
# -O1 over a batch of the app's sources; the core keeps the build's level.
option(KRAV_APP_OG "Compile the app's code at -Og" OFF)
if(KRAV_APP_OG)
  target_compile_options(tarvix_options INTERFACE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endif()
# Records derive from a small base and are built with designated
# initializers; the base needs no initializer of its own.
target_compile_options(tarvix_options INTERFACE -Wno-missing-field-initializers)
target_include_directories(tarvix_options INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})

# tarvix_area(name DEPS ...): the library tarvix_<name> from app/<name>/*.cpp
# and, when tests exist, tarvix_<name>_tests from app/<name>/tests/*_test.cpp
# (CTest label unit, run headless), while app/<name>/tests/*_interop_test.cpp
# (tests that start Debian peers such as nginx; label interop) join the one
# program of every area's, tarvix_interop_tests (seven programs of one to
# three files each took 205 CPU s). Test code sees TARVIX_SOURCE_DIR (its
# scripts).
#
# UNIT_TESTS_IN program: the area's unit tests join the one program of that
# name (made by the first area that names it, batched when the whole tree
# has been read), so the test files of areas that
# each hold one compile in shared batches (the interop program then takes
# over that program's links and definitions). tarvix_<name>_tests_target
# tells the area's CMakeLists which executable holds its unit tests.
function(tarvix_area name)
  cmake_parse_arguments(ARG "" "UNIT_TESTS_IN" "DEPS;TEST_DEPS" ${ARGN})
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
  set(interop_sources ${test_sources})
  list(FILTER interop_sources INCLUDE REGEX "_interop_test\\.cpp$")
  list(FILTER test_sources EXCLUDE REGEX "_interop_test\\.cpp$")
  krav_stress_sources(test_sources ${test_sources})
  krav_stress_sources(interop_sources ${interop_sources})
  set(unit_target)
  if(test_sources AND ARG_UNIT_TESTS_IN)
    if(NOT TARGET ${ARG_UNIT_TESTS_IN})
      # Qt's test library, which later areas' tests link, as seen from the
      # program's own folder.
      find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
      _tarvix_test_program(${ARG_UNIT_TESTS_IN} unit 120)
      # Batched when the whole tree has been read (the areas add to it).
      set(krav_unity_at_end TRUE)
      krav_unity(${ARG_UNIT_TESTS_IN})
      set(krav_unity_at_end FALSE)
    endif()
    target_sources(${ARG_UNIT_TESTS_IN} PRIVATE ${test_sources})
    target_link_libraries(${ARG_UNIT_TESTS_IN} PRIVATE tarvix_${name} ${ARG_TEST_DEPS})
    set(unit_target ${ARG_UNIT_TESTS_IN})
    set(tarvix_${name}_tests_target ${ARG_UNIT_TESTS_IN} PARENT_SCOPE)
  elseif(test_sources)
    _tarvix_area_tests(tarvix_${name}_tests unit 120 ${test_sources})
    set(unit_target tarvix_${name}_tests)
    set(tarvix_${name}_tests_target tarvix_${name}_tests PARENT_SCOPE)
  endif()
  if(interop_sources)
    if(NOT TARGET tarvix_interop_tests)
      # Qt's test library, which later areas' tests link, as seen from the
      # program's own folder.
      find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
      _tarvix_test_program(tarvix_interop_tests interop 300)
      # Batched when the whole tree has been read (the areas add to it).
      set(krav_unity_at_end TRUE)
      krav_unity(tarvix_interop_tests)
    endif()
    target_sources(tarvix_interop_tests PRIVATE ${interop_sources})
    target_link_libraries(tarvix_interop_tests PRIVATE tarvix_${name} ${ARG_TEST_DEPS})
    # The area's own lines after this call (compile definitions, links,
    # dependencies) name the unit executable; the interop one takes them
    # over at the end of the area's CMakeLists.
    if(unit_target)
      cmake_language(EVAL CODE
        "cmake_language(DEFER CALL _tarvix_follow_tests [[${unit_target}]] [[tarvix_interop_tests]])")
    endif()
  endif()
endfunction()

# One test executable of an area (a helper of tarvix_area; reads ARG_TEST_DEPS
# and name from its caller).
macro(_tarvix_area_tests target label timeout)
  _tarvix_test_program(${target} ${label} ${timeout} ${ARGN})
  target_link_libraries(${target} PRIVATE tarvix_${name} ${ARG_TEST_DEPS})
  krav_unity(${target})
endmacro()

# A test executable of the app: gtest, the source folder, the tests' level.
function(_tarvix_test_program target label timeout)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE TARVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # As the core's tests: compiled for the debugger, not for speed.
  target_compile_options(${target} PRIVATE
    $<$<CONFIG:RelWithDebInfo,Release>:-Og>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  krav_stress_only_program(${target})
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${label} TIMEOUT ${timeout} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(_tarvix_follow_tests unit interop)
  foreach(prop LINK_LIBRARIES COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
    get_target_property(value ${unit} ${prop})
    if(value)
      set_property(TARGET ${interop} APPEND PROPERTY ${prop} ${value})
    endif()
  endforeach()
  get_target_property(deps ${unit} MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    add_dependencies(${interop} ${deps})
  endif()
endfunction()

# tarvix_qml_tests(name [extra libraries]): the Qt Quick Test cases of an area
# with a QML module: app/<name>/tests/qml/tst_*.qml, run by the one program
# of all areas' cases, tarvix_quick_tests (app/testing/), with "-area
# <name>": the area's setup file tests/qml/*_quick.cpp (its fixtures and
# what the cases need, such as a manual scheduler) registers itself under
# that name. One CTest a file (label unit, offscreen), so the files run side
# by side. The area's libraries for the program gather in the interface
# target tarvix_<name>_qmltests (compile definitions set on it reach the
# program).
function(tarvix_qml_tests name)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/qml)
  file(GLOB setup CONFIGURE_DEPENDS ${dir}/*_quick.cpp)
  if(EXISTS ${dir}/main.cpp)
    message(FATAL_ERROR "${dir}/main.cpp: an area's Qt Quick Test runner is now its setup file "
      "tests/qml/<area>_quick.cpp, registered with TARVIX_QUICK_TEST_SETUP(<name>, Setup) in place of "
      "QUICK_TEST_MAIN_WITH_SETUP, its classes in a namespace of its own, no Q_IMPORT_QML_PLUGIN, "
      "#include \"<area>_quick.moc\" (see app/testing/quick_tests.hpp and app/pages/tools/tests/qml/tools_quick.cpp)")
  endif()
  if(NOT KRAV_TESTS OR NOT setup)
    return()
  endif()
  # (Also brings Qt6::Test, which some areas' unit tests link.)
  find_package(Qt6 6.4 REQUIRED COMPONENTS QuickTest)
  add_library(tarvix_${name}_qmltests INTERFACE)
  target_link_libraries(tarvix_${name}_qmltests INTERFACE tarvix_${name}_qml ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARVIX_QUICK_SETUPS ${setup})
  set_property(GLOBAL APPEND PROPERTY TARVIX_QUICK_AREAS ${name})
  file(GLOB cases CONFIGURE_DEPENDS ${dir}/tst_*.qml)
  foreach(case ${cases})
    get_filename_component(case_name ${case} NAME_WE)
    add_test(NAME tarvix_${name}_qml_${case_name}
      COMMAND tarvix_quick_tests -area ${name} -input ${case} -platform offscreen)
    set_tests_properties(tarvix_${name}_qml_${case_name} PROPERTIES LABELS unit TIMEOUT 120
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_CONTROLS_STYLE=Material")
  endforeach()
endfunction()

# tarvix_quick_tests_program(): the one program of every area's Qt Quick
# Test cases (after the areas: it links them all). One program instead of
# one an area: the headers and templates the setups share are compiled once
# and there is one link, not a dozen. The QML modules come with the areas'
# tarvix_<name>_qmltests targets.
function(tarvix_quick_tests_program)
  get_property(setups GLOBAL PROPERTY TARVIX_QUICK_SETUPS)
  if(NOT KRAV_TESTS OR NOT setups)
    return()
  endif()
  get_property(areas GLOBAL PROPERTY TARVIX_QUICK_AREAS)
  find_package(Qt6 6.4 REQUIRED COMPONENTS QuickTest)
  add_executable(tarvix_quick_tests ${CMAKE_CURRENT_SOURCE_DIR}/testing/quick_tests_main.cpp ${setups})
  list(TRANSFORM areas APPEND _qmltests OUTPUT_VARIABLE area_targets)
  list(TRANSFORM area_targets PREPEND tarvix_)
  target_link_libraries(tarvix_quick_tests PRIVATE ${area_targets} Qt6::QuickTest)
  set_target_properties(tarvix_quick_tests PROPERTIES AUTOMOC ON)
  krav_unity(tarvix_quick_tests)
  # As the other tests: compiled for the debugger, not for speed.
  target_compile_options(tarvix_quick_tests PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# tarvix_qml_module(name URI uri): the QML module of area tarvix_<name>,
# taking every qml/*.qml (a file that starts with "pragma Singleton" becomes
# a singleton) and every *_qml.hpp (the C++ types QML sees), so a new view
# needs no edit of the area's CMakeLists; then its Qt Quick Test cases
# (tarvix_qml_tests). A program that loads the module links
# tarvix_<name>_qml (tarvix_add_qml_module).
function(tarvix_qml_module name)
  cmake_parse_arguments(ARG "" "URI" "TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB qml_files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/qml/*.qml)
  file(GLOB qml_types CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*_qml.hpp)
  foreach(file ${qml_files})
    file(STRINGS ${dir}/${file} singleton REGEX "^pragma Singleton")
    if(singleton)
      set_source_files_properties(${file} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
    endif()
    # At the module's root in the resources (qrc:/qt/qml/Tarvix/Pages/
    # Profiles/ProfilesPage.qml), where the shell looks a page up.
    get_filename_component(file_name ${file} NAME)
    set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS ${file_name})
  endforeach()
  string(REPLACE "." "/" uri_dir ${ARG_URI})
  set_target_properties(tarvix_${name} PROPERTIES AUTOMOC ON)
  tarvix_add_qml_module(${name}
    URI ${ARG_URI}
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${uri_dir}
    SOURCES ${qml_types}
    QML_FILES ${qml_files})
  tarvix_qml_tests(${name} ${ARG_TEST_DEPS})
endfunction()

# tarvix_add_qml_module(name URI uri <qt_add_qml_module's other options>):
# the QML module (version 1.0) of the area library tarvix_<name>, without a
# plugin: the app and the test programs link every module statically, so
# a plugin class, its moc and its import object per module only cost
# compiles. The library registers the module's types itself once linked
# in; as nothing calls that registration, a program takes the module by
# linking tarvix_<name>_qml, which keeps it in the link.
function(tarvix_add_qml_module name)
  cmake_parse_arguments(ARG "" "URI" "" ${ARGN})
  set(target tarvix_${name})
  qt_add_qml_module(${target} URI ${ARG_URI} NO_PLUGIN VERSION 1.0 ${tarvix_qml_cachegen}
    ${ARG_UNPARSED_ARGUMENTS})
  # Qt's registration function, void qml_register_types_<URI, "_" for ".">().
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" registration "qml_register_types_${ARG_URI}")
  string(LENGTH "${registration}" length)
  add_library(${target}_qml INTERFACE)
  target_link_libraries(${target}_qml INTERFACE ${target})
  target_link_options(${target}_qml INTERFACE "LINKER:--undefined=_Z${length}${registration}v")
  if(KRAV_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tarvix_batch_qml_generated [[${target}]])")
  endif()
endfunction()

# With KRAV_UNITY: a QML module library's generated sources (the type
# registration, AUTOMOC's mocs_compilation.cpp) compile inside the
# library's last batch (or beside its one source), which has read the Qt
# headers and the types' own headers already; alone, each re-read them
# for a few seconds of compiler time. Runs after krav_unity's batching.
function(_tarvix_batch_qml_generated target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  string(TOLOWER "${target}_qmltyperegistrations.cpp" registrations)
  set(generated ${binary_dir}/${registrations})
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    list(APPEND generated ${binary_dir}/${target}_autogen/mocs_compilation.cpp)
  endif()
  set(batch)
  set(own)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src ${source_dir}/${src})
    endif()
    if(src MATCHES "/krav_unity/${target}/")
      set(batch ${src})
      continue()
    endif()
    get_source_file_property(header_only ${src} HEADER_FILE_ONLY)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(is_generated ${src} GENERATED)
    if(NOT header_only AND NOT skip AND NOT is_generated AND EXISTS ${src})
      list(APPEND own ${src})
    endif()
  endforeach()
  set(host ${batch})
  list(LENGTH own own_count)
  if(NOT host AND own_count EQUAL 1)
    set(host ${own})
  endif()
  set(wrapper ${binary_dir}/tarvix_qml_batch/${target}.cpp)
  set(text "// Written by the build: ${target}'s generated QML sources with its sources.\n")
  foreach(src ${host} ${generated})
    file(RELATIVE_PATH rel ${binary_dir}/tarvix_qml_batch ${src})
    string(APPEND text "#include \"${rel}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${wrapper} CONTENT "${text}" @ONLY)
  set_source_files_properties(${host} ${generated} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${wrapper})
endfunction()
