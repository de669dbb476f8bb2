# Loading a static sound buffer against a plain read of the same file, and one refill of a
# streaming buffer's half.
add_executable(bench_load ${CMAKE_CURRENT_LIST_DIR}/load_benchmark.cpp)
target_link_libraries(bench_load PRIVATE SoundParts::sound soundparts_dsound_testing soundparts_wave_testing benchmark::benchmark)
