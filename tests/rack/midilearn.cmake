tonebench_test(NAME rack_midi_learn LABELS rack midilearn
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MidiLearnTest.cpp $<TARGET_OBJECTS:tb_test_allocations>
  LIBS tb_rack tb_platform_units_builtin)
