# The widgets gallery: a test-only window (720 x 720) with one scene a run
# (cards in both themes, a side sheet over the dimmed page, a text dialog
# with its field message), screenshotted under Xvfb by gallery_test.sh:
# tesseract reads the texts, the card backgrounds are checked by pixel.
# Included by app/widgets/CMakeLists.txt after tarvix_qml_tests(widgets).
if(KRAV_TESTS)
  set(gallery_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/gallery)
  add_executable(tarvix_widgets_gallery ${gallery_dir}/gallery.cpp)
  target_link_libraries(tarvix_widgets_gallery PRIVATE tarvix_widgets tarvix_widgets_qml
    Qt6::Quick Qt6::QuickControls2)
  target_compile_definitions(tarvix_widgets_gallery PRIVATE TARVIX_GALLERY_QML="${gallery_dir}/Gallery.qml")
  add_test(NAME tarvix_widgets_gallery_gui
    COMMAND sh ${gallery_dir}/gallery_test.sh $<TARGET_FILE:tarvix_widgets_gallery>
            $<TARGET_FILE:tarvix_shell_grab>)
  set_tests_properties(tarvix_widgets_gallery_gui PROPERTIES LABELS gui TIMEOUT 120)
endif()
