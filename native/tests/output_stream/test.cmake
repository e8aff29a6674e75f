# The fake RtAudio layer (fake/FakeRtAudio.cpp) in place of the real audio host layer: its own target,
# which the output-callback benchmark links too. The allocation hooks of the queue tests count
# what the callback allocates and locks.
add_library(fake_audio_host STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/output_stream/fake/FakeRtAudio.cpp)
target_link_libraries(fake_audio_host PUBLIC pellucast_core)
target_include_directories(fake_audio_host PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
set(test_audio_host fake_audio_host)
target_sources(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/queue/alloc_hooks.cpp)
target_link_options(test_${name} PRIVATE -Wl,--wrap=malloc,--wrap=free,--wrap=pthread_mutex_lock)
