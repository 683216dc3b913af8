# The root navigator in ApplicationRoot imports Tarvix.Widgets: the app
# links its module. The GUI test: an install-config
# link to a subscription a loopback nginx answers with 404, as a new user
# sees it (the prompt, then the failure in the message dialog).
target_link_libraries(Tessarvind PRIVATE tarvix_widgets_qml)
if(KRAV_TESTS)
  add_test(NAME tarvix_shell_widgets_gui
    COMMAND sh ${CMAKE_SOURCE_DIR}/app/state/tests/run_with_keyring.sh
            sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/widgets_gui_test.sh $<TARGET_FILE:Tessarvind>
            $<TARGET_FILE:tarvix_shell_grab>)
  set_tests_properties(tarvix_shell_widgets_gui PROPERTIES LABELS gui TIMEOUT 600 RESOURCE_LOCK keyring)
endif()
