# The allocation hooks of the queue tests, and the fake RtAudio layer (FakeRtAudio.cpp, in this
# folder) in place of platform/rtaudio6.
target_sources(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/queue/alloc_hooks.cpp)
target_link_options(test_${name} PRIVATE -Wl,--wrap=malloc,--wrap=free,--wrap=pthread_mutex_lock)
