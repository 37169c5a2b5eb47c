find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
tonebench_test(NAME views LABELS views
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WidgetsMain.cpp ${CMAKE_CURRENT_LIST_DIR}/MeterTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/StripViewTest.cpp
  LIBS tb_views tb_platform_audio_scripted Qt6::Test
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
