add_executable(fuzz_midi_parser ${CMAKE_CURRENT_LIST_DIR}/MidiParserFuzz.cpp
  ${PROJECT_SOURCE_DIR}/platform/midi/Parser.cpp)
target_include_directories(fuzz_midi_parser PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(fuzz_midi_parser PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
target_link_options(fuzz_midi_parser PRIVATE -fsanitize=fuzzer,address,undefined)
