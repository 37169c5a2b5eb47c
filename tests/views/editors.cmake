find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME views_generic_editor LABELS views
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/GenericEditorTest.cpp
  LIBS tb_views tb_platform_units_builtin tb_platform_units_lv2 Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(test_views_generic_editor PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")

# Plug-in interfaces need an X server: the test runs on a private Xvfb.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
tonebench_test(NAME views_lv2_ui LABELS views x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/Lv2UiTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/X11Windows.cpp
  LIBS tb_views tb_platform_units_builtin PkgConfig::X11 Qt6::Test
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with-xvfb)
target_compile_definitions(test_views_lv2_ui PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")

tonebench_test(NAME views_editor_on_screen LABELS views x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/EditorOnScreenTest.cpp
  LIBS tb_views tb_platform_units_builtin Qt6::Test
  LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/with-xvfb)
target_compile_definitions(test_views_editor_on_screen PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")
