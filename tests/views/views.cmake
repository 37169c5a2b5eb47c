find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME views LABELS views
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/MeterTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/StripViewTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SlotRowTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/EventLoop.cpp
  LIBS tb_views tb_platform_audio_scripted tb_platform_units_builtin Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
