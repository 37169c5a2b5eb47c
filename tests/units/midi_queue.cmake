# The lock-free queue of MIDI events, header only; its threads also run under
# ThreadSanitizer with the engine's tests.
tonebench_test(NAME units_midi_queue LABELS units engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MidiQueueTest.cpp)
