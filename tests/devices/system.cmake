tonebench_test(NAME devices_system LABELS devices
               SOURCES SystemLayerTest.cpp $<TARGET_OBJECTS:tb_test_allocations>
               LIBS tb_devices tb_engine tb_platform_audio_system)
