# The protected storage: QtKeychain over the platform's keyring (the Secret
# Service on Linux). Its tests run the area's test binary inside a private
# session bus with an unlocked gnome-keyring (tests/run_with_keyring.sh);
# run directly, they skip.
find_package(Qt6Keychain REQUIRED)
target_link_libraries(tarvix_state PUBLIC Qt6Keychain::Qt6Keychain)

if(KRAV_TESTS AND tarvix_state_tests_target)
  add_test(NAME tarvix_state_keyring
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_with_keyring.sh
            $<TARGET_FILE:${tarvix_state_tests_target}> --gtest_filter=SecretStoreKeyring*)
  set_tests_properties(tarvix_state_keyring PROPERTIES
    LABELS unit TIMEOUT 120 RESOURCE_LOCK keyring ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
