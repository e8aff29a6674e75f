# A test holds a thread up at one of its coming mutex locks (PulseConnectionTest.cpp).
target_link_options(test_${name} PRIVATE -Wl,--wrap=pthread_mutex_lock)
