tonebench_bench(NAME monitor SOURCES MonitorBench.cpp
                LIBS tb_rack tb_devices tb_engine tb_platform_audio_system tb_platform_audio_scripted)
target_compile_definitions(bench_monitor PRIVATE
  TB_JACKD_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/jackd-server.sh")
