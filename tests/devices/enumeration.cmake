tonebench_test(NAME devices_enumeration LABELS devices
               SOURCES EnumerationTest.cpp
               LIBS tb_devices tb_platform_audio_scripted)
target_compile_options(test_devices_enumeration PRIVATE -Wno-missing-field-initializers)
