find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME views_generic_editor LABELS views
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/GenericEditorTest.cpp
  LIBS tb_views tb_platform_units_builtin Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(test_views_generic_editor PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")
