# Allocation counting on the host thread (tests/queue/alloc_hooks.*) wraps malloc.
target_sources(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/queue/alloc_hooks.cpp)
target_link_options(test_${name} PRIVATE -Wl,--wrap=malloc)
# One at a time on the shared sound servers (libjack can hang with concurrent clients).
set(test_properties RESOURCE_LOCK sound_servers)
