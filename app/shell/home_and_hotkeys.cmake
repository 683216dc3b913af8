# Global hotkeys grab keys on X11 through Qt's xcb connection; key codes
# come from libxcb-keysyms.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TARVIX_XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms)
target_link_libraries(tarvix_shell PRIVATE PkgConfig::TARVIX_XCB)
target_sources(tarvix_shell PRIVATE home/home_navigation.hpp deep_link_prompt.hpp live_state.hpp)
qt_target_qml_sources(tarvix_shell
  QML_FILES qml/home/HomeShell.qml qml/home/HomePageView.qml qml/home/NavigationBar.qml
            qml/home/NavigationIcon.qml qml/home/PlaceholderPage.qml qml/home/BackBlockScope.qml
            qml/InstallConfigDialog.qml)
target_include_directories(tarvix_shell PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/home)

if(KRAV_TESTS)
  add_executable(tarvix_hotkey_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/hotkey_probe.cpp)
  target_link_libraries(tarvix_hotkey_probe PRIVATE tarvix_shell)
  add_test(NAME tarvix_shell_hotkeys_x11
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/hotkeys_x11_test.sh $<TARGET_FILE:tarvix_hotkey_probe>)
  set_tests_properties(tarvix_shell_hotkeys_x11 PROPERTIES LABELS gui TIMEOUT 180)
endif()
if(TARGET tarvix_shell_tests)
  target_link_libraries(tarvix_shell_tests PRIVATE tarvix_l10n_qml)
endif()
if(KRAV_TESTS)
  add_test(NAME tarvix_shell_home_links_gui
    COMMAND sh ${CMAKE_SOURCE_DIR}/app/state/tests/run_with_keyring.sh
            sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/home_links_gui_test.sh $<TARGET_FILE:Tessarvind>
            $<TARGET_FILE:tarvix_shell_grab>)
  set_tests_properties(tarvix_shell_home_links_gui PROPERTIES LABELS gui TIMEOUT 600 RESOURCE_LOCK keyring)
endif()
# The connections loop against the real core, on the core tests' harness.
if(TARGET tarvix_shell_tests)
  target_compile_definitions(tarvix_shell_tests PRIVATE
    TARVIX_CORE_BIN="$<TARGET_FILE:KravCore>"
    TARVIX_GEO_ASSETS="${CMAKE_BINARY_DIR}/app/core/assets")
  add_dependencies(tarvix_shell_tests KravCore tarvix_geo_assets)
endif()
# The install-config add runs through the app controller.
target_link_libraries(tarvix_shell PUBLIC tarvix_app_controller)
if(TARGET tarvix_shell_tests)
  target_compile_definitions(tarvix_shell_tests PRIVATE TARVIX_HELPER_BIN="$<TARGET_FILE:helper>")
  target_include_directories(tarvix_shell_tests PRIVATE ${CMAKE_SOURCE_DIR}/app)
endif()
