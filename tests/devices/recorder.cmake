# The WAV recorder on the real engine, the built-in synth and libsndfile.
pkg_check_modules(RECORDER_TEST_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
find_package(Qt6 REQUIRED COMPONENTS Core)
tonebench_test(NAME devices_recorder LABELS devices recorder
               SOURCES RecorderTest.cpp ${PROJECT_SOURCE_DIR}/tests/support/Syncs.cpp
                       $<TARGET_OBJECTS:tb_test_allocations>
               LIBS tb_devices tb_platform_audio_scripted tb_platform_units_builtin tb_test_qt
                    PkgConfig::RECORDER_TEST_SNDFILE)
