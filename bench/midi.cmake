tonebench_bench(NAME midi SOURCES ${CMAKE_CURRENT_LIST_DIR}/MidiBench.cpp
  LIBS tb_midi tb_devices tb_engine tb_platform_audio_system tb_platform_midi_system PkgConfig::BENCH_JACK)
target_compile_definitions(bench_midi PRIVATE
  TONEBENCH_JACKD_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/jackd-server.sh")
