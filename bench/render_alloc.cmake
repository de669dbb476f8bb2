# The audio thread's render while other threads create and close events, post thread messages
# and play and stop a buffer: p50, p99 and the longest render against one 10 ms quantum.
add_executable(bench_render_alloc ${CMAKE_CURRENT_LIST_DIR}/render_while_allocating.cpp)
target_link_libraries(bench_render_alloc PRIVATE SoundParts::dsound soundparts_dsound_testing benchmark::benchmark)
