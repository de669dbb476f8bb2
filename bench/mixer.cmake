# The software mixer: throughput per voice and output frame (beside OpenAL Soft's loopback
# device when it is installed), cursor polling while the mixer runs, and the memory of
# duplicates.
add_executable(bench_mixer
  ${CMAKE_CURRENT_LIST_DIR}/mixer_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_ratio_reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_machine_load.cpp
)
target_link_libraries(bench_mixer PRIVATE SoundParts::dsound soundparts_dsound_testing benchmark::benchmark)
find_package(OpenAL QUIET)
if(TARGET OpenAL::OpenAL)
  target_sources(bench_mixer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mixer_openal.cpp)
  target_compile_definitions(bench_mixer PRIVATE MIXER_BENCH_WITH_OPENAL=1)
  target_link_libraries(bench_mixer PRIVATE OpenAL::OpenAL)
else()
  message(STATUS "OpenAL not found: bench_mixer runs without the OpenAL Soft comparison")
endif()
