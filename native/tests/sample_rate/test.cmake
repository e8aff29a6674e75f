# The allocation hooks of the queue tests (malloc, free and pthread_mutex_lock wrapped).
target_sources(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/queue/alloc_hooks.cpp)
target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_options(test_${name} PRIVATE -Wl,--wrap=malloc,--wrap=free,--wrap=pthread_mutex_lock)
