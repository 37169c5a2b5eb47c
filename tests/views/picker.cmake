find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME views_picker LABELS views
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/PluginPickerTest.cpp
  LIBS tb_views Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(test_views_picker PRIVATE
  TONEBENCH_SCREENSHOTS="${CMAKE_BINARY_DIR}/screenshots")
