# The notification worker: latency from a position's event being signalled by the mixer to its
# OnNotify handler running in the main thread, with 1 and 62 watched events, and the worker's
# CPU time while nothing fires.
add_executable(bench_notify ${CMAKE_CURRENT_LIST_DIR}/notify_latency.cpp)
target_link_libraries(bench_notify PRIVATE SoundParts::sound SoundParts::dsound soundparts_dsound_testing benchmark::benchmark)
