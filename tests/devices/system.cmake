tonebench_test(NAME devices_system LABELS devices
               SOURCES SystemLayerTest.cpp
               LIBS tb_devices tb_engine tb_platform_audio_system)
