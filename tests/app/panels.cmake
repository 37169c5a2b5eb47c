find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME app_panels LABELS app
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppMain.cpp ${CMAKE_CURRENT_LIST_DIR}/SavePanelTest.cpp
  LIBS tb_app Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/app_panels)
