# The allocation hooks of alloc_hooks.cpp wrap malloc, free and pthread_mutex_lock.
target_link_options(test_${name} PRIVATE -Wl,--wrap=malloc,--wrap=free,--wrap=pthread_mutex_lock)
