tonebench_test(NAME devices_alsa LABELS devices
               SOURCES AlsaTest.cpp $<TARGET_OBJECTS:tb_test_allocations>
               LIBS tb_devices tb_engine tb_platform_audio_system)
