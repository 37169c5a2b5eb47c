tonebench_test(NAME midi_parser LABELS midi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ParserTest.cpp
  LIBS tb_platform_midi)
