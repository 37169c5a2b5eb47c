# The lock-free queue of MIDI events the main thread and the render thread both feed,
# header only; with the engine's tests it also runs under ThreadSanitizer.
tonebench_test(NAME engine_midi_queue LABELS engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MidiQueueTest.cpp)
