# The allocation hooks of alloc_hooks.cpp wrap malloc.
target_link_options(test_${name} PRIVATE -Wl,--wrap=malloc)
