tonebench_test(NAME devices_streams LABELS devices
               SOURCES StreamsTest.cpp
               LIBS tb_engine tb_platform_audio_scripted)
target_compile_options(test_devices_streams PRIVATE -Wno-missing-field-initializers)
