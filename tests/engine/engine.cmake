tonebench_test(NAME engine LABELS engine
  SOURCES RenderCycleTest.cpp TransportTest.cpp CaptureReadTest.cpp RecordingTapTest.cpp
          EffectInputTest.cpp RealTimeTest.cpp LiveMidiTest.cpp TrackThreadsTest.cpp StripChainsTest.cpp
          $<TARGET_OBJECTS:tb_test_allocations>
  LIBS tb_engine)
