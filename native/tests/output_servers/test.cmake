# malloc and free of our own code are counted too (operator new and delete are replaced).
target_link_options(test_${name} PRIVATE -Wl,--wrap=malloc,--wrap=free)
# One at a time with the other tests on the shared sound servers.
set(test_properties RESOURCE_LOCK sound_servers)
