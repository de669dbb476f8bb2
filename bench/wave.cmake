# Reading a wave file's data through WaveRead against a plain read of the same bytes.
add_executable(bench_wave_read ${CMAKE_CURRENT_SOURCE_DIR}/wave_read.cpp)
target_link_libraries(bench_wave_read PRIVATE SoundParts::wave soundparts_wave_testing benchmark::benchmark)
