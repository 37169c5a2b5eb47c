add_executable(bench_render_offline ${CMAKE_CURRENT_LIST_DIR}/RenderOfflineBench.cpp)
target_link_libraries(bench_render_offline PRIVATE tb_session)
target_compile_definitions(bench_render_offline PRIVATE TONEBENCH_RENDER="$<TARGET_FILE:tonebench-render>")
add_dependencies(bench_render_offline tonebench-render)
