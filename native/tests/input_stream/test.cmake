# Allocation counting on the host thread (tests/queue/alloc_hooks.*) wraps malloc, free and
# pthread_mutex_lock.
target_sources(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/queue/alloc_hooks.cpp)
target_link_options(test_${name} PRIVATE -Wl,--wrap=malloc,--wrap=free,--wrap=pthread_mutex_lock)
# One at a time on the shared sound servers (libjack can hang with concurrent clients).
set(test_properties RESOURCE_LOCK sound_servers)
