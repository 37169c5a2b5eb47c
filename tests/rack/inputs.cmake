tonebench_test(NAME rack_inputs LABELS rack inputs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InputsTest.cpp
  LIBS tb_rack tb_devices tb_platform_audio_scripted tb_test_qt)
