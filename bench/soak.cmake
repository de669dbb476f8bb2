# A real-time soak of the sound components' public interface on SDL's disk driver: notification
# order, loss and lateness per buffer, and the stream's data in the recording of the output.
# scripts/test.sh runs its short form; `--seconds N` runs it longer.
add_library(soak_checks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/soak/position_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak/recording_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak/soak_files.cpp
)
target_link_libraries(soak_checks PUBLIC soundparts_wave_testing)

add_executable(soak_components
  ${CMAKE_CURRENT_LIST_DIR}/soak/busy_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak/main_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak/soak_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak/soak_scenario.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak/thread_cpu.cpp
)
target_link_libraries(soak_components PRIVATE soak_checks SoundParts::sound)

# The checks themselves, on made-up cursor readings and recordings.
if(SOUNDPARTS_BUILD_TESTS)
  add_executable(soak_checks_test ${CMAKE_CURRENT_LIST_DIR}/soak/tests/soak_checks_test.cpp)
  target_link_libraries(soak_checks_test PRIVATE soak_checks GTest::gtest_main)
  gtest_discover_tests(soak_checks_test DISCOVERY_MODE PRE_TEST)
endif()
