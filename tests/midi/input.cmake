tonebench_test(NAME midi_input LABELS midi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MidiInputTest.cpp $<TARGET_OBJECTS:tb_test_qt>
  LIBS tb_midi tb_platform_audio_system tb_test_qt)
